// The editor tabs row of a workspace (or of a tablet screen in it).
//
// Each accessor runs exactly one statement, so nothing is ever half written.
// Store failures answer `internal` "local store: ..." unless noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/store.h"

namespace rz {

// The tabs row's data text unchanged; absent when there is no row. A store
// failure is an error, not absence.
Result<std::optional<std::string>> load_tabs(LocalStore& store, std::string_view key);
Result<std::int64_t> save_tabs(LocalStore& store, std::string_view key, std::string_view data);

}  // namespace rz
