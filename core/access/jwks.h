// The OAuth service's public signing keys, for checking the access tokens
// that outside MCP applications present.
//
// The key set is downloaded from the maker's site, cut down to the keys that
// can check ES256 signatures, kept in memory for five minutes and stored in
// the key-value table as the fallback for times the site cannot be reached.
// Fetching never fails towards its caller: the worst outcome is an empty
// list, in which no token's key is found, so every such token is refused.
// The network is asked at most once a minute whatever the callers ask, so a
// flood of tokens with unknown key ids cannot turn into a flood of requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

// Base64url with any trailing "=" removed first; strict otherwise.
std::optional<std::vector<std::uint8_t>> decode_b64url(std::string_view text);

// None when kid or kty is missing or a member holds something other than a
// string (null counts as absent for the optional members).
std::optional<Jwk> jwk_from_json(const Json& j);
// All seven members in declared order, absent ones as null.
Json jwk_to_json(const Jwk& key);

// The usable keys of a key-set document, in document order; unreadable and
// unusable elements are skipped.
std::vector<Jwk> usable_keys_of(const Json& document);

inline constexpr std::string_view kJwksStoreKey = "oauth_jwks";

inline constexpr std::chrono::seconds kJwksFreshFor{300};
inline constexpr std::chrono::seconds kJwksRetryAfter{60};

// Where the key set is downloaded from: the checked override, else the
// site's /.well-known/jwks.json.
std::string jwks_address();

// The usable keys: the fresh in-memory list, else a download, else the
// last list held (in memory, then in the store), else nothing.
Task<std::vector<Jwk>> fetch_jwks(CorePtr core, JwksState& state, bool force);

}  // namespace rz
