// Where this program looks for the maker's site and its OAuth service, the
// roots of trust for every signed access token.
//
// Test setups may move them with environment variables, but only while
// ROZUZOVER_ALLOW_ENV is set as well. A moved root is a weakened root, so
// every override in effect is logged at start, and one that names a plain
// http address off this computer is refused outright: keys fetched over it
// could be swapped by anyone on the path.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rz {

inline constexpr std::string_view kSiteEnv = "ROZUZOVER_SITE";
inline constexpr std::string_view kIssuerEnv = "ROZUZOVER_OAUTH_ISSUER";
inline constexpr std::string_view kJwksEnv = "ROZUZOVER_OAUTH_JWKS";

// True for https addresses, and for http ones whose host is 127.0.0.1,
// localhost or [::1].
bool trust_root_address_allowed(std::string_view url);

// The value of one of the variables above when it is set and not empty,
// ROZUZOVER_ALLOW_ENV is set, and the address is allowed; none otherwise.
std::optional<std::string> trust_root_override(std::string_view var);

// Logs one warning per override in effect and per refused one. Called once
// when the core starts.
void warn_trust_root_overrides();

// The maker's site: the checked ROZUZOVER_SITE, else the built-in address.
std::string site_base_url();

// The OAuth issuer: the checked ROZUZOVER_OAUTH_ISSUER, else the site;
// trailing "/" removed.
std::string trusted_oauth_issuer();

// A test setting in milliseconds (a plain decimal number), honoured only
// while ROZUZOVER_ALLOW_ENV is set; none otherwise or when unreadable.
std::optional<std::chrono::milliseconds> allowed_env_millis(const char* name);

// The maker's domain, named in messages about who signs tokens.
inline constexpr std::string_view kMakerDomain = "rivazeru.com";

}  // namespace rz
