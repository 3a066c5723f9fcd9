// The checks every use of a connection by a tool call passes: the caller's
// level on a connection, the opening of a connection with its refusals,
// the history row of a statement a tool refused, and the two readers of a
// call (the connection it names and the database its tab chose).
//
// A connection the caller may not see is reported to agents and MCP
// clients as missing, never as forbidden, so a token cannot probe for the
// ids of connections it was not given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/object_access.h"
#include "core/workspace/records.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// Whether an object of a team workspace is shared beyond its owner: one
// the member does not own counts as shared; a saved pipeline stands for its
// parent connection. Never outside a team workspace.
bool is_shared_in_team(const Workspace& ws, const WorkspaceObject& obj);

// The one test of whether a caller may use a connection at all: the
// caller's workspace binding, sharing, the member's own access, the AI
// policy (for agents and MCP clients), the caller's environments and its
// pinned connection.
// `role` is the member's trusted role (`trusted_role`), which caps a copy
// someone else shared.
bool session_can_use_connection(const ToolCaller& caller, const Workspace& ws,
                                const TrustedRole& role, const WorkspaceObject& obj);

// A level narrowed by the caller: none outside the caller's environments,
// read instead of write for a read-only caller.
Access cap_env_access(const ToolCaller& caller, std::string_view env_id, Access level);

// The caller's level on a connection of a workspace it already holds, and
// on an environment of it (the member's own access, capped).
Access connection_access_in(const Workspace& ws, const TrustedRole& role, const ToolCaller& caller,
                            const WorkspaceObject& obj);
Access env_access_in(const Workspace& ws, const ToolCaller& caller, std::string_view env_id);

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

// 0 none, 1 read, 2 write: the lower of the member's access to the
// connection and to its environment, capped by the caller.
std::uint8_t connection_access_level(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                     const std::string& conn_id);

Result<ResolvedConnection> open_connection_for_tool(const CorePtr& core, const Ctx& ctx,
                                                    const ToolCaller& caller,
                                                    const std::string& conn_id, std::uint8_t need);

// Never fails: a refused statement stays refused when its row can't be written.
void log_rejected_statement(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                            const std::string& conn_id, const std::string& statement,
                            const std::string& reason, const std::string& account);

// The id of a connection the caller may use, from its id, "environment/name"
// (split at the first "/") or a name no other usable connection has.
// Connections the caller may not use take no part: they are reported as
// missing and never make a name ambiguous.
Result<std::string> resolve_connection_arg(const CorePtr& core, const Ctx& ctx,
                                           const ToolCaller& caller, const std::string& text);
Result<std::string> resolve_connection_in(const Workspace& ws, const TrustedRole& role,
                                          const ToolCaller& caller, const std::string& text);
Result<std::string> connection_arg(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                   const Json& args);

}  // namespace rz
