// Where the tests find the programs and packages they drive: only inside
// the source tree, where scripts/setup installs them, never in a global
// folder, so a missing install step fails the same way on every machine.
// Every test program is built with RZ_SOURCE_DIR and RZ_NPM_DIR_DEFAULT
// (rz_add_test in the top CMakeLists.txt); RZ_NPM_DIR moves the npm folder
// at run time, as it does for scripts/setup.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

#if !defined(RZ_SOURCE_DIR) || !defined(RZ_NPM_DIR_DEFAULT)
#error "a test program is built with rz_add_test, which names the source tree"
#endif

namespace rz::testing {

inline std::filesystem::path source_dir() { return RZ_SOURCE_DIR; }

// The folder scripts/setup installs the npm packages into.
inline std::filesystem::path npm_dir() {
  if (const char* d = std::getenv("RZ_NPM_DIR"); d && *d) return d;
  return RZ_NPM_DIR_DEFAULT;
}

// The folder of one installed npm package ("bson", "@scope/name").
inline std::filesystem::path npm_package(std::string_view name) {
  return npm_dir() / "node_modules" / name;
}

}  // namespace rz::testing
