// The handlers of the tools in the table of tools (tools.h) that read the
// workspace and its connections: the listings (list_environments,
// list_connections, audit_query), the structure tools (describe, explain)
// and the statement tools (query, execute) on the connection pool. Each
// answers one call whose `ctx` already carries the call's workspace scope.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"

namespace rz {

Task<Result<Json>> list_environments_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args);
Task<Result<Json>> list_connections_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args);
Task<Result<Json>> audit_query_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args);
Task<Result<Json>> describe_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args);
Task<Result<Json>> explain_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args);
Task<Result<Json>> query_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args);
Task<Result<Json>> execute_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args);

}  // namespace rz
