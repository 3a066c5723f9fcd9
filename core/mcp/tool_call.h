// The single entry through which a tool call runs, for outside MCP clients
// and the in-app agent alike: the arguments of agent and MCP callers are
// checked against the tool's published schema, the call's workspace is
// fixed, and the tool runner does the work inside that workspace's scope.
//
// The runner is an interface: the tools that need the connection pool are
// run by the implementation installed with set_mcp_tool_runner; until one
// is, `default_tool_runner` answers what needs no pool and refuses the rest
// with a clear tool error.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"

namespace rz {

class McpToolRunner {
 public:
  virtual ~McpToolRunner() = default;
  // One tool call; `ctx` already carries the call's workspace scope.
  virtual Task<Result<Json>> run(CorePtr core, Ctx ctx, ToolCaller caller, std::string name,
                                 Json args) = 0;
};

std::shared_ptr<McpToolRunner> default_tool_runner();
void set_mcp_tool_runner(Core& core, std::shared_ptr<McpToolRunner> runner);

Task<Result<Json>> call_mcp_tool(CorePtr core, Ctx ctx, ToolCaller caller, std::string name,
                                 Json args);

// The access of the caller to an environment of the call's workspace:
// 0 none, 1 read, 2 write; the member's own access capped by the caller.
int env_access_for_session(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                           const std::string& env_id);

}  // namespace rz
