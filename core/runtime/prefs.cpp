// Preferences: JSON form, merge with clamps, store write.
#include "core/runtime/prefs.h"

#include "base/text.h"
#include "core/runtime/kv.h"

namespace rz {

// Builds the full record that the merge and the save both start from. Every member is written even
// at its default, so read_prefs can lay a partial patch over a complete object, and
// prefs_from_json turns the result back into a Prefs. A member added to Prefs has to be added here
// and in prefs_from_json, or it falls back to its default on the next merge.
Json prefs_to_json(const Prefs& p) {
  Json j = Json::object();
  j["theme"] = p.theme;
  j["lang"] = p.lang;
  j["accent"] = p.accent;
  j["autoLimit"] = Json{{"on", p.auto_limit.on}, {"rows", p.auto_limit.rows}};
  j["agentOpen"] = p.agent_open;
  j["sidebarCollapsed"] = p.sidebar_collapsed;
  j["model"] = p.model;
  j["fastModel"] = p.fast_model;
  // An unset path is written as null rather than left out; prefs_from_json reads null back as
  // unset.
  j["claudePath"] = p.claude_path ? Json(*p.claude_path) : Json(nullptr);
  j["mcpPort"] = p.mcp_port;
  j["mcpEnabled"] = p.mcp_enabled;
  j["confirmWritesInTest"] = p.confirm_writes_in_test;
  j["agentShell"] = p.agent_shell;
  j["toolsPrompted"] = p.tools_prompted;
  return j;
}

namespace {

// An absent key succeeds and leaves `out` alone, so the caller's default stands. A null counts as
// present and is refused as a wrong type.
bool read_text(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_bool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// An integer in [0, max]; floats are not integers here.
bool read_uint(const Json& j, const char* key, std::uint64_t max, std::uint64_t& out) {
  // Unsigned values are tested first because the JSON library also reports them as integers, and
  // one above 2^63-1 would turn negative if read as int64.
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > max) return false;
    out = v;
    return true;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 2^64-1, which a `max` of UINT64_MAX lets
    // through.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return false;
    out = static_cast<std::uint64_t>(v);
    return true;
  }
  return false;
}

}  // namespace

// Starts from the defaults and overwrites the members that are present. Unknown members are
// ignored.
std::optional<Prefs> prefs_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Prefs p;
  if (!read_text(j, "theme", p.theme) || !read_text(j, "lang", p.lang)) return std::nullopt;
  if (auto it = j.find("accent"); it != j.end()) p.accent = *it;
  if (auto it = j.find("autoLimit"); it != j.end()) {
    if (!it->is_object()) return std::nullopt;
    // Starts from a fresh AutoLimit, so {"on": false} alone gives 500 rows.
    AutoLimit a;
    if (!read_bool(*it, "on", a.on)) return std::nullopt;
    if (!read_uint(*it, "rows", UINT64_MAX, a.rows)) return std::nullopt;
    p.auto_limit = a;
  }
  if (!read_bool(j, "agentOpen", p.agent_open) ||
      !read_bool(j, "sidebarCollapsed", p.sidebar_collapsed)) {
    return std::nullopt;
  }
  if (auto it = j.find("model"); it != j.end()) p.model = *it;
  if (!read_text(j, "fastModel", p.fast_model)) return std::nullopt;
  if (auto it = j.find("claudePath"); it != j.end()) {
    if (it->is_null()) {
      p.claude_path.reset();
    } else if (it->is_string()) {
      p.claude_path = it->get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  // Read at 64 bits so that 65536 is refused by the range check instead of being cut to 0; after
  // the check the narrowing loses nothing.
  std::uint64_t port = p.mcp_port;
  if (!read_uint(j, "mcpPort", 65535, port)) return std::nullopt;
  p.mcp_port = static_cast<std::uint16_t>(port);
  if (!read_bool(j, "mcpEnabled", p.mcp_enabled) ||
      !read_bool(j, "confirmWritesInTest", p.confirm_writes_in_test) ||
      !read_bool(j, "agentShell", p.agent_shell) ||
      !read_bool(j, "toolsPrompted", p.tools_prompted)) {
    return std::nullopt;
  }
  return p;
}

namespace {

// Whether every string of the value, member names included, is valid
// UTF-8: what writing it as JSON text needs.
bool writable_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return is_valid_utf8(v.get_ref<const std::string&>());
    case Json::value_t::array:
      for (const Json& e : v)
        if (!writable_text(e)) return false;
      return true;
    case Json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!is_valid_utf8(it.key()) || !writable_text(it.value())) return false;
      return true;
    default:
      return true;
  }
}

}  // namespace

Result<Json> prefs_json(const Prefs& p) {
  Json j = prefs_to_json(p);
  // The accent and model are stored whatever their form; text that is not
  // valid UTF-8 cannot be written as JSON.
  if (!writable_text(j))
    return fail(invalid_data_error("a preference holds text that is not valid UTF-8"));
  return j;
}

void read_prefs(Prefs& live, const Json& patch) {
  Json merged = prefs_to_json(live);
  if (patch.is_object()) {
    // The merge is shallow: a patch member replaces the whole live member, nested objects
    // included.
    for (auto it = patch.begin(); it != patch.end(); ++it) merged[it.key()] = it.value();
  }
  auto next = prefs_from_json(merged);
  if (!next) return;
  // Clamps change values of the right type and keep the rest of the patch: port 80 becomes 7466,
  // while port 70000 has already failed the reading and dropped the patch whole.
  if (next->auto_limit.rows == 0) next->auto_limit.rows = 1;
  if (next->auto_limit.rows >= 100000) next->auto_limit.rows = 100000;
  if (next->mcp_port < 1024) next->mcp_port = 7466;
  if (next->theme != "system" && next->theme != "light" && next->theme != "dark") {
    next->theme = "system";
  }
  if (next->lang != "system" && next->lang != "zh" && next->lang != "en") next->lang = "system";
  // A record that cannot be written as JSON (text that is not UTF-8 inside
  // the accent or model) would fail every later save: refuse it here.
  try {
    (void)prefs_to_json(*next).dump();
  } catch (const Json::exception&) {
    return;
  }
  // The only write to `live`, after every check, so a refused patch cannot leave it half changed.
  live = std::move(*next);
}

// The record is turned into JSON before the store is touched, so unwritable text leaves the stored
// record as it was.
Result<void> save_prefs(LocalStore& store, const Prefs& p) {
  auto j = prefs_json(p);
  if (!j) return fail(j.error());
  return kv_put_json(store, "prefs", *j);
}

}  // namespace rz
