// The one entry point of the core for method calls.
//
// `core_call` resolves the calling screen's workspace and puts it into the
// call's context as its workspace scope; `dispatch` then finds the method
// by its exact name in the method table (method_table.h), runs its arm and
// answers the JSON result or the error record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// The call entry: resolves the calling screen's workspace, then dispatches
// inside that scope.
Task<Result<Json>> core_call(CorePtr core, Ctx ctx, std::string method, Json params);

Task<Result<Json>> dispatch(CorePtr core, Ctx ctx, std::string method, Json params);

// Hands a speech method (`ctx.method`) and its parameters, unread, to the
// speech subsystem.
Task<Result<Json>> speech_forward(CorePtr core, Ctx ctx, Json params);

// What mcp.configure needs of the MCP server: to apply the live
// preferences to it (applying never fails, a failed start is recorded),
// and whether its last start found the port in use. A parameter, so that
// the change of the preferences can be driven without a real server.
struct McpServerSteps {
  std::function<Task<void>(CorePtr, Ctx)> reconfigure;
  std::function<bool(const Core&)> port_in_use;

  // The MCP subsystem's own steps.
  static McpServerSteps of_server();
};

// mcp.configure: stores the port and the switch, applies them to the
// server, and when the new port is found in use stores the old port again
// and applies that. The preferences in memory always end as the store
// holds them. A callable object, so that the method table can name it
// while the server steps stay a defaulted parameter.
struct McpConfigure {
  Task<Result<Json>> operator()(CorePtr core, Ctx ctx, std::optional<std::uint64_t> port,
                                std::optional<bool> enabled,
                                McpServerSteps server = McpServerSteps::of_server()) const;
};
inline constexpr McpConfigure mcp_configure{};

}  // namespace rz
