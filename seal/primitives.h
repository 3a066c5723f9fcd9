// Thin wrappers over the cryptographic primitives the sealed formats are
// built from: X25519 (RFC 7748), HKDF-SHA256 (RFC 5869), HMAC-SHA256,
// SHA-256 (OpenSSL 3) and XChaCha20-Poly1305 (libsodium), plus constant-time
// comparison and lower-case hex.
//
// Each primitive has exactly one wrapper here so that the formats above them
// read as the construction they are, and so that every secret the library
// hands back lands in a SecretBytes. Library contexts that held key material
// are freed through the library's own clearing free. A failure of a primitive
// over in-memory data that cannot fail by construction (a digest, a KDF with
// valid parameters) is a programming or environment fault and aborts; the
// only failure that input can cause, a low-order X25519 peer, is reported.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "seal/secret_bytes.h"

namespace rz::seal {

inline constexpr std::size_t kX25519KeyBytes = 32;
inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kXChaChaNonceBytes = 24;
inline constexpr std::size_t kXChaChaTagBytes = 16;

using PublicKey = std::array<std::uint8_t, kX25519KeyBytes>;
using Digest = std::array<std::uint8_t, kSha256Bytes>;

// ---- X25519 ----------------------------------------------------------------

// The public key (base-point multiple) of a 32-byte secret; the secret is
// clamped by the function as RFC 7748 prescribes, so any 32 bytes will do.
PublicKey x25519_public_key(std::span<const std::uint8_t, 32> secret);

// The X25519 shared secret of `secret` and `peer_public`. Absent when the
// result is all zeros (a low-order peer key: the contributory check of
// RFC 7748); the zeros are wiped before returning.
std::optional<SecretBytes> x25519_shared_secret(std::span<const std::uint8_t, 32> secret,
                                                std::span<const std::uint8_t, 32> peer_public);

// ---- HKDF-SHA256 -----------------------------------------------------------

// Extract then expand. An empty salt is the RFC's default (32 zero bytes,
// which HMAC treats exactly like an empty key). `length` at most 255 * 32.
SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                        std::span<const std::uint8_t> info, std::size_t length);

// ---- HMAC-SHA256 -----------------------------------------------------------

// An incremental HMAC-SHA256 keyed at construction. Move-only; the library
// wipes its copy of the key when the instance goes away.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  ~HmacSha256();

  HmacSha256& update(std::span<const std::uint8_t> bytes);
  // The 32-byte tag. An instance is finished once; updating or finishing it
  // again is a programming fault.
  Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// ---- SHA-256 ---------------------------------------------------------------

Digest sha256(std::span<const std::uint8_t> bytes);

// ---- XChaCha20-Poly1305 (IETF) ---------------------------------------------

// Writes ciphertext followed by the 16-byte tag to `out`, which must hold
// plaintext.size() + 16 bytes.
void xchacha_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                  std::uint8_t* out);

// Verifies the tag of `sealed` (ciphertext then tag, at least 16 bytes) and
// returns the plaintext; absent on any authentication failure. Nothing is
// decrypted before the tag has been checked. The plaintext is secret until
// the caller knows otherwise, so it comes in a buffer that wipes itself.
std::optional<SecretBytes> xchacha_open(std::span<const std::uint8_t, 32> key,
                                        std::span<const std::uint8_t, 24> nonce,
                                        std::span<const std::uint8_t> sealed,
                                        std::span<const std::uint8_t> aad);

// ---- small helpers ---------------------------------------------------------

// Constant-time equality: every byte is compared whatever the earlier bytes
// were. Different lengths are unequal (lengths are not secret).
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Big-endian unsigned 32-bit length, appended.
void append_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value);

}  // namespace rz::seal
