// The MCP members of the core state: the two server slots, why the public
// server last failed to start, the agent-only server's address, the
// agent-session table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/exec.h"
#include "base/sync.h"
#include "core/access/caller.h"
#include "core/mcp/server.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

class McpServers : public SubsystemState {
 public:
  explicit McpServers(McpServerOptions timings) : timings_(std::move(timings)) {}

  // The timings and the connection cap both servers start with (the wait
  // and keep-alive of the event-stream replies, the connection deadlines);
  // read from the environment once (see lifecycle.cpp).
  const McpServerOptions& timings() const { return timings_; }

  // Held across a whole reconfiguration (stop, start, runtime file), so
  // that overlapping restarts cannot bind the same port against each other
  // or remove the runtime file of the server the other one started.
  Task<AsyncMutex::Guard> reconfigure_turn();
  // Whether the public server serves, or nothing while a reconfiguration
  // is under way.
  std::optional<bool> serving_when_settled() const;

  std::shared_ptr<McpServer> public_server() const;
  // Empties the public slot and answers what it held; the port it listened
  // on is kept for the next start (see `released_port`).
  std::shared_ptr<McpServer> take_public_server();
  void set_public_server(std::shared_ptr<McpServer> server);
  // The port the public server last listened on; only a reconfiguration,
  // within its turn, asks.
  std::optional<std::uint16_t> released_port() const;

  // The agent-only server and its address.
  void set_agent_server(std::shared_ptr<McpServer> server);
  std::shared_ptr<McpServer> agent_server() const;
  std::optional<std::string> agent_url() const;

  // Why the public server last failed to start.
  std::optional<McpListenError> error() const;
  void set_error(std::optional<McpListenError> error);
  // How many times the public slot or the error was set: with the same
  // count and the same answer of `serving_when_settled`, the status reads
  // the same. Counted once the change is in place.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // The agent-session table (see mcp.h).
  void register_session(const std::string& token, ToolCaller caller);
  void drop_session(const std::string& token);
  std::optional<ToolCaller> find_session(const std::string& token) const;
  std::string session_for(ToolCaller caller);
  void drop_tab_sessions(std::string_view tab);
  void drop_all_sessions();
  void add_shell_session(const std::string& token);
  bool is_shell_session(const std::string& token) const;

  // One token creation at a time: the rules it keeps (one live personal
  // token per personal workspace, one command-line token) are checked and
  // written within the turn.
  std::unique_lock<std::mutex> token_turn() const;

 private:
  std::shared_ptr<AsyncMutex> reconfiguring_ = AsyncMutex::create();

  mutable std::mutex slot_lock_;
  std::shared_ptr<McpServer> public_server_;
  std::shared_ptr<McpServer> agent_server_;
  std::optional<std::uint16_t> released_port_;

  mutable std::shared_mutex error_lock_;
  std::optional<McpListenError> error_;
  std::atomic<std::uint64_t> changes_{0};

  mutable std::shared_mutex url_lock_;
  std::optional<std::string> agent_url_;

  mutable std::mutex sessions_lock_;  // taken before shell_lock_ where both are held
  std::map<std::string, ToolCaller> agent_sessions_;
  mutable std::mutex shell_lock_;
  std::set<std::string> shell_sessions_;

  mutable std::mutex tokens_lock_;

  const McpServerOptions timings_;
};
// The servers the core record holds.
std::shared_ptr<McpServers> mcp_of(const Core& core);

// How long a stop waits for open requests before it cuts them.
inline constexpr std::chrono::milliseconds kMcpStopGrace{1500};
// How long a start on the port this program just released waits for it.
inline constexpr std::chrono::milliseconds kMcpReleaseWait{3000};

}  // namespace rz
