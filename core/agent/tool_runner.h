// The tools of an in-app agent turn: the catalogue the model is offered and
// the runner behind the agent tool host. Every call goes through the MCP
// server's one entry (core/mcp/tool_call.h) as the agent session's caller,
// so the agent meets the same argument checks, access checks and read-only
// rules as any MCP client, and never writes.
#pragma once

#include <optional>
#include <string>

#include "agent/host.h"
#include "base/context.h"
#include "core/access/caller.h"
#include "core/agent/prompt.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// The caller of an in-app agent session, by its token: a read-only agent
// caller bound to the conversation's workspace and tab, pinned to the tab's
// connection for a tab conversation. None once the session has ended.
std::optional<ToolCaller> agent_session_caller(Core& core, const std::string& token);

class CoreToolRunner final : public agent::ToolRunner {
 public:
  CoreToolRunner(CorePtr core, Ctx ctx) : core_(std::move(core)), ctx_(std::move(ctx)) {}
  // The agent-session catalogue; its schemas already leave `connection`
  // optional wherever the conversation's connection is the default.
  std::vector<ToolDef> tool_catalogue(bool connection_optional) override;
  Result<agent::McpCaller> authorize_session(const agent::McpCaller& caller) override;
  Task<Result<Json>> call_mcp_tool(agent::McpCaller caller, std::string name,
                                   Json arguments) override;

 private:
  CorePtr core_;
  Ctx ctx_;
};

}  // namespace rz
