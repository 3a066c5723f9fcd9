// The MCP members of the core state: the two server slots, why the public
// server last failed to start, the agent-only server's address, the
// agent-session table.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/sync.h"
#include "core/access/caller.h"
#include "core/mcp/server.h"

namespace rz {

struct McpServers {
  // Held across a whole reconfiguration (stop, start, runtime file), so
  // that overlapping restarts cannot bind the same port against each other
  // or remove the runtime file of the server the other one started.
  std::shared_ptr<AsyncMutex> reconfiguring = AsyncMutex::create();

  mutable std::mutex slot_lock;
  std::shared_ptr<McpServer> public_server;
  std::shared_ptr<McpServer> agent_server;
  // The port the public server last listened on; only a reconfiguration,
  // under `reconfiguring`, reads or writes it.
  std::optional<std::uint16_t> released_port;

  mutable std::shared_mutex error_lock;
  std::optional<McpListenError> error;

  mutable std::shared_mutex url_lock;
  std::optional<std::string> agent_url;

  mutable std::mutex sessions_lock;  // taken before shell_lock where both are held
  std::map<std::string, ToolCaller> agent_sessions;
  mutable std::mutex shell_lock;
  std::set<std::string> shell_sessions;

  // One token creation at a time: the rules it keeps (one live personal
  // token per personal workspace, one command-line token) are checked and
  // written under it.
  mutable std::mutex tokens_lock;

  // The timings and the connection cap both servers start with (the wait
  // and keep-alive of the event-stream replies, the connection deadlines);
  // read from the environment once (see lifecycle.cpp).
  McpServerOptions timings;
};

// How long a stop waits for open requests before it cuts them.
inline constexpr std::chrono::milliseconds kMcpStopGrace{1500};
// How long a start on the port this program just released waits for it.
inline constexpr std::chrono::milliseconds kMcpReleaseWait{3000};

}  // namespace rz
