// The single entry through which a tool call runs, for outside MCP clients
// and the in-app agent alike: the arguments of agent and MCP callers are
// checked against the tool's published schema, the call's workspace is
// fixed, and the tool's handler in the table of tools (tools.h) does the
// work inside that workspace's scope.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"

namespace rz {

Task<Result<Json>> call_mcp_tool(CorePtr core, Ctx ctx, ToolCaller caller, std::string name,
                                 Json args);

}  // namespace rz
