// Signed decisions: a screen authorises an action with a token it signs
// with its own signing key. The token is the prefix, the base64url JSON of
// a decision, a full stop and the base64url ES256 signature (r then s)
// over everything before that full stop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rz::remote {

inline constexpr std::string_view kDecisionPrefix = "rzd1.";
inline constexpr std::size_t kMaxDecisionToken = 16384;
inline constexpr std::int64_t kDecisionSkewMs = 60000;
// Each screen keeps at most this many unexpired decisions in the replay
// list. One more from it is refused ("replay_list_full") rather than taken
// by dropping a live entry, which would let that decision count again. A
// decision lives at most ten minutes, so only a screen that decides more
// than a thousand times in ten minutes meets its bound, and it leaves the
// other screens theirs.
inline constexpr std::size_t kMaxLiveDecisionsPerScreen = 1000;

struct Decision {
  std::uint64_t v = 1;
  std::string product, host, screen, kind, id, decision;
  std::int64_t issued_at = 0, expires_at = 0;
  std::string nonce;
  Json extra;
};

enum class DecisionError : std::uint8_t {
  malformed,
  bad_signature,
  wrong_product,
  wrong_host,
  wrong_screen,
  wrong_kind,
  wrong_id,
  ttl_too_long,
  not_yet_valid,
  expired,
  replayed,
  no_signing_key,
  unknown_screen,
  replay_list_full,
};
std::string_view decision_error_code(DecisionError e);

struct DecisionExpectations {
  std::string product, host, screen;
  std::optional<std::string> kind, id;
  std::int64_t now = 0;
  std::int64_t max_ttl = 600000;
  std::int64_t skew = kDecisionSkewMs;
};

// Checks a token against a screen's signing key (65-byte point) and what
// the caller expects; takes no lock and keeps nothing.
std::expected<Decision, DecisionError> verify_decision_token(std::string_view token,
                                                             std::span<const std::uint8_t> key,
                                                             const DecisionExpectations& want);

// The JSON of a decision, members in their order; for screens and tests.
Json decision_json(const Decision& d);

}  // namespace rz::remote
