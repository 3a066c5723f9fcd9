// The symmetric seal.
//
// A symmetric sealed value is XChaCha20-Poly1305 under a 32-byte key, used
// directly, with this layout (plaintext length n, total n + 41 bytes):
//
//   offset 0       1 byte    format version, 0x01
//   offset 1       24 bytes  nonce, fresh random bytes per seal
//   offset 25      n bytes   ciphertext
//   offset 25 + n  16 bytes  Poly1305 tag
//
// The associated data is SYM_LABEL immediately followed by the caller's
// context, so a value sealed for one purpose (a named secret, a key slot, an
// epoch) does not open in the place of another. The context is never stored
// in the value. Sealed data moves between computers, so the layout and the
// label are frozen: changing either makes every stored value unreadable.
//
// Everything here is a pure function of its arguments plus fresh random
// bytes; it is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seal/error.h"

namespace rz::seal {

inline constexpr std::uint8_t kSymVersion = 0x01;
inline constexpr std::size_t kSymKeyBytes = 32;
inline constexpr std::size_t kSymNonceBytes = 24;
inline constexpr std::size_t kSymTagBytes = 16;
// Version, nonce and tag: the length of a sealed empty plaintext.
inline constexpr std::size_t kSymOverhead = 1 + kSymNonceBytes + kSymTagBytes;

// Domain label of the symmetric seal's associated data. A format constant.
inline constexpr std::string_view SYM_LABEL = "rozuzover-sym-v1";
static_assert(SYM_LABEL.size() == 16);

// Initialises libsodium once per process (thread-safe); aborts when the
// library cannot start, since nothing could be sealed then.
void ensure_sodium();

// The associated data of a seal: label bytes, then context bytes, with no
// separator and no length prefix.
std::vector<std::uint8_t> seal_aad(std::span<const std::uint8_t> label,
                                   std::span<const std::uint8_t> context);

// Seals `plaintext` under `key` and `context` with a fresh nonce. Cannot fail.
std::vector<std::uint8_t> seal_sym(std::span<const std::uint8_t, 32> key,
                                   std::span<const std::uint8_t> plaintext,
                                   std::span<const std::uint8_t> context);

// Opens a value made by seal_sym. Checks, first failure decides: empty →
// Malformed; version byte not 0x01 → UnsupportedVersion; 40 bytes or fewer →
// Malformed; authentication (wrong key, wrong context or altered bytes, not
// told apart) → Decrypt.
SealResult<std::vector<std::uint8_t>> open_sym(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t> sealed,
                                               std::span<const std::uint8_t> context);

// open_sym for many values one after another, into buffers kept for the
// next: the opened bytes stay in the opener until its next open (or its
// end), so the caller reads them in place. The checks and errors are
// open_sym's.
class SymOpener {
 public:
  SealResult<std::string_view> open(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t> sealed,
                                    std::span<const std::uint8_t> context);

 private:
  std::vector<std::uint8_t> aad_;
  std::string plain_;
};

// Byte view of text, for contexts and labels given as strings.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

namespace testing {
// seal_sym with a caller-chosen nonce, so that tests can pin the format to a
// fixed expected output. Reusing a nonce under one key breaks the cipher:
// nothing but tests may call this.
std::vector<std::uint8_t> seal_sym_with_nonce(std::span<const std::uint8_t, 32> key,
                                              std::span<const std::uint8_t, 24> nonce,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> context);
}  // namespace testing

}  // namespace rz::seal
