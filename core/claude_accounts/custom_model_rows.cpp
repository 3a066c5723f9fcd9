// The custom_models table.
#include "core/claude_accounts/custom_model_rows.h"

#include "core/runtime/json_rows.h"

namespace rz {

std::vector<Json> custom_model_rows(LocalStore& store) {
  auto rows = query_json_rows(store, "SELECT data FROM custom_models ORDER BY rowid");
  // A failed query gives the same empty list as an empty table, so a caller can't tell the two
  // apart.
  return rows ? std::move(*rows) : std::vector<Json>{};
}

Result<std::int64_t> save_custom_model(LocalStore& store, std::string_view id, const Json& record) {
  const std::string text = to_text(record);
  // The update branch keeps the existing row and its rowid, so saving a record again doesn't move
  // it in the order that custom_model_rows returns.
  return store.exec(
      "INSERT INTO custom_models (id, data) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET data = "
      "excluded.data",
      {id, std::string_view(text)});
}

Result<std::int64_t> delete_custom_model(LocalStore& store, std::string_view id) {
  return store.exec("DELETE FROM custom_models WHERE id = ?", {id});
}

Result<std::int64_t> save_custom_model_test(LocalStore& store, std::string_view id, bool ok,
                                            const std::optional<std::string>& error) {
  // Bound as text and turned into a JSON boolean by json(?); bound directly it would be stored as
  // the string "true".
  const std::string_view flag = ok ? "true" : "false";
  // A null parameter makes json_set write a JSON null, so the key stays in the record with no
  // error text.
  SqlParam err = error ? SqlParam(std::string_view(*error)) : SqlParam(nullptr);
  return store.exec(
      "UPDATE custom_models SET data = json_set(json_set(data, '$.tested', "
      "json(?)), '$.lastError', ?) WHERE id = ?",
      {flag, err, id});
}

}  // namespace rz
