// Stored secrets: sealed texts by name, in the `secrets` table.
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

Result<std::int64_t> delete_secret(LocalStore& store, std::string_view name);

// The sealed text stored under the name; absent when there is none and on
// any store failure.
std::optional<std::string> secret_read(LocalStore& store, std::string_view name);
// The same, with a store failure as its error (and a row whose value is not
// text as one); none only when there is no row.
Result<std::optional<std::string>> secret_read_checked(LocalStore& store, std::string_view name);
// Inserts the secret or replaces its sealed text.
Result<void> secret_write(LocalStore& store, std::string_view name, std::string_view sealed_text);

}  // namespace rz
