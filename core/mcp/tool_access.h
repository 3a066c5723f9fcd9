// What the tools read of a call besides its permit (core/access/permit.h):
// the connection it names, the environment of a pinned connection, the
// audit entries the caller may see, and the history row of a statement a
// tool refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/access/permit.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/object_access.h"
#include "core/workspace/records.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// The environment of a connection of the call's workspace; none without an
// id or for an id no object has.
std::optional<std::string> connection_env_id(const CorePtr& core, const Ctx& ctx,
                                             const std::optional<std::string>& conn_id);

// The entries (objects with an "envId") whose environment the caller may
// see: one of the workspace's, reachable by the caller, with the AI policy
// "full" for agents and MCP clients, and equal to `env_filter` when given.
Json filter_entries_by_env_access(const Json& entries, const CorePtr& core, const Ctx& ctx,
                                  const ToolCaller& caller,
                                  const std::optional<std::string>& env_filter);

// Never fails: a refused statement stays refused when its row can't be written.
void log_rejected_statement(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                            const std::string& conn_id, const std::string& statement,
                            const std::string& reason, const std::string& account);

// The id of a connection the caller may use (`resolve_connection_in`), on
// the call's workspace.
Result<std::string> resolve_connection_arg(const CorePtr& core, const Ctx& ctx,
                                           const ToolCaller& caller, const std::string& text);
// The connection a tool call names: its "connection" argument, else the
// caller's pinned connection; bad_request without either.
Result<std::string> connection_arg_in(const Workspace& ws, const TrustedRole& role,
                                      const ToolCaller& caller, const Json& args);
Result<std::string> connection_arg(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                   const Json& args);

}  // namespace rz
