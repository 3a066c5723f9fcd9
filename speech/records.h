// The strict reading of the speech module's JSON records (manifests, the
// verification cache, the download's progress and state): every field is
// required unless said otherwise, keys come in any order, unknown keys are
// skipped, a key given twice is refused, numbers are non-negative integers
// that fit 64 bits, and only whitespace may follow the value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rz::speech {

// Parses the text; refuses a key repeated inside any object with
// "duplicate field" and its name.
std::expected<Json, std::string> parse_record_text(std::string_view text);

// Field readers over an object; each answers the value or the fault text
// ("missing field set", "field size: expected a non-negative integer").
std::expected<const Json*, std::string> record_field(const Json& object, std::string_view key);
std::expected<std::string, std::string> record_text(const Json& object, std::string_view key);
std::expected<std::uint64_t, std::string> record_u64(const Json& object, std::string_view key);
std::expected<std::vector<std::string>, std::string> record_texts(const Json& object,
                                                                  std::string_view key);
// A JSON number that is a non-negative integer within 64 bits.
std::optional<std::uint64_t> as_u64(const Json& value);

}  // namespace rz::speech
