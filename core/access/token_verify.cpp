// ES256 compact-JWS checks over OpenSSL.
#include "core/access/token_verify.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <memory>

#include "base/c_handle.h"
#include "core/access/trust_root.h"

namespace rz {
namespace {

// Decides whether a bearer token may be used at one local address. The token is split, its
// signature is checked against a known key, and only then are its claims read: issuer, times,
// audience, space and scope, in that order. The first failed check gives the refusal. A key id
// that isn't in the list is a verdict of its own, which lets the coroutine at the end fetch the
// keys once more before it refuses.
TokenVerdict refuse(std::string message, std::uint16_t status = 401,
                    std::string error = "invalid_token") {
  TokenVerdict v;
  v.kind = TokenVerdict::Kind::refused;
  v.refusal = TokenRefusal{status, std::move(error), std::move(message)};
  return v;
}

std::optional<Json> decode_json_part(std::string_view part) {
  auto bytes = decode_b64url(part);
  if (!bytes) return std::nullopt;
  return parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Integers only: no fraction, no exponent, within signed 64 bits.
std::optional<std::int64_t> integer_claim(const Json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end()) return std::nullopt;
  // The JSON library reports unsigned numbers as integers too, so this branch takes just the
  // signed ones. Unsigned values go on to the range check below, as a cast of one above the signed
  // maximum would turn negative.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// `present` tells a missing or non-text member from an empty text, since both come back as an
// empty string.
std::string string_member(const Json& j, const char* key, bool& present) {
  const std::string* text = text_member_ptr(j, key);
  present = text != nullptr;
  return text ? *text : std::string();
}

// R || S over SHA-256 of the signed text with the uncompressed P-256 point.
bool es256_verifies(const std::vector<std::uint8_t>& point, std::string_view signed_text,
                    const std::vector<std::uint8_t>& rs) {
  CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> kctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!kctx || EVP_PKEY_fromdata_init(kctx.get()) <= 0) return false;
  char group[] = "prime256v1";
  // The parameters point into `group` and `point` without copying them, so both must live until
  // EVP_PKEY_fromdata has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0) return false;
  CHandle<EVP_PKEY, EVP_PKEY_free> key(raw);

  // A JWS carries R and S as two bare 32-byte numbers, while EVP_DigestVerify expects a DER
  // signature, so the pair is re-encoded here. The caller must have checked that `rs` holds 64
  // bytes.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!sig) return false;
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  // On success the signature object owns both numbers, and freeing it frees them. On failure they
  // still belong to this function; BN_free accepts null.
  if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a match: 0 is a mismatch and a negative result an error, so testing for non-zero
  // would accept errors.
  return EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len),
                          reinterpret_cast<const unsigned char*>(signed_text.data()),
                          signed_text.size()) == 1;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Decimal digits with leading zeros and one leading "+"; within 16 bits.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so a long run of digits can't overflow: the value never passes
    // 655359 before it is refused. "+0080" reads as 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Length of the white-space character at the start of `s`, 0 when none.
std::size_t space_length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  std::uint32_t cp = 0;
  // Rebuilds the code point from a three-byte UTF-8 sequence: E3 80 80 gives 0x3000, the
  // ideographic space.
  if ((c & 0xF0) == 0xE0) cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  bool ws = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
            cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return ws ? 3 : 0;
}

std::string fmt_signer_message(std::string_view got) {
  return "Only " + std::string(kMakerDomain) + " signs tokens, with ES256 (got " +
         std::string(got) + ")";
}

}  // namespace

// Whole seconds since the epoch, the unit of the "exp" and "iat" claims.
std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool audience_matches(const Json& aud, const TokenAddress& address) {
  if (!aud.is_string()) return false;
  std::string_view text = aud.get_ref<const std::string&>();
  if (!text.starts_with("http://")) return false;
  text.remove_prefix(7);
  std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos) return false;
  if (authority.find('@') != std::string_view::npos) return false;
  std::size_t colon = authority.rfind(':');
  // The port must be written out; an audience without one is refused rather than given a default.
  if (colon == std::string_view::npos) return false;
  std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  auto port = port_number(authority.substr(colon + 1));
  if (!port || *port != address.port) return false;
  // The path is compared exactly, its leading slash included, so one extra trailing slash is a
  // mismatch.
  return path == address.path;
}

bool has_product_scope(std::string_view scope) {
  std::size_t i = 0;
  while (i < scope.size()) {
    std::size_t start = i;
    while (i < scope.size() && space_length(scope.substr(i)) == 0) ++i;
    std::string_view word = scope.substr(start, i - start);
    // Whole words are compared, so "rozuzover:reader" doesn't count as a read scope.
    if (word == "rozuzover:read" || word == "rozuzover:write") return true;
    // Steps over the separator by its full byte length, which is at least 1 here, so the loop
    // always moves on.
    if (i < scope.size()) i += space_length(scope.substr(i));
  }
  return false;
}

TokenVerdict verify_access_token(std::string_view token, const std::vector<Jwk>& keys,
                                 const TokenAddress& address, std::string_view issuer,
                                 std::int64_t now) {
  const std::string bad(kBadSignature);
  std::size_t d1 = token.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required; a token with fewer or more parts is refused.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return refuse(bad);
  }
  std::string_view header_part = token.substr(0, d1);
  std::string_view payload_part = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view sig_part = token.substr(d2 + 1);
  if (header_part.empty() || payload_part.empty() || sig_part.empty()) return refuse(bad);

  auto header = decode_json_part(header_part);
  if (!header) return refuse(bad);
  bool present = false;
  std::string alg = string_member(*header, "alg", present);
  // The algorithm is fixed here and never chosen by the token's header. A missing "alg" reads as
  // empty and is refused too.
  if (alg != "ES256") {
    return refuse(fmt_signer_message(alg));
  }
  std::string kid = string_member(*header, "kid", present);
  if (!present) return refuse(bad);

  const Jwk* key = nullptr;
  for (const Jwk& k : keys) {
    // Keys that aren't usable are passed over even when their id matches; the first usable match
    // is taken.
    if (k.usable() && k.kid == kid) {
      key = &k;
      break;
    }
  }
  if (!key) return TokenVerdict{TokenVerdict::Kind::no_matching_key, {}, {}};
  auto point = key->public_key();
  if (!point) return refuse(bad);
  auto sig = decode_b64url(sig_part);
  if (!sig || sig->size() != 64) return refuse(bad);
  // The signature covers the first two parts as received, still encoded and with the dot between
  // them, so they must not be decoded and rebuilt.
  if (!es256_verifies(*point, token.substr(0, d2), *sig)) return refuse(bad);

  auto claims = decode_json_part(payload_part);
  if (!claims) return refuse(bad);
  // A signed payload that isn't an object becomes an empty one, so the lookups below work and it
  // fails at the issuer check.
  if (!claims->is_object()) *claims = Json::object();

  std::string iss = string_member(*claims, "iss", present);
  if (!present || trim_slashes(iss) != trim_slashes(issuer)) {
    return refuse("The token wasn't issued by " + std::string(kMakerDomain));
  }
  auto exp = integer_claim(*claims, "exp");
  if (!exp) return refuse("The token has no expiry");
  // Skew on the side of `now`, so that extreme claims cannot overflow.
  if (*exp < now - 60) return refuse("The token has expired");
  // "iat" is optional, and one that isn't an integer is ignored. With now at 1000, 1060 passes and
  // 1061 is refused.
  if (auto iat = integer_claim(*claims, "iat"); iat && *iat > now + 60) {
    return refuse("The token was issued in the future");
  }
  auto aud = claims->find("aud");
  if (aud == claims->end() || !audience_matches(*aud, address)) {
    return refuse("The token is for another address, not " + address.base_url + address.path);
  }
  std::string team = string_member(*claims, "team", present);
  // An address without a space refuses every token, as there is nothing to match the team against.
  if (!present || team.empty() || !address.space || team != *address.space) {
    return refuse("The token is bound to another space than this address");
  }
  std::string scope = string_member(*claims, "scope", present);
  // A missing scope reads as empty and is refused. This is the one refusal with status 403, since
  // the token itself passed the other checks.
  if (!has_product_scope(scope)) {
    return refuse("The token doesn't carry a Rozuzover scope", 403, "insufficient_scope");
  }
  return TokenVerdict{TokenVerdict::Kind::valid, std::move(*claims), {}};
}

// The token and address are taken by value, so they live across the suspensions. `keys` is a
// reference and must outlive the task.
Task<TokenVerdict> verify_token_with_keys(CorePtr core, JwksState& keys, std::string token,
                                          TokenAddress address) {
  const std::string issuer = trusted_oauth_issuer();
  auto list = co_await fetch_jwks(core, keys, false);
  TokenVerdict v = verify_access_token(token, list, address, issuer, unix_now());
  if (v.kind != TokenVerdict::Kind::no_matching_key) co_return v;
  // Reached only when no usable key had the token's key id. The keys are asked for once more, this
  // time with the flag set, and a second miss is final.
  list = co_await fetch_jwks(core, keys, true);
  v = verify_access_token(token, list, address, issuer, unix_now());
  if (v.kind != TokenVerdict::Kind::no_matching_key) co_return v;
  co_return refuse("The token's signing key isn't one of " + std::string(kMakerDomain) + "'s keys");
}

}  // namespace rz
