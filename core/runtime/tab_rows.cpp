// The editor tabs row of a workspace (or of a tablet screen in it).
#include "core/runtime/tab_rows.h"

#include "core/runtime/kv.h"

namespace rz {

// Keeps editor tabs as one row per key: loading and saving match a single key exactly, while the
// workspace-wide read, delete and move share one condition and so cover the same rows.
Result<std::optional<std::string>> load_tabs(LocalStore& store, std::string_view key) {
  std::optional<std::string> data;
  auto ran = store.exec("SELECT data FROM tabs WHERE ws = ?", {key},
                        [&data](const SqlRow& row) -> Result<void> {
                          data = row.text(0);
                          // Without this error, a row whose data is not text would look like a
                          // missing row.
                          if (!data) return fail(store_error("tabs data is not text"));
                          return {};
                        });
  if (!ran) return fail(std::move(ran.error()));
  return data;
}

Result<std::int64_t> save_tabs(LocalStore& store, std::string_view key, std::string_view data) {
  // The conflict clause relies on `ws` being unique; saving a key again replaces its data.
  return store.exec(
      "INSERT INTO tabs (ws, data) VALUES (?, ?) ON CONFLICT(ws) DO UPDATE SET data = "
      "excluded.data",
      {key, data});
}

namespace {

// The workspace's own row and its screens' rows.
constexpr std::string_view kWorkspaceRows =
    "ws = ?1 OR substr(ws, 1, length(?1) + 8) = ?1 || '#screen:'";

}  // namespace

Result<std::vector<std::string>> workspace_tab_texts(LocalStore& store, std::string_view ws) {
  std::vector<std::string> texts;
  auto ran = store.exec("SELECT data FROM tabs WHERE " + std::string(kWorkspaceRows), {ws},
                        [&texts](const SqlRow& row) -> Result<void> {
                          // Unlike in load_tabs, a row without text is skipped, not an error.
                          if (auto t = row.text(0)) texts.push_back(std::move(*t));
                          return {};
                        });
  if (!ran) return fail(std::move(ran.error()));
  return texts;
}

Result<std::int64_t> delete_workspace_tabs(LocalStore& store, std::string_view ws) {
  // Comparing with substr keeps `%` and `_` in an id literal; "w1" matches "w1#screen:s2" but not
  // "w10".
  return store.exec("DELETE FROM tabs WHERE " + std::string(kWorkspaceRows), {ws});
}

Result<void> move_workspace_tabs(LocalStore::Tx& tx, std::string_view from, std::string_view to) {
  // Only the prefix changes: from "w1" to "w9", "w1#screen:s2" becomes "w9#screen:s2". A target
  // key already taken fails the update.
  auto r = tx.exec(
      "UPDATE tabs SET ws = ?2 || substr(ws, length(?1) + 1) WHERE " + std::string(kWorkspaceRows),
      {from, to});
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace rz
