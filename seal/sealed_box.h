// The sealed box: a byte string encrypted to one device's X25519 public key,
// so that only the holder of the matching secret key can open it.
//
// Layout (plaintext length n, total n + 73 bytes):
//
//   offset 0       1 byte    format version, 0x01
//   offset 1       32 bytes  ephemeral X25519 public key, fresh per box
//   offset 33      24 bytes  nonce, fresh random bytes
//   offset 57      n bytes   ciphertext (XChaCha20-Poly1305)
//   offset 57 + n  16 bytes  Poly1305 tag
//
// The cipher key is HKDF-SHA256 over the X25519 shared secret, salted with
// the ephemeral public key followed by the recipient's public key and with
// SEAL_LABEL as info. Binding both public keys into the salt means a box
// cannot be re-pointed at another recipient or re-wrapped under an altered
// (even an equivalent, non-canonical) ephemeral key. The associated data is
// SEAL_LABEL followed by the caller's context, which is never stored in the
// box. Boxes travel between computers, so the layout and the label are frozen.
//
// Also here: the text forms of device public keys and their fingerprints,
// and device key pairs. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seal/error.h"
#include "seal/primitives.h"
#include "seal/secret_bytes.h"

namespace rz::seal {

inline constexpr std::uint8_t kBoxVersion = 0x01;
// Version, ephemeral key, nonce and tag: the length of an empty box.
inline constexpr std::size_t kBoxOverhead =
    1 + kX25519KeyBytes + kXChaChaNonceBytes + kXChaChaTagBytes;
static_assert(kBoxOverhead == 73);

// HKDF info of the box key and prefix of its associated data. A format
// constant: changing it makes every box already sent unreadable.
inline constexpr std::string_view SEAL_LABEL = "rozuzover-seal-v1";
static_assert(SEAL_LABEL.size() == 17);

// A device's X25519 key pair.
struct DeviceKeyPair {
  SecretBytes secret;  // 32 bytes
  PublicKey public_key;
};

// A fresh key pair from the operating system's random source.
DeviceKeyPair new_device_key_pair();

// Seals `plaintext` to `recipient` under `context`. Fails only with
// InvalidKey (kLowOrderKeyText) when the recipient key is of low order.
SealResult<std::vector<std::uint8_t>> seal_to_device(std::span<const std::uint8_t, 32> recipient,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::span<const std::uint8_t> context);

// Opens a box addressed to the key pair (own_secret, own_public). Checks, the
// first failure decides: empty → Malformed; version byte not 0x01 →
// UnsupportedVersion; shorter than 73 bytes → Malformed; an ephemeral key of
// low order (no box that seal_to_device made has one) → Malformed;
// authentication (wrong key pair, wrong context, altered bytes) → Decrypt.
SealResult<std::vector<std::uint8_t>> open_from_device(std::span<const std::uint8_t, 32> own_secret,
                                                       std::span<const std::uint8_t, 32> own_public,
                                                       std::span<const std::uint8_t> sealed,
                                                       std::span<const std::uint8_t> context);

// The 32-byte cipher key of one box: HKDF-SHA256, salt = ephemeral public ||
// recipient public, input = the shared secret, info = SEAL_LABEL.
SecretBytes sealed_box_key(std::span<const std::uint8_t, 32> shared_secret,
                           std::span<const std::uint8_t, 32> ephemeral_public,
                           std::span<const std::uint8_t, 32> recipient_public);

// A public key from its text form, read leniently (decode_base64_any).
// InvalidBase64 when it does not decode; InvalidKey (kPublicKeyLengthText)
// when it is not 32 bytes. The key is not examined further here.
SealResult<PublicKey> parse_public_key(std::string_view text);

// SHA-256 of the key as 64 lower-case hexadecimal digits.
std::string key_fingerprint(std::span<const std::uint8_t, 32> key);

namespace testing {
// seal_to_device with a caller-chosen ephemeral secret and nonce, so that
// tests can pin the format. Reusing either breaks the box: tests only.
SealResult<std::vector<std::uint8_t>> seal_to_device_with(
    std::span<const std::uint8_t, 32> ephemeral_secret, std::span<const std::uint8_t, 24> nonce,
    std::span<const std::uint8_t, 32> recipient, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> context);
}  // namespace testing

}  // namespace rz::seal
