/*
 * Hands the MCP tools the agent's side of a call: one stateless object forwards each method to the
 * function that does the work.
 */
#include "core/agent/session_tools.h"

#include <utility>

#include "core/agent/proposal.h"
#include "core/agent/runtime.h"
#include "core/agent/widget.h"

namespace rz {

namespace {

class SessionTools final : public AgentSessions {
 public:
  Task<Result<Json>> visualize(CorePtr core, Ctx ctx, ToolCaller caller, Json args) const override {
    return agent_render_widget(std::move(core), std::move(ctx), std::move(caller), std::move(args));
  }
  Task<Result<Json>> propose_query(CorePtr core, Ctx ctx, ToolCaller caller,
                                   Json args) const override {
    return run_propose_query(std::move(core), std::move(ctx), std::move(caller), std::move(args));
  }
  std::optional<std::string> tab_database(const CorePtr& core,
                                          const ToolCaller& caller) const override {
    // The qualifier is needed: inside the class the plain name finds this method, which would call
    // itself without end.
    return rz::tab_database(core, caller);
  }
};

}  // namespace

const AgentSessions& agent_session_tools() {
  // Built on first use and shared by all callers.
  static const SessionTools tools;
  return tools;
}

}  // namespace rz
