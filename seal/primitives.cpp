// OpenSSL 3 and libsodium behind the wrappers of primitives.h: X25519,
// HMAC, HKDF and XChaCha20-Poly1305 through libsodium, SHA-256 and the
// constant-time comparison through OpenSSL. Every state that held key
// material is wiped when it goes away.
#include "seal/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "seal/sym.h"

namespace rz::seal {
namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "sealing primitive failed: %s\n", what);
  std::abort();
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

// HKDF (RFC 5869) and HMAC over libsodium's HMAC-SHA256: a keyed state on
// the stack, where OpenSSL's would fetch, allocate and parse parameters
// for every box and tag. An empty salt is HMAC's all-zero key, as the RFC
// asks for a salt not given.
SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                        std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > 255 * kSha256Bytes) fault("HKDF output length");
  ensure_sodium();
  SecretBytes prk(kSha256Bytes);
  {
    HmacSha256 extract(salt);
    const Digest d = extract.update(ikm).finish();
    std::copy(d.begin(), d.end(), prk.data());
  }
  SecretBytes out(length);
  Digest block{};
  std::size_t at = 0;
  for (std::uint8_t i = 1; at < length; ++i) {
    HmacSha256 expand(prk.span());
    if (i > 1) expand.update(block);
    expand.update(info);
    expand.update(std::span<const std::uint8_t>(&i, 1));
    block = expand.finish();
    const std::size_t n = std::min(block.size(), length - at);
    std::copy_n(block.begin(), n, out.data() + at);
    at += n;
  }
  sodium_memzero(block.data(), block.size());
  return out;
}

struct HmacSha256::Ctx {
  crypto_auth_hmacsha256_state state;
  bool finished = false;
  ~Ctx() { sodium_memzero(&state, sizeof state); }
};

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : ctx_(std::make_unique<Ctx>()) {
  ensure_sodium();
  if (crypto_auth_hmacsha256_init(&ctx_->state, nonnull(key), key.size()) != 0) fault("HMAC init");
}

HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

HmacSha256& HmacSha256::update(std::span<const std::uint8_t> bytes) {
  if (!ctx_ || ctx_->finished) fault("HMAC used after finish");
  if (!bytes.empty() &&
      crypto_auth_hmacsha256_update(&ctx_->state, bytes.data(), bytes.size()) != 0)
    fault("HMAC update");
  return *this;
}

Digest HmacSha256::finish() {
  if (!ctx_ || ctx_->finished) fault("HMAC finished twice");
  Digest out{};
  if (crypto_auth_hmacsha256_final(&ctx_->state, out.data()) != 0) fault("HMAC final");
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
