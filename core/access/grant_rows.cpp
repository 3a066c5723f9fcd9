// The rows of the MCP application grants and personal access tokens.
#include "core/access/grant_rows.h"

#include "core/runtime/json_rows.h"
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

namespace {

std::optional<Json> first_object(LocalStore& store, std::string_view sql, std::string_view arg) {
  auto rows = query_json_rows(store, sql, {arg});
  if (!rows || rows->empty() || !rows->front().is_object()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace

std::optional<Json> mcp_token_by_hash(LocalStore& store, std::string_view hash) {
  return first_object(store, "SELECT data FROM mcp_tokens WHERE hash = ?", hash);
}

std::uint64_t mcp_token_writes(const LocalStore& store) { return store.table_writes("mcp_tokens"); }

std::optional<Json> mcp_token_by_id(LocalStore& store, std::string_view id) {
  return first_object(store, "SELECT data FROM mcp_tokens WHERE id = ?", id);
}

Result<std::vector<Json>> list_mcp_tokens(LocalStore& store) {
  return query_json_rows(store, "SELECT data FROM mcp_tokens ORDER BY rowid DESC");
}

Result<std::int64_t> insert_mcp_token(LocalStore& store, std::string_view id, std::string_view hash,
                                      const Json& record) {
  return store.exec("INSERT INTO mcp_tokens (id, hash, data) VALUES (?, ?, ?)",
                    {id, hash, to_text(record)});
}

Result<std::int64_t> touch_mcp_token(LocalStore& store, std::string_view id, std::string_view now) {
  return store.exec("UPDATE mcp_tokens SET data = json_set(data, '$.lastUsedAt', ?) WHERE id = ?",
                    {now, id});
}

Result<void> move_workspace_tokens(LocalStore::Tx& tx, std::string_view from, std::string_view to) {
  // As in the removal below: a token whose data is not JSON would fail the
  // statement, and with it every move, for good.
  auto r = tx.exec(
      "UPDATE mcp_tokens SET data = json_set(data, '$.workspaceId', ?1) WHERE "
      "CASE WHEN json_valid(data) THEN json_extract(data, '$.workspaceId') END = ?2",
      {to, from});
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<std::int64_t> delete_workspace_tokens(LocalStore& store, std::string_view ws) {
  // A token whose data is not JSON would make json_extract fail the whole
  // statement, and with it the removal of every other token of the
  // workspace.
  return store.exec(
      "DELETE FROM mcp_tokens WHERE CASE WHEN json_valid(data) THEN "
      "json_extract(data, '$.workspaceId') END = ?",
      {ws});
}

Result<std::int64_t> delete_workspace_grants(LocalStore& store, std::string_view ws) {
  return store.exec("DELETE FROM mcp_grants WHERE ws_id = ?", {ws});
}

}  // namespace rz
