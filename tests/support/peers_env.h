// The details of the servers scripts/peers started: the KEY=VALUE lines of
// $RZ_PEERS_DIR/peers.env, for tests and benchmarks of every layer.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace rz::testing {

using Peers = std::map<std::string, std::string>;

// None when RZ_PEERS_DIR is unset or its peers.env is not there.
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
