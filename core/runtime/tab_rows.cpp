// The editor tabs row of a workspace (or of a tablet screen in it).
#include "core/runtime/tab_rows.h"

#include "core/runtime/kv.h"

namespace rz {

Result<std::optional<std::string>> load_tabs(LocalStore& store, std::string_view key) {
  std::optional<std::string> data;
  auto ran = store.exec("SELECT data FROM tabs WHERE ws = ?", {key},
                        [&data](const SqlRow& row) -> Result<void> {
                          data = row.text(0);
                          if (!data) return fail(store_error("tabs data is not text"));
                          return {};
                        });
  if (!ran) return fail(std::move(ran.error()));
  return data;
}

Result<std::int64_t> save_tabs(LocalStore& store, std::string_view key, std::string_view data) {
  return store.exec(
      "INSERT INTO tabs (ws, data) VALUES (?, ?) ON CONFLICT(ws) DO UPDATE SET data = "
      "excluded.data",
      {key, data});
}

}  // namespace rz
