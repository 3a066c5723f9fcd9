// Where this program finds the maker's site and cloud service.
//
// Test setups may move them with environment variables, but only while
// ROZUZOVER_ALLOW_ENV is set as well. A moved address is a weakened one:
// every override in effect is logged at start (core/access/trust_root.h
// warns about them all), and one that names a plain http address off this
// computer is refused outright, since tokens sent over it could be read
// and answers swapped by anyone on the path. The addresses are read afresh
// at every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rz {

inline constexpr std::string_view kSiteEnv = "ROZUZOVER_SITE";
inline constexpr std::string_view kCloudEnv = "ROZUZOVER_CLOUD";

// True for https addresses, and for http ones whose host is 127.0.0.1,
// localhost or [::1].
bool trust_root_address_allowed(std::string_view url);

// Whether ROZUZOVER_ALLOW_ENV is set (to anything, the empty text included).
bool env_overrides_allowed();

// The value of an address variable when it is set and not empty,
// ROZUZOVER_ALLOW_ENV is set, and the address is allowed; none otherwise.
std::optional<std::string> trust_root_override(std::string_view var);

// The maker's site: the checked ROZUZOVER_SITE, else the built-in https
// origin (no trailing "/"; an override is taken exactly as written).
std::string site_base_url();
// The maker's cloud service: the checked ROZUZOVER_CLOUD, else the built-in
// https origin.
std::string cloud_base_url();

// The maker's domain, named in messages about the maker's services.
inline constexpr std::string_view kMakerDomain = "rivazeru.com";

}  // namespace rz
