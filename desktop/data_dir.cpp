// Resolving the data folder from the command line and the environment.
#include "desktop/data_dir.h"

#include <cstdlib>
#include <system_error>

namespace rz {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::expected<std::filesystem::path, std::string> resolve_data_dir(
    const std::optional<std::string>& explicit_dir, const EnvLookup& env) {
  namespace fs = std::filesystem;
  fs::path dir;
  if (explicit_dir) {
    if (explicit_dir->empty()) return std::unexpected("the data folder given is empty");
    dir = fs::path(*explicit_dir);
  } else if (auto xdg = env("XDG_DATA_HOME");
             xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    dir = fs::path(*xdg) / kAppFolderName;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    dir = fs::path(*home) / ".local" / "share" / kAppFolderName;
  } else {
    return std::unexpected(
        "no data folder: neither XDG_DATA_HOME nor HOME is set; start with --data-dir");
  }
  // Fixed once, so that a later change of the working folder cannot move it.
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec)
    return std::unexpected("cannot resolve the data folder " + dir.string() + ": " + ec.message());
  return absolute;
}

}  // namespace rz
