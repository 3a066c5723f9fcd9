// The agent runtime's background work: the sweep that ends Claude Code
// children left idle between turns, and the end of one conversation's child
// and folder when the conversation is deleted.
#include <system_error>

#include "agent/session.h"
#include "core/agent/agent.h"
#include "core/agent/runtime.h"
#include "core/claude_accounts/accounts.h"
#include "core/mcp/mcp.h"
#include "core/runtime/core.h"

namespace rz {

Task<void> sweep_idle_agent_sessions(CorePtr core, std::chrono::steady_clock::time_point now) {
  auto maps = agent_runtime(*core).maps;
  std::chrono::steady_clock::duration idle = kSessionIdleLimit;
  auto closed = co_await agent::close_idle_claude_sessions(maps, idle, now);
  for (const auto& tab : closed) drop_tab_agent_sessions(*core, tab);
}

Task<void> agent_runtime_task(std::weak_ptr<Core> weak) {
  // A weak reference: the sweep never keeps a core alive that is shutting
  // down; it ends with the core.
  for (;;) {
    co_await sleep_for(kSessionSweepPeriod);
    auto core = weak.lock();
    if (!core) co_return;
    auto now = std::chrono::steady_clock::now();
    co_await sweep_idle_agent_sessions(core, now);
  }
}

namespace {

Task<void> refresh_claude_status(CorePtr core) {
  Ctx ctx = Ctx::background();
  // The refresh publishes the status itself and never fails.
  (void)co_await claude_refresh(core, ctx);
}

}  // namespace

void start_agent_services(const CorePtr& core) {
  spawn_detached(core->work, core->executor, refresh_claude_status(core), "claude sign-in refresh");
  spawn_detached(core->work, core->executor, agent_runtime_task(core), "agent session sweep");
}

Task<void> stop_tab_session(CorePtr core, std::string tab_id) {
  auto maps = agent_runtime(*core).maps;
  co_await agent::close_claude_session(maps, tab_id);
  // Only a plain tab id names a folder; any other id never reaches the file
  // system.
  if (auto folder = conversation_folder(*core, tab_id)) {
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
  }
}

}  // namespace rz
