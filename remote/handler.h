// The seams through which the remote host reaches what lives above it in
// the core: its storage, the maker-account credential for the relay, the
// service that answers tunnelled requests, and the callback told of
// pairing requests. The core implements them; remote/ never includes core.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "remote/queue.h"
#include "remote/records.h"

namespace rz::remote {

// The host state and connection log, stored outside the host. Plain
// blocking calls; an error carries a message.
class HostStore {
 public:
  virtual ~HostStore() = default;
  // None when nothing is stored. A store that cannot be read is an error,
  // never "nothing stored": the host would make a new key over it.
  virtual Result<std::optional<HostState>> load_state() = 0;
  virtual Result<void> save_state(const HostState& state) = 0;
  virtual Result<std::vector<LogEntry>> load_log() = 0;
  virtual Result<void> save_log(const std::vector<LogEntry>& log) = 0;
};

// The relay ticket: the signed-in maker account's short-lived credential.
struct TicketAnswer {
  enum class Kind : std::uint8_t { ticket, signed_out, failure };
  Kind kind = Kind::signed_out;
  std::string text;  // the ticket, or the failure's message
};

class HostAuth {
 public:
  virtual ~HostAuth() = default;
  virtual Task<TicketAnswer> ticket() = 0;
};

// Request or response headers that cross a channel: lower-case names,
// each once, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One tunnelled request from a paired screen, and its answer.
struct TunnelRequest {
  Json id{};
  std::string method = "GET";
  std::string path{};  // with its query
  std::optional<std::string> body{};
  bool body_base64 = false;  // the screen sent the body as base64
};
struct TunnelResponse {
  int status = 200;
  std::optional<std::string> content_type = "application/json";
  std::string body;
};
struct TunnelAnswer {
  TunnelResponse response;
  HeaderList headers;
};

// One item of a tunnelled stream, either way.
struct StreamItem {
  enum class Kind : std::uint8_t { text, binary, close };
  Kind kind = Kind::text;
  std::string data;
  std::uint16_t code = 1000;  // a close's
  std::string reason;
};
using StreamSender = Queue<StreamItem>::Sender;
using StreamReceiver = Queue<StreamItem>::Receiver;

// A local stream as the handler opens it, or its refusal.
struct StreamEnds {
  StreamSender to_local;
  StreamReceiver from_local;
};
struct StreamRefusal {
  std::uint16_t code = 4404;
  std::string reason = "No such stream.";
};

// What the host asks the computer's local service.
class HostHandler {
 public:
  virtual ~HostHandler() = default;
  virtual Task<TunnelResponse> serve_request(Screen screen, TunnelRequest request) = 0;
  // The request with its headers; by default the headers are dropped and
  // the answer carries none.
  virtual Task<TunnelAnswer> serve_with_headers(Screen screen, TunnelRequest request,
                                                HeaderList headers);
  // Opens a long-lived message stream to a path; by default every path is
  // refused with 4404 "No such stream.".
  virtual Task<std::expected<StreamEnds, StreamRefusal>> open_stream(Screen screen,
                                                                     std::string path);
};

// A pairing request waiting for the person at the computer.
struct PairingNotice {
  std::string id, screen_id, name, platform, code, fingerprint, fingerprint_digits;
  std::uint64_t at = 0;
};
Json pairing_notice_json(const PairingNotice& notice);

class HostEvents {
 public:
  virtual ~HostEvents() = default;
  virtual void pairing_requested(PairingNotice notice) = 0;
};

// A tunnelled answer {"error": code, "message": message} with its status.
TunnelResponse json_error_response(int status, std::string_view code, std::string_view message);

struct HostConfig {
  std::string relay;
  std::string product = "rozuzover";
  std::string name;
  std::string platform = "windows";
  std::chrono::milliseconds pairing_timeout{300000};
  std::uint64_t decision_window_ms = 600000;
  std::uint64_t log_limit = 1000;
  std::uint64_t max_pending_pairings = 20;
  bool allow_screen_list = true;
  bool allow_screen_removal = true;
  bool push_pairing_changes = true;
  bool start_disabled = true;
  std::shared_ptr<HostAuth> auth;
  std::shared_ptr<HostStore> store;
  std::shared_ptr<HostHandler> handler;
  std::shared_ptr<HostEvents> events;  // optional
};

}  // namespace rz::remote
