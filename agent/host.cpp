/*
 * Runs a tool call by re-authorizing the caller first and passing the runner the identity that
 * check returned, not the original.
 */
#include "agent/host.h"

namespace rz::agent {

Task<Result<Json>> AgentToolHost::call_tool(McpCaller caller, std::string name, Json arguments) {
  auto runner = runner_;
  auto authorized = runner->authorize_session(caller);
  if (!authorized) co_return fail(std::move(authorized.error()));
  co_return co_await runner->call_mcp_tool(std::move(*authorized), std::move(name),
                                           std::move(arguments));
}

}  // namespace rz::agent
