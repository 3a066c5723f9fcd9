// Temporary: the tool paths the tool kit uses, until core/agent/tool_paths.h
// (the same names in namespace rz) is merged; then this file goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "base/context.h"
#include "base/json.h"
#include "core/runtime/core.h"

namespace rz::pending {

namespace fs = std::filesystem;

inline fs::path tools_dir(const fs::path& data_dir) { return data_dir / "tools"; }
inline fs::path tools_bin_dir(const fs::path& data_dir) { return tools_dir(data_dir) / "bin"; }
// With data_dir `/d` this is `/d/tools/dl/jq`, which lies outside the directory tools_bin_dir
// returns.
inline fs::path private_jq_path(const fs::path& data_dir) {
  return tools_dir(data_dir) / "dl" / "jq";
}
inline fs::path venv_python_path(const fs::path& data_dir) {
  return tools_dir(data_dir) / "venv" / "bin" / "python";
}
// Reads PATH anew on each call and returns the first match, so earlier directories win. An unset
// PATH gives nothing.
inline std::optional<fs::path> find_on_search_path(Core&, std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    // An empty entry, as in the middle of `/usr/bin::/bin`, is skipped, so the current directory
    // is not searched through it.
    if (!dir.empty()) {
      fs::path p = fs::path(std::string(dir)) / std::string(name);
      std::error_code ec;
      // Both tests are needed because a directory can pass X_OK too. With `ec`, a path that cannot
      // be examined counts as no match instead of throwing.
      if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
    }
    // Tested after the lookup so that the last entry, which no colon follows, is still tried.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}
inline std::optional<fs::path> cli_tool_path() { return std::nullopt; }
inline Json tlm_status_member(const CorePtr&, const Ctx&) {
  return Json{{"path", nullptr}, {"onPath", false}, {"linkedAt", nullptr},
              {"configured", false}, {"configPath", nullptr}, {"version", "0.3.3"},
              {"space", nullptr}, {"profiles", Json::array()}, {"default", nullptr}};
}

}  // namespace rz::pending
