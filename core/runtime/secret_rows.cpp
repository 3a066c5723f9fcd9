// Stored secrets: sealed texts by name, in the `secrets` table.
#include "core/runtime/secret_rows.h"

#include "core/runtime/json_rows.h"
#include "core/runtime/kv.h"

namespace rz {

// A name without a row matches nothing, which SQL does not count as an error, so deleting the same
// name twice is no failure in itself.
Result<std::int64_t> delete_secret(LocalStore& store, std::string_view name) {
  return store.exec("DELETE FROM secrets WHERE k = ?", {name});
}

std::optional<std::string> secret_read(LocalStore& store, std::string_view name) {
  std::optional<std::string> sealed;
  // The callback runs only for a matching row, so `sealed` stays empty for an unknown name.
  auto ran = store.exec("SELECT enc FROM secrets WHERE k = ?", {name},
                        [&sealed](const SqlRow& row) -> Result<void> {
                          sealed = row.text(0);
                          return {};
                        });
  if (!ran) return std::nullopt;  // failures read as an absent secret
  return sealed;
}

Result<std::optional<std::string>> secret_read_checked(LocalStore& store, std::string_view name) {
  return query_one_text(store, "SELECT enc FROM secrets WHERE k = ?", name);
}

Result<void> secret_write(LocalStore& store, std::string_view name, std::string_view sealed_text) {
  // Replacing within one statement, instead of deleting and inserting, means a failed write leaves
  // the earlier sealed text in place. `excluded.enc` is the text this insert offered.
  auto ran = store.exec(
      "INSERT INTO secrets (k, enc) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET enc = excluded.enc",
      {name, sealed_text});
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

}  // namespace rz
