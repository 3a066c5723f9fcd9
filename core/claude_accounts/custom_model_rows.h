// The custom_models table: the models a person added by hand (an endpoint,
// its model name and how it was last tested), one JSON record per id. The
// agent's model handlers and the agent choice read and write it through
// these.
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

// Every record, oldest first; none when the store fails. Rows whose data is
// not JSON are left out.
std::vector<Json> custom_model_rows(LocalStore& store);
// Inserts the record or replaces the one stored under the id.
Result<std::int64_t> save_custom_model(LocalStore& store, std::string_view id, const Json& record);
Result<std::int64_t> delete_custom_model(LocalStore& store, std::string_view id);
// Records the outcome of a test of the model: `tested`, and the error text
// (none clears it).
Result<std::int64_t> save_custom_model_test(LocalStore& store, std::string_view id, bool ok,
                                            const std::optional<std::string>& error);

}  // namespace rz
