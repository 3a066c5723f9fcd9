// When a personal access token stops working.
//
// Expiry times are compared as times, never as text: "2030-01-01T00:00:00Z"
// and "2030-01-01T09:00:00+09:00" are the same instant, and a text in
// another form (no fraction, a numeric offset) must not sort its way past
// the clock. A token whose expiry cannot be read has expired: a damaged
// record must not give a token that never ends.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace rz {

// RFC 3339: date "T" time, optional fraction (any digits), "Z" or ±HH:MM.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// The "expiresAt" of a token's data has passed. A missing or non-text
// "expiresAt" never expires.
bool token_expired(const Json& token_data, std::chrono::system_clock::time_point now);

}  // namespace rz
