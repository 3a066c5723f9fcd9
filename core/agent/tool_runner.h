// The tools of an in-app agent turn: the catalogue the model is offered and
// the runner behind the agent tool host. The connection a tool works on is
// resolved and checked here against the agent session that calls.
#pragma once

#include <string>

#include "agent/host.h"
#include "base/context.h"
#include "core/agent/prompt.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// The facts of a connection for an agent caller. A connection the caller
// may not use is reported as missing: not_found "Connection not found".
Result<TabFacts> tool_connection_facts(Core& core, const Ctx& ctx, const std::string& conn_id,
                                       bool shared_only);

class CoreToolRunner final : public agent::ToolRunner {
 public:
  CoreToolRunner(CorePtr core, Ctx ctx) : core_(std::move(core)), ctx_(std::move(ctx)) {}
  std::vector<agent::ToolDef> tool_catalogue(bool connection_optional) override;
  Result<agent::McpCaller> authorize_session(const agent::McpCaller& caller) override;
  Task<Result<Json>> call_mcp_tool(agent::McpCaller caller, std::string name, Json arguments) override;

 private:
  CorePtr core_;
  Ctx ctx_;
};

}  // namespace rz
