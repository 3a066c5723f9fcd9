// The audit outbox: audit records of team workspaces waiting to be sent.
#include "core/runtime/audit_outbox.h"

#include "core/runtime/kv.h"

namespace rz {

namespace {

// Keeps audit records as JSON text in a local table and hands them out in the order they were
// inserted. Reading a batch removes nothing, so a record turns up again in later batches until it
// is deleted by its id.
constexpr std::string_view kPush = "INSERT INTO audit_outbox (id, ws, data) VALUES (?, ?, ?)";

// One body serves the store and an open transaction, since both take the same `exec` call.
template <typename On>
Result<std::int64_t> push_on(On& on, std::string_view id, std::string_view ws, const Json& record) {
  auto text = json_text_for_store(record);
  // A record that cannot be turned into text fails here, before any row is written.
  if (!text) return fail(std::move(text.error()));
  return on.exec(kPush, {id, ws, std::string_view(*text)});
}

}  // namespace

Result<std::int64_t> audit_outbox_push(LocalStore& store, std::string_view id, std::string_view ws,
                                       const Json& record) {
  return push_on(store, id, ws, record);
}

Result<std::int64_t> audit_outbox_push(LocalStore::Tx& tx, std::string_view id, std::string_view ws,
                                       const Json& record) {
  return push_on(tx, id, ws, record);
}

Result<std::vector<AuditOutboxRow>> audit_outbox_batch(LocalStore& store,
                                                       const std::set<std::string>& resting,
                                                       std::size_t limit) {
  Json skip = Json::array();
  for (const auto& ws : resting) skip.push_back(ws);
  // The whole set is bound as one JSON array, so the query text is the same for any number of
  // workspaces: {"a", "b"} binds ["a","b"], and an empty set binds [], which leaves nothing out.
  const std::string skip_text = to_text(skip);
  std::vector<AuditOutboxRow> rows;
  auto read = store.exec(
      "SELECT id, ws, data FROM audit_outbox WHERE ws NOT IN (SELECT value FROM json_each(?)) "
      "ORDER BY rowid LIMIT ?",
      {std::string_view(skip_text), static_cast<std::int64_t>(limit)},
      [&rows](const SqlRow& row) -> Result<void> {
        AuditOutboxRow r{row.text(0).value_or(""), row.text(1).value_or(""), Json(nullptr)};
        // A damaged row is still returned with its id, so the caller can delete it.
        if (auto data = row.text(2)) r.record = parse_json(*data).value_or(Json(nullptr));
        rows.push_back(std::move(r));
        return {};
      });
  if (!read) return fail(std::move(read.error()));
  return rows;
}

Result<std::int64_t> audit_outbox_delete(LocalStore& store, std::string_view id) {
  return store.exec("DELETE FROM audit_outbox WHERE id = ?", {id});
}

}  // namespace rz
