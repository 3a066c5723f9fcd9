// The methods that change a record kept in memory and in the store.
#include "core/records/changes.h"

#include <array>
#include <utility>

namespace rz {

std::optional<std::string_view> record_changed_by(std::string_view method) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kChanges = {{
      {"prefs.set", "prefs"},
      {"mcp.configure", "prefs"},
      {"app.locale", "locale"},
      {"tabs.save", "tabs"},
      {"ws.switch", "active workspace"},
  }};
  for (const auto& [name, record] : kChanges) {
    if (name == method) return record;
  }
  return std::nullopt;
}

}  // namespace rz
