// The tool runner the core installs at start: the listings, the structure
// tools (describe, explain) and the statement tools (query, execute) on the
// connection pool. What needs no pool is left to the default runner.
#pragma once

#include <memory>

#include "core/mcp/tool_call.h"

namespace rz {

std::shared_ptr<McpToolRunner> pool_tool_runner();

}  // namespace rz
