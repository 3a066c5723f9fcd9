// The symmetric seal over libsodium's XChaCha20-Poly1305 (IETF variant).
//
// The cipher's wrapper (primitives.h) verifies the tag before it decrypts, so
// no unauthenticated plaintext is ever produced; libsodium derives the
// per-nonce subkey internally and wipes it before it returns.
#include "seal/sym.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "seal/primitives.h"
#include "seal/random.h"

namespace rz::seal {

// The header states these sizes without including libsodium. A mismatch must stop the build,
// because the offsets in the sealed layout are computed from them.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kSymKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kSymNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSymTagBytes);

void ensure_sodium() {
  // The function-local static runs the lambda once, and concurrent first callers wait for it.
  // sodium_init returns 1 when the library is already initialised, so only a negative result
  // counts as failure.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// The boundary between label and context is not recorded, so it is unambiguous only while labels
// cannot be confused with label plus context. The seal meets this by using one fixed 16-byte
// label.
std::vector<std::uint8_t> seal_aad(std::span<const std::uint8_t> label,
                                   std::span<const std::uint8_t> context) {
  std::vector<std::uint8_t> aad;
  aad.reserve(label.size() + context.size());
  aad.insert(aad.end(), label.begin(), label.end());
  aad.insert(aad.end(), context.begin(), context.end());
  return aad;
}

namespace testing {

std::vector<std::uint8_t> seal_sym_with_nonce(std::span<const std::uint8_t, 32> key,
                                              std::span<const std::uint8_t, 24> nonce,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> context) {
  const auto aad = seal_aad(as_bytes(SYM_LABEL), context);
  // Sized up front because the cipher writes through a raw pointer. A 5-byte plaintext gives 1 +
  // 24 + 5 + 16 = 46 bytes: nonce at 1, ciphertext at 25, tag at 41.
  std::vector<std::uint8_t> out(1 + kSymNonceBytes + plaintext.size() + kSymTagBytes);
  out[0] = kSymVersion;
  // The nonce travels in the clear; it is not secret, and the opener cannot decrypt without it.
  std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
  xchacha_seal(key, nonce, plaintext, aad, out.data() + 1 + kSymNonceBytes);
  return out;
}

}  // namespace testing

std::vector<std::uint8_t> seal_sym(std::span<const std::uint8_t, 32> key,
                                   std::span<const std::uint8_t> plaintext,
                                   std::span<const std::uint8_t> context) {
  std::uint8_t nonce[kSymNonceBytes];
  // Each seal draws all 24 bytes afresh. That is long enough for random nonces not to repeat in
  // practice, so no counter has to be kept per key.
  random_fill(nonce, sizeof nonce);
  return testing::seal_sym_with_nonce(key, nonce, plaintext, context);
}

SealResult<std::vector<std::uint8_t>> open_sym(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t> sealed,
                                               std::span<const std::uint8_t> context) {
  if (sealed.empty()) return std::unexpected(SealError::malformed());
  // The emptiness check must come before this read of the first byte. Testing the version before
  // the length means a lone 0x02 reports an unsupported version, while a lone 0x01 is malformed.
  if (sealed[0] != kSymVersion) return std::unexpected(SealError::unsupported_version(sealed[0]));
  if (sealed.size() < kSymOverhead) return std::unexpected(SealError::malformed());

  const auto aad = seal_aad(as_bytes(SYM_LABEL), context);
  // The length check above makes this fixed-size view valid: at least 41 bytes means 24 for the
  // nonce and 16 or more for the tag.
  const auto nonce = sealed.subspan<1, kSymNonceBytes>();
  auto plain = xchacha_open(key, nonce, sealed.subspan(1 + kSymNonceBytes), aad);
  if (!plain) return std::unexpected(SealError::decrypt());
  // The copy is an ordinary vector that does not zero itself; a caller opening secret material can
  // pass it to SecretBytes::take.
  return std::vector<std::uint8_t>(plain->span().begin(), plain->span().end());
}

}  // namespace rz::seal

namespace rz::seal {

// Gives the same answers as open_sym but reuses two member buffers, so one opener must not be used
// by two threads at once. `sealed` must not be a view this opener returned earlier, because plain_
// is resized before `sealed` is read.
SealResult<std::string_view> SymOpener::open(std::span<const std::uint8_t, 32> key,
                                             std::span<const std::uint8_t> sealed,
                                             std::span<const std::uint8_t> context) {
  if (sealed.empty()) return std::unexpected(SealError::malformed());
  if (sealed[0] != kSymVersion) return std::unexpected(SealError::unsupported_version(sealed[0]));
  if (sealed.size() < kSymOverhead) return std::unexpected(SealError::malformed());
  // Builds the same bytes as seal_aad, but resizing keeps the capacity, so later calls with
  // contexts no longer than before need no allocation.
  aad_.resize(SYM_LABEL.size() + context.size());
  std::copy_n(reinterpret_cast<const std::uint8_t*>(SYM_LABEL.data()), SYM_LABEL.size(),
              aad_.data());
  if (!context.empty()) std::copy_n(context.data(), context.size(), aad_.data() + SYM_LABEL.size());
  const auto nonce = sealed.subspan<1, kSymNonceBytes>();
  const auto body = sealed.subspan(1 + kSymNonceBytes);
  // The cipher is called directly below rather than through xchacha_open, so the library is
  // initialised here first.
  ensure_sodium();
  // libsodium checks the tag before it decrypts, and clears the output of
  // a value that does not open.
  plain_.resize(body.size() - kSymTagBytes);
  // A 41-byte value leaves only the 16-byte tag and an empty plain_. The output pointer then
  // refers to this spare byte, which receives no plaintext.
  std::uint8_t scratch = 0;
  unsigned long long written = 0;
  auto* out = plain_.empty() ? &scratch : reinterpret_cast<std::uint8_t*>(plain_.data());
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, body.data(),
                                                            body.size(), aad_.data(), aad_.size(),
                                                            nonce.data(), key.data());
  if (rc != 0 || written != plain_.size()) return std::unexpected(SealError::decrypt());
  return std::string_view(plain_);
}

}  // namespace rz::seal
