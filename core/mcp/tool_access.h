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

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/records.h"

namespace rz {

// 0 none, 1 read, 2 write: the lower of the member's access to the
// connection and to its environment, capped by the caller.
std::uint8_t connection_access_level(const CorePtr& core, const Ctx& ctx,
                                     const ToolCaller& caller, const std::string& conn_id);

Result<ResolvedConnection> open_connection_for_tool(const CorePtr& core, const Ctx& ctx,
                                                    const ToolCaller& caller,
                                                    const std::string& conn_id, std::uint8_t need);

// Never fails: a refused statement stays refused when its row can't be written.
void log_rejected_statement(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                            const std::string& conn_id, const std::string& statement,
                            const std::string& reason, const std::string& account);

// The id of a connection the caller may use, from its id, "environment/name"
// or a name no other usable connection has.
Result<std::string> resolve_connection_arg(const CorePtr& core, const Ctx& ctx,
                                           const ToolCaller& caller, const std::string& text);
Result<std::string> connection_arg(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                   const Json& args);
std::optional<std::string> tab_database(const CorePtr& core, const ToolCaller& caller);

// A string member of an object, or null: other JSON types count as absent.
const std::string* tool_string_arg(const Json& args, const char* key);

}  // namespace rz
