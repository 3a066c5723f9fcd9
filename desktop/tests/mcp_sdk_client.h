// The MCP TypeScript SDK client (tests/clients/mcp, installed by
// scripts/setup), run against the MCP server of a running host.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "tests/support/loopback.h"

namespace rz::testing {

// RZ_MCP_CLIENT_DIR moves it at run time (a worktree borrows the main
// tree's installed client).
inline std::filesystem::path mcp_client_dir() {
  if (const char* d = std::getenv("RZ_MCP_CLIENT_DIR"); d && *d) return d;
  return std::filesystem::path(RZ_SOURCE_DIR) / "tests" / "clients" / "mcp";
}

inline bool mcp_client_installed() {
  return std::filesystem::exists(mcp_client_dir() / "node_modules" / "@modelcontextprotocol" /
                                 "sdk") &&
         std::system("node --version > /dev/null 2>&1") == 0;
}

// Runs the SDK client script and answers the JSON object it printed as its
// last line; {"fatal": output} when there is none.
inline Json run_mcp_client(const std::string& mode, const std::string& url,
                           const std::string& token, const std::string& extra = {}) {
  std::string command = "node " + (mcp_client_dir() / "client.mjs").string() + " " + mode + " " +
                        url + " " + token + " " + extra + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return Json{{"fatal", "popen"}};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  auto lines = split_lines(out);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->starts_with("{")) continue;
    if (auto parsed = parse_json(*it); parsed && parsed->is_object()) return *parsed;
  }
  return Json{{"fatal", out}};
}

}  // namespace rz::testing
