// Offline checks of the signed access tokens of outside MCP applications.
//
// A token must prove, from its text alone and the service's key list, that
// the OAuth service signed it with ES256, that the configured issuer issued
// it, that it is within its lifetime (60 seconds of clock skew allowed each
// way), that it was issued for this very loopback address, that it is bound
// to the space this address serves, and that it carries a product scope.
// Only "ES256" is accepted in the header: a token naming "none" or an HMAC
// algorithm never reaches the key, so the public key cannot be abused as a
// shared secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "core/access/jwks.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// The request address a token must name, as the MCP server received it.
struct TokenAddress {
  std::string path;      // the request path
  std::string base_url;  // "http://host:port" as the client reached it
  std::uint16_t port = 0;
  // The space the address serves: "personal" on the personal address, the
  // segment on a team address, none on the plain address.
  std::optional<std::string> space;
};

// A refusal towards the client; it always advertises the protected-resource
// document, so the client can find the sign-in service again.
struct TokenRefusal {
  std::uint16_t status = 401;
  std::string error;  // "invalid_token" or "insufficient_scope"
  std::string message;
};

struct TokenVerdict {
  enum class Kind { valid, no_matching_key, refused };
  Kind kind = Kind::refused;
  Json claims;           // valid: the payload object, untouched
  TokenRefusal refusal;  // refused
};

inline constexpr std::string_view kBadSignature = "The token's signature doesn't verify";

TokenVerdict verify_access_token(std::string_view token, const std::vector<Jwk>& keys,
                                 const TokenAddress& address, std::string_view issuer,
                                 std::int64_t now);

// Seconds since the Unix epoch, from the system clock.
std::int64_t unix_now();

// `aud` is "http://" + 127.0.0.1 or localhost + ":" + the server's port +
// exactly the request path.
bool audience_matches(const Json& aud, const TokenAddress& address);

// One of the white-space separated words is a product scope word.
bool has_product_scope(std::string_view scope);

// The check as an authorization makes it: the held keys first, and once
// more with a forced fetch when the token's key is not among them (the
// service may have rotated its keys). A key still unknown is a refusal.
Task<TokenVerdict> verify_token_with_keys(CorePtr core, JwksState& keys, std::string token,
                                          TokenAddress address);

}  // namespace rz
