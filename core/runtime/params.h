// Reading a method's parameters by the fixed kinds of the dispatcher, and
// checking them against the method's declaration before its handler runs.
//
// When `params` is not a JSON object every key counts as absent. Keys are
// case-sensitive. A required text that is absent or not a string ends the
// call with bad_request "missing <key>".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/method_table.h"

namespace rz {

// Checks `params` against the method's declared fields and members: a
// member of the parameters that no declaration names (unless the method
// ignores such members), a required value that is absent, a value of the
// wrong form that its field refuses, a text over its length, a number out
// of its range, a text that is not one of the allowed values, or a member
// no declaration names in an object whose members are declared (unless
// the object takes others). The first fault is a bad_request naming the
// member by its path ("conn.port: expected a whole number from 1 to
// 65535", "conn.TLS: not a known member"); nothing has run yet, so nothing
// has changed.
Result<void> check_params(const MethodEntry& entry, const Json& params);
// The same over the fields an arm reads and the members its handler reads,
// without the check of the parameters' own members.
Result<void> check_fields(std::span<const Field> fields, std::span<const Field> members,
                          const Json& params);
// Whether a value out of the field's range or allowed values, or of
// another type, reads as absent (Odd::absent) for this value.
bool reads_as_absent(const Field& field, const Json& value);
// The number of characters (UTF-8 code points) of a text.
std::size_t text_length(std::string_view text);

// The value under `key`, or nullptr when params is no object or lacks it.
const Json* param_value(const Json& params, std::string_view key);

// Required text: a JSON string, empty accepted; absent or null is
// "missing <key>", another form "<key>: expected a text".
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
