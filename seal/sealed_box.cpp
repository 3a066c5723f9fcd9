// The sealed box over X25519, HKDF-SHA256 and XChaCha20-Poly1305.
//
// Every secret on the way (the ephemeral secret, the shared secret, the
// derived key) lives in a SecretBytes, so it is wiped on every return path,
// early failures included.
#include "seal/sealed_box.h"

#include <algorithm>

#include "base/text.h"
#include "seal/base64.h"
#include "seal/random.h"
#include "seal/sym.h"

namespace rz::seal {

// Seals byte strings to a device's X25519 key and opens them again. Sealing agrees a shared secret
// between a fresh ephemeral key and the recipient, then writes version, ephemeral public key,
// nonce and ciphertext into one buffer; opening reads the same offsets and repeats the agreement
// from the other side. Both directions derive through sealed_box_key and seal_aad, so they must
// change together or boxes stop opening. No state is kept between calls.
DeviceKeyPair new_device_key_pair() {
  DeviceKeyPair pair{SecretBytes::random(kX25519KeyBytes), {}};
  pair.public_key = x25519_public_key(pair.secret.fixed<32>());
  return pair;
}

SecretBytes sealed_box_key(std::span<const std::uint8_t, 32> shared_secret,
                           std::span<const std::uint8_t, 32> ephemeral_public,
                           std::span<const std::uint8_t, 32> recipient_public) {
  std::array<std::uint8_t, 64> salt{};
  // The order matters on both sides: the opener passes its own public key as the recipient, and
  // swapping the halves on one side would derive another key.
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + 32);
  return hkdf_sha256(salt, shared_secret, as_bytes(SEAL_LABEL), kSymKeyBytes);
}

namespace testing {

SealResult<std::vector<std::uint8_t>> seal_to_device_with(
    std::span<const std::uint8_t, 32> ephemeral_secret, std::span<const std::uint8_t, 24> nonce,
    std::span<const std::uint8_t, 32> recipient, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> context) {
  const PublicKey ephemeral_public = x25519_public_key(ephemeral_secret);
  auto shared = x25519_shared_secret(ephemeral_secret, recipient);
  if (!shared) return std::unexpected(SealError::invalid_key(kLowOrderKeyText));
  const SecretBytes key = sealed_box_key(shared->fixed<32>(), ephemeral_public, recipient);

  // A 32-byte plaintext gives 73 + 32 = 105 bytes: the header ends at 57 and xchacha_seal fills
  // the remaining 48, tag included.
  std::vector<std::uint8_t> out(kBoxOverhead + plaintext.size());
  out[0] = kBoxVersion;
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), out.begin() + 1);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 1 + kX25519KeyBytes);
  const auto aad = seal_aad(as_bytes(SEAL_LABEL), context);
  xchacha_seal(key.fixed<32>(), nonce, plaintext, aad,
               out.data() + 1 + kX25519KeyBytes + kXChaChaNonceBytes);
  return out;
}

}  // namespace testing

SealResult<std::vector<std::uint8_t>> seal_to_device(std::span<const std::uint8_t, 32> recipient,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::span<const std::uint8_t> context) {
  // The ephemeral secret is wiped on return and never handed out, so the sender cannot reopen its
  // own box afterwards.
  const SecretBytes ephemeral = SecretBytes::random(kX25519KeyBytes);
  std::array<std::uint8_t, kXChaChaNonceBytes> nonce{};
  random_fill(nonce.data(), nonce.size());
  return testing::seal_to_device_with(ephemeral.fixed<32>(), nonce, recipient, plaintext, context);
}

SealResult<std::vector<std::uint8_t>> open_from_device(std::span<const std::uint8_t, 32> own_secret,
                                                       std::span<const std::uint8_t, 32> own_public,
                                                       std::span<const std::uint8_t> sealed,
                                                       std::span<const std::uint8_t> context) {
  if (sealed.empty()) return std::unexpected(SealError::malformed());
  if (sealed[0] != kBoxVersion) return std::unexpected(SealError::unsupported_version(sealed[0]));
  // The version is judged first, so a short box of another version reports unsupported_version.
  // Past this check the fixed offsets below lie inside the span; exactly 73 bytes is valid and
  // holds an empty plaintext.
  if (sealed.size() < kBoxOverhead) return std::unexpected(SealError::malformed());

  const auto ephemeral_public = sealed.subspan<1, kX25519KeyBytes>();
  const auto nonce = sealed.subspan<1 + kX25519KeyBytes, kXChaChaNonceBytes>();
  auto shared = x25519_shared_secret(own_secret, ephemeral_public);
  if (!shared) return std::unexpected(SealError::malformed());
  // own_public is not compared with own_secret: a mismatched pair derives a different key and
  // surfaces below as a decrypt error.
  const SecretBytes key = sealed_box_key(shared->fixed<32>(), ephemeral_public, own_public);
  const auto aad = seal_aad(as_bytes(SEAL_LABEL), context);
  auto plain = xchacha_open(key.fixed<32>(), nonce,
                            sealed.subspan(1 + kX25519KeyBytes + kXChaChaNonceBytes), aad);
  if (!plain) return std::unexpected(SealError::decrypt());
  return std::vector<std::uint8_t>(plain->span().begin(), plain->span().end());
}

SealResult<PublicKey> parse_public_key(std::string_view text) {
  auto bytes = decode_base64_any(text);
  if (!bytes) return std::unexpected(bytes.error());
  // A low-order key of the right length passes here; seal_to_device refuses it later.
  if (bytes->size() != kX25519KeyBytes)
    return std::unexpected(SealError::invalid_key(kPublicKeyLengthText));
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The hash covers the raw 32 bytes, so every text form of one key gives the same fingerprint.
std::string key_fingerprint(std::span<const std::uint8_t, 32> key) {
  return hex_lower(sha256(key));
}

}  // namespace rz::seal
