// One tool call of the MCP SDK client (desktop/tests/mcp_sdk_client.h) as
// the outside agent of the end-to-end suites, in a node process of its own.
#pragma once

#include <string>

#include "base/json.h"
#include "desktop/tests/mcp_sdk_client.h"

namespace rz::testing {

// One word for /bin/sh, whatever it holds (JSON arguments have quotes and
// spaces).
inline std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// One tools/call of `tool` in a session of its own; {"answer"} or
// {"failure"}. The call may wait for an approval. `mode` "abandon" with
// `extra` MS ends the client after MS without a word; `extra` of "call"
// is TIMEOUT_MS and LINGER_MS (tests/clients/mcp/client.mjs).
inline Json mcp_tool_call(const std::string& url, const std::string& token, const std::string& tool,
                          const Json& args, const std::string& mode = "call",
                          const std::string& extra = {}) {
  return run_mcp_client(mode, url, token,
                        shell_word(tool) + " " + shell_word(to_text(args)) + " " + extra);
}

}  // namespace rz::testing
