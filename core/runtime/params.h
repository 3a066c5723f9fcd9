// Reading a method's parameters by the fixed kinds of the dispatcher.
//
// When `params` is not a JSON object every key counts as absent. Keys are
// case-sensitive. A required text that is absent or not a string ends the
// call with bad_request "missing <key>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace rz {

// The value under `key`, or nullptr when params is no object or lacks it.
const Json* param_value(const Json& params, std::string_view key);

// Required text: a JSON string, empty accepted.
Result<std::string> param_str(const Json& params, std::string_view key);
// Required text as param_str, moved out of `params` (an empty string stays
// in its place): for a text as large as a statement, which a call then
// holds once rather than twice.
Result<std::string> param_take_str(Json& params, std::string_view key);
// Optional text: a non-empty JSON string, else none.
std::optional<std::string> param_opt_str(const Json& params, std::string_view key);
// Text if given: a JSON string, empty included, else none.
std::optional<std::string> param_text(const Json& params, std::string_view key);
// Switch: JSON true or false, else the default.
bool param_switch(const Json& params, std::string_view key, bool fallback);
std::optional<bool> param_opt_switch(const Json& params, std::string_view key);
// Count: a JSON number holding a non-negative integer up to 2^64-1.
std::optional<std::uint64_t> param_count(const Json& params, std::string_view key);
// Copy: the value, or null.
Json param_copy(const Json& params, std::string_view key);

}  // namespace rz
