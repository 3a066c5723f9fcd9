// OpenSSL 3 and libsodium behind the wrappers of primitives.h.
//
// Algorithm objects (the HKDF and HMAC implementations) are fetched once per
// process; fetching is thread-safe and the fetched objects are immutable, so
// every call may share them. Per-call contexts live in unique_ptrs with the
// library's free function, which clears any key material they held.
#include "seal/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "base/c_handle.h"
#include "seal/sym.h"

namespace rz::seal {
namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "sealing primitive failed: %s\n", what);
  std::abort();
}

using KdfCtx = CHandle<EVP_KDF_CTX, EVP_KDF_CTX_free>;

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* const kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (!k) fault("HKDF unavailable");
    return k;
  }();
  return kdf;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (!m) fault("HMAC unavailable");
    return m;
  }();
  return mac;
}

// OpenSSL's parameter API takes non-const pointers for buffers it only reads.
void* param_bytes(std::span<const std::uint8_t> bytes) {
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

const std::uint8_t* nonnull(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t empty = 0;
  return bytes.data() ? bytes.data() : &empty;
}

}  // namespace

// X25519 through libsodium: one scalar multiplication per call, where
// making an OpenSSL private key computes its public key as well.
PublicKey x25519_public_key(std::span<const std::uint8_t, 32> secret) {
  ensure_sodium();
  PublicKey out{};
  if (crypto_scalarmult_base(out.data(), secret.data()) != 0) fault("X25519 public key");
  return out;
}

std::optional<SecretBytes> x25519_shared_secret(std::span<const std::uint8_t, 32> secret,
                                                std::span<const std::uint8_t, 32> peer_public) {
  ensure_sodium();
  SecretBytes shared(kX25519KeyBytes);
  // libsodium refuses an all-zero result (a low-order peer) itself; the
  // check below says the same.
  if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0)
    return std::nullopt;  // `shared` wipes itself
  static const std::uint8_t zeros[kX25519KeyBytes] = {};
  if (CRYPTO_memcmp(shared.data(), zeros, sizeof zeros) == 0) return std::nullopt;
  return shared;
}

SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                        std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > 255 * kSha256Bytes) fault("HKDF output length");
  KdfCtx ctx(EVP_KDF_CTX_new(hkdf_algorithm()));
  if (!ctx) fault("HKDF context");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(ikm), ikm.size());
  if (!salt.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size());
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fault("HKDF derive");
  return out;
}

struct HmacSha256::Ctx {
  EVP_MAC_CTX* mac = nullptr;
  bool finished = false;
  ~Ctx() { EVP_MAC_CTX_free(mac); }
};

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : ctx_(std::make_unique<Ctx>()) {
  ctx_->mac = EVP_MAC_CTX_new(hmac_algorithm());
  if (!ctx_->mac) fault("HMAC context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx_->mac, nonnull(key), key.size(), params) != 1) fault("HMAC init");
}

HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

HmacSha256& HmacSha256::update(std::span<const std::uint8_t> bytes) {
  if (!ctx_ || ctx_->finished) fault("HMAC used after finish");
  if (!bytes.empty() && EVP_MAC_update(ctx_->mac, bytes.data(), bytes.size()) != 1)
    fault("HMAC update");
  return *this;
}

Digest HmacSha256::finish() {
  if (!ctx_ || ctx_->finished) fault("HMAC finished twice");
  Digest out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx_->mac, out.data(), &len, out.size()) != 1 || len != out.size())
    fault("HMAC final");
  ctx_->finished = true;
  return out;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(nonnull(bytes), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    fault("SHA-256");
  return out;
}

void xchacha_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                  std::uint8_t* out) {
  static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kXChaChaNonceBytes);
  static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kXChaChaTagBytes);
  ensure_sodium();
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out, &written, nonnull(plaintext), plaintext.size(), nonnull(aad), aad.size(), nullptr,
      nonce.data(), key.data());
  if (rc != 0 || written != plaintext.size() + kXChaChaTagBytes) fault("XChaCha20-Poly1305 seal");
}

std::optional<SecretBytes> xchacha_open(std::span<const std::uint8_t, 32> key,
                                        std::span<const std::uint8_t, 24> nonce,
                                        std::span<const std::uint8_t> sealed,
                                        std::span<const std::uint8_t> aad) {
  if (sealed.size() < kXChaChaTagBytes) return std::nullopt;
  ensure_sodium();
  SecretBytes plain(sealed.size() - kXChaChaTagBytes);
  std::uint8_t scratch = 0;
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain.empty() ? &scratch : plain.data(), &written, nullptr, sealed.data(), sealed.size(),
      nonnull(aad), aad.size(), nonce.data(), key.data());
  if (rc != 0 || written != plain.size()) return std::nullopt;
  return plain;
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void append_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace rz::seal
