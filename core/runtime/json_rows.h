// A generic reader of rows whose first column is JSON text, and the
// filter of id lists against the ids that exist.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/store.h"

namespace rz {

// Runs a query whose first column is JSON text and answers the parsed values
// in row order; rows whose column is NULL, not text or not JSON are left out.
Result<std::vector<Json>> query_json_rows(LocalStore& store, std::string_view sql,
                                          std::initializer_list<SqlParam> params = {});
Result<std::vector<Json>> query_json_rows(LocalStore& store, std::string_view sql,
                                          std::span<const SqlParam> params);

// The first column of the query's first row as text; none when there is no
// row. A store failure is the error, and so is a row whose value is not
// text: it exists but cannot be read.
Result<std::optional<std::string>> query_one_text(LocalStore& store, std::string_view sql,
                                                  std::string_view key);
Result<std::optional<std::string>> query_one_text(LocalStore::Tx& tx, std::string_view sql,
                                                  std::string_view key);

// The string elements of `array` that equal one of `known`, in array order.
std::vector<std::string> keep_known_ids(const Json& array, const std::vector<std::string>& known);

}  // namespace rz
