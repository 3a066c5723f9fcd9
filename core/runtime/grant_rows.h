// The rows of the MCP application grants and personal access tokens that
// are written by a targeted statement.
//
// Each accessor runs exactly one statement, so nothing is ever half written.
// Store failures answer `internal` "local store: ..." unless noted.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/store.h"

namespace rz {

// Upserts a grant object by its "id"; an existing row keeps its client and
// workspace columns and only its data changes. A (clientId, workspaceId)
// pair that another id holds is refused by the table. A grant that is not a
// JSON object is refused with bad_request.
Result<std::int64_t> save_mcp_grant(LocalStore& store, const Json& grant);

Result<std::int64_t> delete_mcp_token(LocalStore& store, std::string_view id);

}  // namespace rz
