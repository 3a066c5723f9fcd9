#include "remote/records.h"

#include <limits>

#include "base/record_fields.h"
#include "base/record_reader.h"
#include "remote/crypto.h"

namespace rz::remote {

namespace {

constexpr Field<Registration> kRegistrationFields[] = {
    field<&Registration::relay>("relay"),
    field<&Registration::host_id>("hostId"),
    field<&Registration::secret>("secret"),
    field<&Registration::owner>("owner"),
};
constexpr RecordForm<Registration> kRegistrationForm{"struct Registration", kRegistrationFields};

constexpr Field<PushRegistration> kPushFields[] = {
    field<&PushRegistration::platform>("platform"),
    field<&PushRegistration::token>("token", ""),
    field<&PushRegistration::sandbox>("sandbox", false),
};
constexpr RecordForm<PushRegistration> kPushForm{"struct PushRegistration", kPushFields};

constexpr Field<Seen> kSeenFields[] = {
    field<&Seen::key>("key"),
    field<&Seen::exp>("exp"),
};
constexpr RecordForm<Seen> kSeenForm{"struct Seen", kSeenFields};

constexpr Field<LogEntry> kLogFields[] = {
    field<&LogEntry::id>("id"),
    field<&LogEntry::kind>("kind"),
    field<&LogEntry::screen>("screen"),
    field<&LogEntry::screen_name>("screenName"),
    field<&LogEntry::connected_at>("connectedAt"),
    field<&LogEntry::disconnected_at>("disconnectedAt"),
    field<&LogEntry::outcome>("outcome"),
    field<&LogEntry::info>("info"),
};
constexpr RecordForm<LogEntry> kLogForm{"struct LogEntry", kLogFields};

Result<Seen> read_seen(const Json& v) { return kSeenForm.read(v); }
Result<LogEntry> read_entry(const Json& v) { return kLogForm.read(v); }

Result<Screen> read_screen(const Json& v) {
  RecordReader r(v, "struct Screen",
                 {"id", "name", "platform", "pub", "signingKey", "pairedAt", "lastSeen", "push"});
  Screen s;
  s.id = r.text("id");
  s.name = r.text("name");
  s.platform = r.text("platform");
  s.pub = r.text("pub");
  s.signing_key = r.opt_text("signingKey");
  s.paired_at = r.i64("pairedAt");
  s.last_seen = r.opt_i64("lastSeen");
  if (auto push = r.opt_any("push")) {
    auto got = kPushForm.read(*push);
    if (!got) return fail(invalid_data_error("push: " + got.error().message));
    s.push = std::move(*got);
  }
  return r.finish(std::move(s));
}

Result<std::vector<Screen>> read_screens(const Json& v) { return read_list(v, read_screen); }
Result<std::vector<Seen>> read_seen_list(const Json& v) { return read_list(v, read_seen); }

// The names given twice in any object of the document.
bool has_repeats(std::string_view text, std::string& fault) {
  std::vector<std::vector<std::string>> stack;
  bool repeated = false;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    (void)depth;
    using E = Json::parse_event_t;
    if (event == E::object_start) stack.emplace_back();
    if (event == E::object_end && !stack.empty()) stack.pop_back();
    if (event == E::key && !stack.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      for (const auto& seen : stack.back()) {
        if (seen == k && !repeated) {
          repeated = true;
          fault = "the member " + k + " is given twice";
        }
      }
      stack.back().push_back(k);
    }
    return true;
  };
  try {
    Json ignored = Json::parse(text.begin(), text.end(), cb);
    (void)ignored;
  } catch (const std::exception& e) {
    fault = e.what();
    return true;
  }
  return repeated;
}

Result<Json> parse_strict(std::string_view text) {
  std::string fault;
  if (has_repeats(text, fault)) return fail(invalid_data_error(fault));
  JsonParseFailure failure;
  auto v = parse_json(text, kMaxJsonDepth, failure);
  if (!v) return fail(invalid_data_error(failure.what));
  return *v;
}

}  // namespace

Json screen_json(const Screen& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["platform"] = s.platform;
  j["pub"] = s.pub;
  j["signingKey"] = text_or_null(s.signing_key);
  j["pairedAt"] = s.paired_at;
  j["lastSeen"] = s.last_seen ? Json(*s.last_seen) : Json(nullptr);
  j["push"] = s.push ? kPushForm.json(*s.push) : Json(nullptr);
  return j;
}

Json state_json(const HostState& state) {
  Json j = Json::object();
  j["version"] = state.version;
  j["key"] = state.key;
  j["registration"] =
      state.registration ? kRegistrationForm.json(*state.registration) : Json(nullptr);
  Json screens = Json::array();
  for (const auto& s : state.screens) screens.push_back(screen_json(s));
  j["screens"] = std::move(screens);
  Json seen = Json::array();
  for (const auto& s : state.seen) seen.push_back(kSeenForm.json(s));
  j["seen"] = std::move(seen);
  j["disabled"] = state.disabled;
  return j;
}

Json log_json(const std::vector<LogEntry>& log) {
  Json j = Json::array();
  for (const auto& e : log) j.push_back(kLogForm.json(e));
  return j;
}

Result<HostState> read_state(const Json& v) {
  if (v.is_object() && !v.contains("key")) {
    return fail(invalid_data_error("struct HostState: missing key"));
  }
  RecordReader r(v, "struct HostState",
                 {"version", "key", "registration", "screens", "seen", "disabled"});
  HostState s;
  const std::uint64_t version = r.u64("version");
  if (version > std::numeric_limits<std::uint32_t>::max()) {
    return fail(invalid_data_error("version: out of range"));
  }
  s.version = static_cast<std::uint32_t>(version);
  s.key = r.any_or("key", Json());
  if (auto reg = r.opt_any("registration")) {
    auto got = kRegistrationForm.read(*reg);
    if (!got) return fail(invalid_data_error("registration: " + got.error().message));
    s.registration = std::move(*got);
  }
  s.screens = r.nested<std::vector<Screen>>("screens", read_screens, std::vector<Screen>{});
  s.seen = r.nested<std::vector<Seen>>("seen", read_seen_list, std::vector<Seen>{});
  s.disabled = r.flag_or("disabled", false);
  return r.finish(std::move(s));
}

Result<std::vector<LogEntry>> read_log(const Json& v) { return read_list(v, read_entry); }

Result<HostState> parse_state_text(std::string_view text) {
  auto v = parse_strict(text);
  if (!v) return fail(std::move(v.error()));
  auto state = read_state(*v);
  if (v->is_object() && v->contains("key")) wipe_host_key_json((*v)["key"]);
  return state;
}

Result<std::vector<LogEntry>> parse_log_text(std::string_view text) {
  auto v = parse_strict(text);
  if (!v) return fail(std::move(v.error()));
  return read_log(*v);
}

}  // namespace rz::remote
