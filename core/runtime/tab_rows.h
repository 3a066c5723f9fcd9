// The editor tabs row of a workspace (or of a tablet screen in it).
//
// Each accessor runs exactly one statement, so nothing is ever half written.
// Store failures answer `internal` "local store: ..." unless noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/store.h"

namespace rz {

// The tabs row's data text unchanged; absent when there is no row. A store
// failure is an error, not absence.
Result<std::optional<std::string>> load_tabs(LocalStore& store, std::string_view key);
Result<std::int64_t> save_tabs(LocalStore& store, std::string_view key, std::string_view data);

// The rows of a workspace are keyed by its id, and those of a tablet screen
// in it by the id, "#screen:" and the screen's id.

// The data texts of the workspace's rows and of its screens' rows.
Result<std::vector<std::string>> workspace_tab_texts(LocalStore& store, std::string_view ws);
Result<std::int64_t> delete_workspace_tabs(LocalStore& store, std::string_view ws);
// Within a transaction: the rows of `from` and of its screens are keyed by
// `to` from now on.
Result<void> move_workspace_tabs(LocalStore::Tx& tx, std::string_view from, std::string_view to);

}  // namespace rz
