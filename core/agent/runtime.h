// The agent's state in the core: the per-tab maps a turn shares with the
// agent methods, the database of each tab's context, and the tool kit's
// log. Each map has its own lock; see
// agent/events.h for the order they are taken in.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/sync.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

struct ToolCaller;  // core/access/caller.h

// In-app agent sessions (the tokens a turn's tools run under) live in the
// MCP server's session table (core/mcp/mcp.h), which authenticates them.
class AgentRuntime : public SubsystemState {
 public:
  std::shared_ptr<agent::AgentMaps> maps = std::make_shared<agent::AgentMaps>();
  std::atomic<bool> installing{false};
  // One command-line set-up at a time: each revokes the token of the one
  // before, so two at once could leave a revoked token in the profile.
  std::shared_ptr<AsyncMutex> cli_setup = AsyncMutex::create();

  // The database of the tab's context as its last turn set it (none: the
  // connection's own); nothing for a tab no turn set.
  void set_tab_database(const std::string& tab, std::optional<std::string> db);
  std::optional<std::optional<std::string>> tab_database(const std::string& tab) const;

  // The tool kit's log: a line is added keeping the last `keep` lines.
  void add_tool_line(std::string line, std::size_t keep);
  // The last `count` lines, oldest first.
  std::vector<std::string> tool_lines(std::size_t count) const;
  void clear_tool_lines();

 private:
  mutable std::mutex tab_db_m_;
  std::map<std::string, std::optional<std::string>> tab_db_;
  mutable std::mutex tools_m_;
  std::vector<std::string> tools_log_;
};

AgentRuntime& agent_runtime(Core& core);
// The database of the calling tab's context, as the agent's last turn in
// that tab set it; none outside a tab.
std::optional<std::string> tab_database(const CorePtr& core, const ToolCaller& caller);

// A tab id names a folder: it must be a plain name (not empty, ".", "..",
// and without NUL, "/" or "\"); bad_request "invalid tabId" otherwise.
Result<void> check_tab_id(std::string_view tab_id);
// The tab's conversation folder, known to lie directly inside the data
// folder's "agent" folder; none for an id that is not a plain name.
std::optional<std::filesystem::path> conversation_folder(const Core& core, std::string_view tab_id);
// <data>/agent/<tab id with ":", "/" and "\" replaced by "_">.
std::filesystem::path conversation_dir(const std::filesystem::path& data_dir,
                                       std::string_view tab_id);
// Not empty, ".", or "..", and without NUL, "/" or "\".
bool is_plain_id(std::string_view id);

// Kept Claude Code children whose latest turn started longer ago than the
// limit are closed at the next sweep, and their tabs' agent sessions end.
inline constexpr std::chrono::seconds kSessionSweepPeriod{60};
inline constexpr std::chrono::seconds kSessionIdleLimit{900};
// One sweep at `now`: closes the idle children and drops the agent sessions
// of their tabs (after the children's map is released).
Task<void> sweep_idle_agent_sessions(CorePtr core, std::chrono::steady_clock::time_point now);
// Sweeps every period for as long as the core lives.
Task<void> agent_runtime_task(std::weak_ptr<Core> core);
// The agent's share of the core's background services: one sign-in refresh
// (its answer dropped) and the sweep.
void start_agent_services(const CorePtr& core);
// A deleted conversation: closes the tab's kept child, then removes its
// conversation folder; failures are passed over.
Task<void> stop_tab_session(CorePtr core, std::string tab_id);

}  // namespace rz
