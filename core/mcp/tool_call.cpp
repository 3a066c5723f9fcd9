/*
 * Turns a tool name and its JSON arguments into one run of the tool's handler. A call passes the
 * argument check, then the caller check, and only then gets a context bound to one workspace
 * snapshot. A refusal at either check ends the call before its handler has started.
 */
#include "core/mcp/tool_call.h"

#include "base/text.h"
#include "core/mcp/tools.h"
#include "core/runtime/core.h"
#include "core/workspace/scope.h"

namespace rz {
namespace {

std::optional<RpcError> check_arguments(const ToolCaller& caller, const McpTool* tool,
                                        const std::string& name, const Json& args) {
  if (caller.kind() == CallerKind::ui || args.is_null()) return std::nullopt;
  if (!args.is_object())
    return RpcError::msg(ErrorCode::bad_request, "tool arguments must be an object");
  // An unknown tool passes this check, so that call_mcp_tool can answer it with not_found. So does
  // execute from an agent: its row checks MCP clients only, and execute_tool gets those arguments
  // unchecked.
  if (!tool || !tool->checked.has(caller.kind())) return std::nullopt;
  const bool agent = caller.kind() == CallerKind::agent;
  for (const auto& [key, value] : args.items()) {
    if (mcp_tool_takes(*tool, agent, key)) continue;
    static const char* kWorkspaceLike[] = {"workspace", "workspaceid", "workspace_id", "team",
                                           "teamid",    "team_id",     "space"};
    // Lower case serves only to pick the message: `TeamId` gets the workspace explanation, while
    // `Database` is merely unknown, as argument names match by exact case.
    const std::string lowered = to_ascii_lower(key);
    for (const char* w : kWorkspaceLike) {
      if (lowered == w) {
        return RpcError::make(ErrorCode::bad_request,
                              "`" + key +
                                  "` isn't an argument: Rozuzover tools work in the workspace "
                                  "this connection was authorized for (its address and token), "
                                  "never one named in a call");
      }
    }
    return RpcError::make(ErrorCode::bad_request, "unknown argument `" + key + "` for " + name);
  }
  return std::nullopt;
}

}  // namespace

Task<Result<Json>> call_mcp_tool(CorePtr core, Ctx ctx, ToolCaller caller, std::string name,
                                 Json args) {
  const McpTool* tool = find_mcp_tool(name);
  if (auto refused = check_arguments(caller, tool, name, args)) co_return fail(std::move(*refused));
  if (!tool || !tool->callers.has(caller.kind())) {
    co_return fail(ErrorCode::not_found, "unknown tool " + name);
  }
  // A caller bound to a workspace keeps it; an empty one falls back to the workspace the context
  // selects.
  std::string ws =
      caller.workspace.empty() ? current_workspace_id(core->spaces, ctx) : caller.workspace;
  // Every tool decides on one version of its workspace.
  Ctx scoped = with_workspace_snapshot(core->spaces, ctx.in_workspace(std::move(ws)));
  co_return co_await tool->run(std::move(core), std::move(scoped), std::move(caller),
                               std::move(args));
}

}  // namespace rz
