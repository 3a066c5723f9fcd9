// Access tokens as the maker's OAuth service signs them (compact JWS,
// ES256), minted in tests with a P-256 key of their own.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_handle.h"
#include "base/json.h"
#include "base/text.h"

namespace rz::testing {

inline std::string b64url(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       Base64Alphabet::UrlSafe, Base64Padding::None);
}

// A P-256 key pair and its JSON Web Key.
struct SigningKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string kid;
  std::vector<std::uint8_t> point;  // 04 || X || Y

  explicit SigningKey(std::string id) : kid(std::move(id)) {
    key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    point.resize(65);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), 65, &n);
  }
  Json jwk() const {
    std::string p(point.begin(), point.end());
    return Json{{"kid", kid},
                {"kty", "EC"},
                {"crv", "P-256"},
                {"x", b64url(p.substr(1, 32))},
                {"y", b64url(p.substr(33, 32))},
                {"alg", "ES256"},
                {"use", "sig"}};
  }
  // R || S of the signed text.
  std::string sign(std::string_view text) const {
    CHandle<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get());
    size_t len = 0;
    EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    std::vector<unsigned char> der(len);
    EVP_DigestSign(md.get(), der.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    unsigned char rs[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
    ECDSA_SIG_free(sig);
    return std::string(reinterpret_cast<char*>(rs), 64);
  }
};

// header.payload.signature; the header names ES256 and the key's kid
// unless one is given.
inline std::string mint(const SigningKey& key, const Json& claims, Json header = nullptr) {
  if (header.is_null()) header = Json{{"alg", "ES256"}, {"kid", key.kid}, {"typ", "JWT"}};
  std::string signed_text = b64url(to_text(header)) + "." + b64url(to_text(claims));
  return signed_text + "." + b64url(key.sign(signed_text));
}

}  // namespace rz::testing
