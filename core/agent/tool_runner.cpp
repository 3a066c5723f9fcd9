/*
 * Turns the session token in a caller's `key` into the registered `ToolCaller`, once to authorize
 * and again for each tool call, so a session that ends in between is refused as `unauthorized`
 * before the tool is reached.
 */
#include "core/agent/tool_runner.h"

#include "base/lang.h"
#include "core/agent/runtime.h"
#include "core/mcp/catalogue.h"
#include "core/mcp/mcp.h"
#include "core/mcp/tool_access.h"
#include "core/mcp/tool_call.h"
#include "core/runtime/core.h"

namespace rz {

namespace {

RpcError session_expired() {
  return RpcError::msg(ErrorCode::unauthorized, "agent session expired");
}

}  // namespace

std::optional<ToolCaller> agent_session_caller(Core& core, const std::string& token) {
  // agent.send registers each session, with its caller, in the MCP server's
  // table (the one Claude Code children authenticate against).
  return find_agent_session(core, token);
}

// The flag is ignored: true and false give the same list.
std::vector<ToolDef> CoreToolRunner::tool_catalogue(bool) { return mcp_tool_catalogue(true); }

Result<agent::McpCaller> CoreToolRunner::authorize_session(const agent::McpCaller& caller) {
  if (!agent_session_caller(*core_, caller.key)) return fail(session_expired());
  return caller;
}

// Only `caller.key` is used; the identity passed on comes from the session table. `core_` and
// `ctx_` are copied before the moves, so the runner keeps its own for later calls.
Task<Result<Json>> CoreToolRunner::call_mcp_tool(agent::McpCaller caller, std::string name,
                                                 Json args) {
  auto session = agent_session_caller(*core_, caller.key);
  if (!session) co_return fail(session_expired());
  CorePtr core = core_;
  Ctx ctx = ctx_;
  co_return co_await rz::call_mcp_tool(std::move(core), std::move(ctx), std::move(*session),
                                       std::move(name), std::move(args));
}

}  // namespace rz
