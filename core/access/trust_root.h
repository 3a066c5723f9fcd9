// Where this program looks for the maker's OAuth service, the root of
// trust for every signed access token (the site and cloud addresses and the
// rules for their overrides are core/account/addresses.h).
//
// Test setups may move it with environment variables, but only while
// ROZUZOVER_ALLOW_ENV is set as well. A moved root is a weakened root, so
// every override in effect is logged at start, and one that names a plain
// http address off this computer is refused outright: keys fetched over it
// could be swapped by anyone on the path.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/addresses.h"

namespace rz {

inline constexpr std::string_view kIssuerEnv = "ROZUZOVER_OAUTH_ISSUER";
inline constexpr std::string_view kJwksEnv = "ROZUZOVER_OAUTH_JWKS";

// Logs one warning per override in effect and per refused one, the site
// and cloud addresses included. Called once when the core starts.
void warn_trust_root_overrides();

// The OAuth issuer: the checked ROZUZOVER_OAUTH_ISSUER, else the site;
// trailing "/" removed.
std::string trusted_oauth_issuer();

// A test setting in milliseconds (a plain decimal number), honoured only
// while ROZUZOVER_ALLOW_ENV is set; none otherwise or when unreadable.
std::optional<std::chrono::milliseconds> allowed_env_millis(const char* name);

}  // namespace rz
