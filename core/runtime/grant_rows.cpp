// The rows of the MCP application grants and personal access tokens that
// are written by a targeted statement.
#include "core/runtime/grant_rows.h"

#include "core/runtime/kv.h"

namespace rz {

Result<std::int64_t> save_mcp_grant(LocalStore& store, const Json& grant) {
  if (!grant.is_object()) return fail(invalid_data_error("an MCP grant must be a JSON object"));
  const std::string id = text_member_or(grant, "id");
  const std::string client_id = text_member_or(grant, "clientId");
  const std::string ws_id = text_member_or(grant, "workspaceId");
  auto text = json_text_for_store(grant);
  if (!text) return fail(std::move(text.error()));
  return store.exec(
      "INSERT INTO mcp_grants (id, client_id, ws_id, data) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(id) DO UPDATE SET data = excluded.data",
      {std::string_view(id), std::string_view(client_id), std::string_view(ws_id),
       std::string_view(*text)});
}

Result<std::int64_t> delete_mcp_token(LocalStore& store, std::string_view id) {
  return store.exec("DELETE FROM mcp_tokens WHERE id = ?", {id});
}

}  // namespace rz
