// The shared state of one running MCP server, handed to every request.
// Built afresh at each start, so protocol sessions never survive a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/mcp/host.h"
#include "core/mcp/sessions.h"

namespace rz {

struct McpState {
  // How long a POST whose client takes an event stream waits for its
  // answers before it switches to the event-stream reply.
  std::chrono::steady_clock::duration sse_delay = std::chrono::seconds(20);
  // Period of the keep-alive comments on that stream.
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(15);
  std::uint16_t port = 0;  // as the server was asked for (0: any)
  std::shared_ptr<McpHost> host;
  McpSessions sessions;
};

using McpStatePtr = std::shared_ptr<McpState>;

}  // namespace rz
