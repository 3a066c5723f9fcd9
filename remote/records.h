// The remote host's persisted records: its state (host key, relay
// registration, paired screens, replay keys, the on/off switch) and its
// connection log. Written as compact JSON with members in a fixed order,
// absent optional values as null; read strictly (base/record_reader.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace rz::remote {

struct Registration {
  std::string relay;
  std::string host_id;
  std::string secret;
  std::string owner;
  bool operator==(const Registration&) const = default;
};

struct PushRegistration {
  std::string platform;
  std::string token;
  bool sandbox = false;
  bool operator==(const PushRegistration&) const = default;
};

struct Screen {
  std::string id;
  std::string name;
  std::string platform;
  std::string pub;
  std::optional<std::string> signing_key;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen;
  std::optional<PushRegistration> push;
  bool operator==(const Screen&) const = default;
};

struct Seen {
  std::string key;
  std::int64_t exp = 0;
  bool operator==(const Seen&) const = default;
};

struct HostState {
  std::uint32_t version = 1;
  Json key;
  std::optional<Registration> registration;
  std::vector<Screen> screens;
  std::vector<Seen> seen;
  bool disabled = false;
  bool operator==(const HostState&) const = default;
};

struct LogEntry {
  std::uint64_t id = 0;
  std::string kind;
  std::string screen;
  std::string screen_name;
  std::int64_t connected_at = 0;
  std::optional<std::int64_t> disconnected_at;
  std::optional<std::string> outcome;
  std::optional<Json> info;
  bool operator==(const LogEntry&) const = default;
};

Json state_json(const HostState& state);
Json log_json(const std::vector<LogEntry>& log);
Json screen_json(const Screen& screen);

// Readers of the parsed values; the fault is an invalid-data error.
Result<HostState> read_state(const Json& value);
Result<std::vector<LogEntry>> read_log(const Json& value);

// The same from stored text: white space around the document is accepted,
// anything after it, and a member given twice in one object, are faults.
Result<HostState> parse_state_text(std::string_view text);
Result<std::vector<LogEntry>> parse_log_text(std::string_view text);

}  // namespace rz::remote
