// The core's side of the MCP host interface: who a bearer token is, which
// tools a caller gets, the re-check of the caller at every tool call, and
// the protected-resource documents. Two instances exist, one per server:
// the agent-only server's host accepts only agent-session tokens on /mcp,
// the public server's host personal access tokens and the signed access
// tokens of outside applications (oauth_authorize.h).
#pragma once

#include <memory>

#include "core/mcp/host.h"
#include "core/runtime/core_fwd.h"

namespace rz {

std::shared_ptr<McpHost> make_core_mcp_host(const CorePtr& core, bool agent_only);

// The caller of one tool call, rebuilt from the store and the agent-session
// table, so that a token revoked since the request was accepted fails here.
Result<ToolCaller> authorize_mcp_session(const CorePtr& core, const McpPrincipal& principal);

}  // namespace rz
