// The MCP server: the local server through which outside agents reach the
// workspaces, its access tokens and its status.
#pragma once

#include "base/context.h"
#include "core/runtime/core_fwd.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"

namespace rz {

Result<Json> mcp_tokens_list(const CorePtr& core, const Ctx& ctx, bool all);
Result<Json> mcp_tokens_create(const CorePtr& core, const Ctx& ctx, Json params);
// Stops, starts or restarts the server as the preferences now say.
Task<Result<void>> reconfigure_mcp_server(CorePtr core, Ctx ctx);

// The status the method mcp.status answers; never fails.
Json mcp_status(const CorePtr& core, const Ctx& ctx);
// Yes exactly when the last start failed because the port was in use.
bool mcp_server_idle(const Core& core);

}  // namespace rz
