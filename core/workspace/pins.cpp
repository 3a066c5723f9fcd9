// The pins table.
#include "core/workspace/pins.h"

namespace rz {

// Reads, writes and removes one fingerprint for each pair of kind and target, with a single
// statement per call on the store passed in. The conflict clause in `save_pin` relies on that pair
// being unique in the table.
std::optional<std::string> load_pin(LocalStore& store, std::string_view kind,
                                    std::string_view target) {
  std::optional<std::string> fp;
  auto r = store.exec("SELECT fp FROM pins WHERE kind = ? AND target = ?", {kind, target},
                      [&fp](const SqlRow& row) -> Result<void> {
                        if (!fp) fp = row.text(0);
                        return {};
                      });
  if (!r) return std::nullopt;
  return fp;
}

// A second save for the same pair overwrites the old fingerprint, so a caller that must notice a
// change has to call `load_pin` first.
Result<void> save_pin(LocalStore& store, std::string_view kind, std::string_view target,
                      std::string_view fingerprint) {
  auto r = store.exec(
      "INSERT INTO pins (kind, target, fp) VALUES (?, ?, ?) ON CONFLICT(kind, target) DO UPDATE "
      "SET fp = excluded.fp",
      {kind, target, fingerprint});
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<void> delete_pin(LocalStore& store, std::string_view kind, std::string_view target) {
  auto r = store.exec("DELETE FROM pins WHERE kind = ? AND target = ?", {kind, target});
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace rz
