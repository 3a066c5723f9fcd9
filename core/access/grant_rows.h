// The rows of the MCP application grants and personal access tokens: the
// statements that other folders need of the two tables (the grants' own
// handlers are in grants.cpp).
//
// Each accessor runs exactly one statement, so nothing is ever half written.
// Store failures answer `internal` "local store: ..." unless noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// A token's record by the hash of its secret or by its id; none when there
// is no row, its data is not a JSON object, or the store fails.
std::optional<Json> mcp_token_by_hash(LocalStore& store, std::string_view hash);
// The token table's write count (LocalStore::table_writes).
std::uint64_t mcp_token_writes(const LocalStore& store);
std::optional<Json> mcp_token_by_id(LocalStore& store, std::string_view id);
// Every token record, the newest first; rows whose data is not JSON are
// left out.
Result<std::vector<Json>> list_mcp_tokens(LocalStore& store);
Result<std::int64_t> insert_mcp_token(LocalStore& store, std::string_view id, std::string_view hash,
                                      const Json& record);
// Records when the token was last used.
Result<std::int64_t> touch_mcp_token(LocalStore& store, std::string_view id, std::string_view now);

// Within a transaction: the tokens of `from` belong to `to` from now on; a
// token whose data is not JSON stays as it is.
Result<void> move_workspace_tokens(LocalStore::Tx& tx, std::string_view from, std::string_view to);
// Every token of the workspace goes; a token whose data is not JSON stays.
Result<std::int64_t> delete_workspace_tokens(LocalStore& store, std::string_view ws);
Result<std::int64_t> delete_workspace_grants(LocalStore& store, std::string_view ws);

}  // namespace rz
