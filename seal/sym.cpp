// The symmetric seal over libsodium's XChaCha20-Poly1305 (IETF variant), and
// the display texts of SealError.
//
// libsodium derives the per-nonce subkey internally and wipes it before it
// returns, and on a failed authentication it verifies the tag before touching
// the output, so no unauthenticated plaintext is ever produced.
#include "seal/sym.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "seal/random.h"

namespace rz::seal {

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kSymKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kSymNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSymTagBytes);

std::string SealError::display() const {
  switch (kind) {
    case SealErrorKind::UnsupportedVersion:
      return "unsupported format version " + std::to_string(version);
    case SealErrorKind::Malformed:
      return "malformed encrypted data";
    case SealErrorKind::Decrypt:
      return "decryption failed: wrong key, wrong context, or the data was modified";
    case SealErrorKind::InvalidKey:
      return "invalid key: " + detail;
    case SealErrorKind::InvalidBase64:
      return "invalid base64";
    case SealErrorKind::Json:
      return "JSON: " + detail;
    case SealErrorKind::InvalidRecoveryCode:
      return "invalid recovery code";
  }
  return "unknown sealing error";
}

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

std::vector<std::uint8_t> seal_aad(std::span<const std::uint8_t> label,
                                   std::span<const std::uint8_t> context) {
  std::vector<std::uint8_t> aad;
  aad.reserve(label.size() + context.size());
  aad.insert(aad.end(), label.begin(), label.end());
  aad.insert(aad.end(), context.begin(), context.end());
  return aad;
}

namespace {

// libsodium accepts a null pointer only together with a zero length on some
// paths; an empty span may carry a null pointer, so give it a real address.
const std::uint8_t* nonnull(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t empty = 0;
  return bytes.data() ? bytes.data() : &empty;
}

}  // namespace

namespace testing {

std::vector<std::uint8_t> seal_sym_with_nonce(std::span<const std::uint8_t, 32> key,
                                              std::span<const std::uint8_t, 24> nonce,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> context) {
  ensure_sodium();
  const auto aad = seal_aad(as_bytes(SYM_LABEL), context);
  std::vector<std::uint8_t> out(1 + kSymNonceBytes + plaintext.size() + kSymTagBytes);
  out[0] = kSymVersion;
  std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + 1 + kSymNonceBytes, &written, nonnull(plaintext), plaintext.size(), aad.data(),
      aad.size(), nullptr, out.data() + 1, key.data());
  // Encrypting in memory has no failure mode; getting here is a fault.
  if (rc != 0 || written != plaintext.size() + kSymTagBytes) std::abort();
  return out;
}

}  // namespace testing

std::vector<std::uint8_t> seal_sym(std::span<const std::uint8_t, 32> key,
                                   std::span<const std::uint8_t> plaintext,
                                   std::span<const std::uint8_t> context) {
  std::uint8_t nonce[kSymNonceBytes];
  random_fill(nonce, sizeof nonce);
  return testing::seal_sym_with_nonce(key, nonce, plaintext, context);
}

SealResult<std::vector<std::uint8_t>> open_sym(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t> sealed,
                                               std::span<const std::uint8_t> context) {
  if (sealed.empty()) return std::unexpected(SealError::malformed());
  if (sealed[0] != kSymVersion) return std::unexpected(SealError::unsupported_version(sealed[0]));
  if (sealed.size() < kSymOverhead) return std::unexpected(SealError::malformed());

  ensure_sodium();
  const auto aad = seal_aad(as_bytes(SYM_LABEL), context);
  const std::uint8_t* nonce = sealed.data() + 1;
  const auto body = sealed.subspan(1 + kSymNonceBytes);
  std::vector<std::uint8_t> plain(body.size() - kSymTagBytes);
  unsigned long long written = 0;
  std::uint8_t scratch = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain.empty() ? &scratch : plain.data(), &written, nullptr, body.data(), body.size(),
      aad.data(), aad.size(), nonce, key.data());
  if (rc != 0 || written != plain.size()) return std::unexpected(SealError::decrypt());
  return plain;
}

}  // namespace rz::seal
