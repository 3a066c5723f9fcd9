// Where the real test servers are. scripts/peers starts them and writes
// their details as KEY=VALUE lines to $RZ_PEERS_DIR/peers.env; a test that
// needs a server and finds no such file skips itself with RZ_REQUIRE_PEERS.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace rz::testing {

using Peers = std::map<std::string, std::string>;

// The KEY=VALUE lines of peers.env, or none when the file is not there.
inline std::optional<Peers> load_peers() {
  const char* dir = std::getenv("RZ_PEERS_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::ifstream in(std::string(dir) + "/peers.env");
  if (!in.good()) return std::nullopt;
  Peers out;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace rz::testing

// Declares `peers` (the loaded details) or skips the test when there are none.
#define RZ_REQUIRE_PEERS(peers)                                                        \
  const auto peers = ::rz::testing::load_peers();                                      \
  if (!peers) {                                                                        \
    GTEST_SKIP() << "no test servers: set RZ_PEERS_DIR to a folder holding peers.env " \
                    "(scripts/peers start)";                                           \
  }
