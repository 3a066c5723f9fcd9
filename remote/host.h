// The computer's side of the remote link: the remote host with its P-256
// host key, its persisted state and connection log, the relay session that
// keeps it registered with the relay and connected to it, the relay's
// control messages, the table of screen channels and the pairing of new
// screens.
//
// Locks, each held for a short step and never across a wait: the runtime
// lock (relay connection, channels, pending pairings), the state lock, the
// log lock and the name lock. When two are held, the runtime lock comes
// first, then the state or the log lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/sync.h"
#include "remote/crypto.h"
#include "remote/decision.h"
#include "remote/frames.h"
#include "remote/handler.h"
#include "remote/queue.h"
#include "remote/records.h"
#include "remote/relay_http.h"
#include "remote/ws.h"

namespace rz::remote {

struct HostEvent {
  enum class Kind : std::uint8_t {
    ready,
    relay_status,
    pairing_requested,
    pairing_ended,
    screen_paired,
    channel_opened,
    channel_closed,
    screen_revoked,
    screen_renamed,
  };
  Kind kind = Kind::ready;
  std::string host_id;                         // ready
  std::optional<std::string> error;            // relay_status
  PairingNotice notice;                        // pairing_requested
  std::string request_id, screen_id, outcome;  // pairing_ended, channel_*
  std::uint64_t log_id = 0;                    // channel_*
  Screen screen;                               // screen_paired, _revoked, _renamed
  std::optional<std::string> revoker;          // screen_revoked; none: the computer
  std::string previous_name;                   // screen_renamed
  bool first_registration = false;             // screen_renamed
};

struct ScreenStatus {
  Screen screen;
  bool online = false;
};
Json serialize_screen(const ScreenStatus& s);
// The listing form with "self" for the asking screen's own entry.
Json serialize_screens_for(const std::vector<ScreenStatus>& screens, const Screen& asking);
// How a screen is shown its own record.
Json serialize_own_screen(const Screen& s);
Json serialize_log_entries(const std::vector<LogEntry>& entries);
// The limit of a log listing read from a query: 100 unless given, 1..1000.
std::size_t log_limit_of(std::string_view query);

struct HostStatus {
  bool connected = false;
  std::optional<std::string> error;
  std::optional<std::string> host_id;
  std::string name;
  std::string fingerprint;         // three groups of four digits
  std::string fingerprint_digits;  // twelve digits
  std::vector<ScreenStatus> screens;
  std::vector<PairingNotice> pairings;
  std::string relay;
  std::string product;
  bool enabled = false;
};

// The pieces of a channel message being put together, limited in count
// and in bytes.
class PieceBuffer {
 public:
  static constexpr std::size_t kMaxPieces = 4096;
  static constexpr std::size_t kMaxBytes = 16u << 20;
  // False, with the buffer emptied, when one more piece would pass a limit.
  bool append(std::string_view piece);
  std::string join();
  void clear();
  std::size_t pieces() const { return pieces_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t bytes_ = 0;
};

// One screen connection the relay announced. Its keys sit under the crypto
// lock, its pieces under the buffer lock, its channel log id under the
// log-id lock; the id, screen id and info never change after the "open".
struct Channel {
  std::uint32_t id = 0;
  std::string screen_id;
  std::optional<Json> info;
  std::vector<std::uint64_t> pairing_log_ids;  // under the runtime lock
  std::mutex log_id_m;
  std::optional<std::uint64_t> channel_log_id;
  std::mutex crypto_m;
  std::optional<ChannelKeys> keys;
  std::mutex buffer_m;
  PieceBuffer pieces;
  std::atomic<bool> greeted{false};
  struct StreamEntry {
    std::uint64_t number = 0;  // which stream task owns the entry
    StreamSender sender;
  };
  std::mutex streams_m;
  std::map<std::uint32_t, StreamEntry> streams;
};

struct PendingPairing {
  std::string id;
  std::string screen_id;
  std::string name;
  std::string platform;
  Bytes screen_pub;
  seal::SecretBytes host_nonce;
  std::optional<std::string> code;
  std::uint64_t at = 0;
  std::uint64_t log_id = 0;
  std::uint32_t channel_id = 0;
  std::optional<PairingNotice> notice() const;
};

// Which paired screens a push notice is for.
struct PushTarget {
  enum class Kind : std::uint8_t { all, only, all_but };
  Kind kind = Kind::all;
  std::vector<std::string> ids;
};
// What the relay made of one push.
struct PushReport {
  std::vector<std::string> sent;
  std::vector<std::pair<std::string, std::string>> failed;  // screen, reason
  std::vector<std::string> gone;
};
// The target object of a screen's push registration; none without one.
std::optional<Json> push_target_json(const Screen& s);

// What a person's answer to a pairing request meets.
// An allow whose pair-ok the relay could not take (no relay connection)
// leaves the request pending: the tablet was told nothing.
enum class PairingAnswer : std::uint8_t { done, not_found, relay_unavailable };

class RemoteHost : public std::enable_shared_from_this<RemoteHost> {
 public:
  struct Options {
    std::shared_ptr<Clock> clock;     // the steady clock when none
    std::shared_ptr<RelayHttp> http;  // the built-in client when none
  };

  // Loads or makes the state and the host key, closes the log entries an
  // earlier run left open and starts the relay session. Call it from the
  // runtime the host is to run on.
  static Result<std::shared_ptr<RemoteHost>> open(Executor ex, HostConfig config,
                                                  Options options = {});
  ~RemoteHost();
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  void set_enabled(bool on);
  void stop();
  void resume();
  bool set_name(std::string_view name);
  void wake() { wake_.notify(); }

  HostStatus status() const;
  bool disabled() const;
  std::optional<std::string> host_id() const;
  std::string display_name() const;
  const HostConfig& config() const { return config_; }
  std::span<const std::uint8_t> public_key() const { return key_.public_key; }
  Broadcast<HostEvent>& events() { return events_; }
  std::vector<LogEntry> log() const;
  std::vector<Screen> screens() const;
  std::optional<Screen> find_screen(std::string_view id) const;

  // The paired screens with whether each has a keyed channel now.
  std::vector<ScreenStatus> screen_statuses() const;
  // At most `limit` log entries, newest first, of one screen or of all.
  std::vector<LogEntry> log_entries(std::size_t limit,
                                    const std::optional<std::string>& screen) const;
  // Ends a screen's pairing: its channels are told, kicked and closed.
  // False when no paired screen has the id. No revoker: the computer.
  bool revoke_screen(const std::string& screen_id, const std::optional<std::string>& revoker);
  // Checks a screen's signed decision and takes it once.
  std::expected<Decision, DecisionError> take_decision(const std::string& screen_id,
                                                       std::string_view token,
                                                       std::optional<std::string> kind,
                                                       std::optional<std::string> id);

  // Asks the relay to push a notice to the selected screens' registrations
  // and waits up to 20 seconds for its report; registrations it reports
  // gone are removed. `push` does the same in a task of its own.
  Task<std::expected<PushReport, std::string>> push_and_wait(std::string kind, std::string id,
                                                             PushTarget target);
  void push(std::string kind, std::string id, PushTarget target);
  std::vector<Screen> push_targets(const PushTarget& target) const;

  // The person's answer to a pending pairing request.
  PairingAnswer answer_pairing(std::string_view request_id, bool allow);

  // Writes a copy of the live state through the store. Saves are numbered
  // when their copy is taken, and a copy older than one already written is
  // dropped, so the stored state is never older than an earlier save.
  void save_state();

  // Hands one text message of the relay to its handler; the relay session
  // calls it for every text message, in arrival order.
  void on_relay_message(std::string_view text);
  // Queues a control message for the relay; nothing without a connection.
  void send_to_relay(const Json& message);
  // Opens one binary message of the relay: a sealed frame of a channel.
  // The relay session calls it for every binary message, in arrival order.
  void on_frame(std::string_view frame);
  // Seals one channel message into frames for the relay; dropped without
  // a relay connection or on a channel without keys.
  void send_message(Channel& channel, const Json& message);
  // {"t": "host"} with the computer's current name and platform.
  Json host_message() const;

 private:
  struct Private {};

 public:
  RemoteHost(Private, Executor ex, HostConfig config, Options options, P256Key key, HostState state,
             std::vector<LogEntry> log);

 private:
  struct Runtime {
    std::optional<WsSender> writer;
    bool connected = false;
    std::optional<std::string> error;
    bool stopping = false;
    std::uint64_t generation = 0;
    std::map<std::uint32_t, std::shared_ptr<Channel>> channels;
    std::deque<PendingPairing> pending;
    std::uint64_t push_ref = 0;
    std::map<std::uint64_t, Queue<Json>::Sender> push_replies;
  };

  static Task<void> relay_session(std::weak_ptr<RemoteHost> weak, WakeSignal wake,
                                  std::shared_ptr<Clock> clock);
  static Task<void> keepalive(std::weak_ptr<RemoteHost> weak, std::shared_ptr<Clock> clock,
                              std::uint64_t generation);
  static Task<void> pairing_timeout(std::weak_ptr<RemoteHost> weak, std::shared_ptr<Clock> clock,
                                    std::string request_id, std::chrono::milliseconds wait);
  Task<std::expected<Registration, std::string>> ensure_registration(const std::string& ticket,
                                                                     const std::string& owner);
  void set_relay_error(std::optional<std::string> error);
  void publish(HostEvent event);
  void reset_relay_state_locked(Runtime& rt, const std::string& reason);
  void close_channel_locked(Runtime& rt, std::uint32_t cid, const std::string& outcome);
  // False when no relay connection took the message.
  bool send_locked(Runtime& rt, const Json& message);
  std::uint64_t add_log_entry(std::string kind, std::string screen, std::string screen_name,
                              std::optional<Json> info);
  void close_log_entry(std::uint64_t id, const std::string& outcome, bool ended);
  void on_pair(std::uint32_t cid, const Json& msg);
  void on_pair_nonce(std::uint32_t cid, const Json& msg);
  void on_hs1(std::uint32_t cid, const Json& msg);
  void frame_failed(std::uint32_t cid);
  void dispatch_message(const std::shared_ptr<Channel>& channel, std::string_view text);
  std::optional<WsSender> relay_writer() const;
  void on_request(const std::shared_ptr<Channel>& channel, const Json& msg);
  void on_push_result(const Json& msg);
  Task<std::expected<PushReport, std::string>> push_to(std::vector<Screen> screens,
                                                       std::string kind, std::string id);
  struct LocalAnswer {
    TunnelResponse response;
    bool revoke_after = false;
  };
  LocalAnswer local_route(const Screen& screen, const TunnelRequest& request);
  TunnelResponse update_own_screen(const Screen& asking, const Json& body);
  bool remove_stream_if_own(Channel& channel, std::uint32_t sid, std::uint64_t number);
  void send_stream_data(Channel& channel, std::uint32_t sid, std::string_view data);
  static Task<void> run_stream(std::shared_ptr<RemoteHost> host, std::shared_ptr<Channel> channel,
                               std::uint32_t sid, std::uint64_t number, StreamReceiver inbound,
                               Screen screen, std::string path);
  void send_response(Channel& channel, const Json& id, TunnelResponse response, HeaderList headers,
                     bool rb64);
  static Task<void> run_tunnelled_request(std::shared_ptr<RemoteHost> host,
                                          std::shared_ptr<Channel> channel, Screen screen,
                                          TunnelRequest request, HeaderList headers, bool rb64);
  void on_stream_message(const std::shared_ptr<Channel>& channel, const std::string& type,
                         const Json& msg);
  void stream_data(const std::shared_ptr<Channel>& channel, std::uint32_t stream_id,
                   std::string data);
  void end_pairing_locked(Runtime& rt, std::size_t index, const std::string& outcome, bool ended,
                          const std::string& reason);

  Executor ex_;
  HostConfig config_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RelayHttp> http_;
  const P256Key key_;
  Broadcast<HostEvent> events_{256};
  WakeSignal wake_;

  mutable std::mutex name_m_;
  std::string name_;
  mutable std::mutex state_m_;
  HostState state_;
  std::uint64_t save_taken_ = 0;  // under state_m_
  std::mutex save_m_;
  std::uint64_t save_written_ = 0;  // under save_m_
  mutable std::mutex log_m_;
  std::vector<LogEntry> log_;
  mutable std::mutex runtime_m_;
  Runtime rt_;
  std::atomic<std::uint64_t> stream_numbers_{0};
};

// The "sub" of a relay ticket, read without checking its signature.
std::optional<std::string> ticket_owner(std::string_view ticket);

// Reads a control message's channel id the saturating way.
std::uint32_t channel_id_of(const Json& message);

}  // namespace rz::remote
