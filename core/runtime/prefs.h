// The person's preferences: one record per computer, stored as JSON text
// under the key-value key "prefs".
//
// The JSON form always holds all fourteen members in a fixed order. Reading
// takes every member as optional and fails as a whole on one member of the
// wrong type; the clamps belong to the merge (`read_prefs`), not to reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/store.h"

namespace rz {

struct AutoLimit {
  bool on = true;
  std::uint64_t rows = 500;
};

struct Prefs {
  std::string theme = "system";
  std::string lang = "system";
  Json accent = "azure";
  AutoLimit auto_limit;
  bool agent_open = true;
  bool sidebar_collapsed = false;
  Json model = Json{{"kind", "claude"}, {"name", "opus"}};
  std::string fast_model = "haiku";
  std::optional<std::string> claude_path;
  std::uint16_t mcp_port = 7466;
  bool mcp_enabled = true;
  bool confirm_writes_in_test = true;
  bool agent_shell = true;
  bool tools_prompted = false;

  static Prefs defaults() { return Prefs{}; }
};

// The JSON object of the record, members in their fixed order.
Json prefs_to_json(const Prefs& p);
// Reads a record by the reading rules; none when any member has the wrong type.
std::optional<Prefs> prefs_from_json(const Json& j);
// As prefs_to_json; a writer failure becomes invalid_data_error.
Result<Json> prefs_json(const Prefs& p);
// Merges a partial record into `live` and clamps; a patch that cannot be
// read leaves `live` as it was.
void read_prefs(Prefs& live, const Json& patch);
Result<void> save_prefs(LocalStore& store, const Prefs& p);

}  // namespace rz
