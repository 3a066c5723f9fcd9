// Pairing, recovery and safety codes.
//
// Typed recovery codes are read as UTF-8 one scalar value at a time; text
// that is not valid UTF-8 (overlong forms, surrogates, stray continuation
// bytes) is no code. The kept symbols and every intermediate key live in
// SecretBytes and are wiped on every path.
#include "seal/codes.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "seal/base64.h"
#include "seal/random.h"
#include "seal/sym.h"

namespace rz::seal {
namespace {

// Takes in the Unicode dashes U+2010 to U+2015 and the minus sign U+2212, which text programs
// often put in place of a typed hyphen.
bool is_separator(char32_t c) {
  return c == '-' || c == '.' || c == '_' || (c >= 0x2010 && c <= 0x2015) || c == 0x2212;
}

// Maps an ASCII character to its index in the alphabet, or to -1 when it is no symbol. Lowercase
// letters share the index of their capitals.
constexpr std::array<std::int8_t, 128> make_symbol_table() {
  std::array<std::int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < RECOVERY_ALPHABET.size(); ++i) {
    const char c = RECOVERY_ALPHABET[i];
    t[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(i);
    if (c >= 'A' && c <= 'Z')
      t[static_cast<unsigned char>(c - 'A' + 'a')] = static_cast<std::int8_t>(i);
  }
  // Look-alikes people type for digits.
  t['I'] = t['i'] = t['L'] = t['l'] = 1;
  // These assignments follow the loop, so they win over whatever the alphabet put in those places.
  t['O'] = t['o'] = 0;
  return t;
}
constexpr auto kSymbolTable = make_symbol_table();

// Fills from the right and keeps leading zeros: 42 in four digits is "0042". Higher digits would
// be dropped, so callers first reduce the value to the width they ask for.
std::string format_digits(std::uint64_t value, std::size_t digits) {
  std::string out(digits, '0');
  for (std::size_t i = digits; i-- > 0;) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out;
}

}  // namespace

// Reads the first four bytes as a big-endian number. Bytes 00 00 27 17 are 10007, which leaves 7
// and shows as "0007".
std::string pairing_code_from_digest(std::span<const std::uint8_t, 32> digest) {
  const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                             (std::uint32_t{digest[2]} << 8) | digest[3];
  return format_digits(head % 10000, 4);
}

// Both devices must pass the keys in the same roles, since swapping them changes the digest. The
// id and nonce vary in length and carry a length prefix; the keys are always 32 bytes and need
// none.
std::string pairing_code(std::string_view pairing_id,
                         std::span<const std::uint8_t, 32> approver_public,
                         std::span<const std::uint8_t, 32> new_device_public,
                         std::span<const std::uint8_t> nonce) {
  std::vector<std::uint8_t> input(PAIRING_LABEL.begin(), PAIRING_LABEL.end());
  append_u32_be(input, static_cast<std::uint32_t>(pairing_id.size()));
  input.insert(input.end(), pairing_id.begin(), pairing_id.end());
  input.insert(input.end(), approver_public.begin(), approver_public.end());
  input.insert(input.end(), new_device_public.begin(), new_device_public.end());
  append_u32_be(input, static_cast<std::uint32_t>(nonce.size()));
  input.insert(input.end(), nonce.begin(), nonce.end());
  return pairing_code_from_digest(sha256(input));
}

std::string new_recovery_code() {
  const SecretBytes random = SecretBytes::random(kRecoverySymbols);
  std::string code;
  code.reserve(kRecoveryCodeChars);
  for (std::size_t i = 0; i < kRecoverySymbols; ++i) {
    if (i > 0 && i % 4 == 0) code.push_back('-');
    // The mask keeps five bits, so each of the 32 indexes comes from exactly 8 of the 256 byte
    // values and no symbol is favoured.
    code.push_back(RECOVERY_ALPHABET[random.data()[i] & 0x1F]);
  }
  return code;
}

// Stores the alphabet's own character, not the typed one, so case and look-alikes do not alter the
// key derived later.
SealResult<SecretBytes> recovery_code_symbols(std::string_view typed) {
  SecretBytes symbols(kRecoverySymbols);
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < typed.size()) {
    const Utf8Step step = decode_utf8(typed, pos);
    if (!step.valid) return std::unexpected(SealError::invalid_recovery_code());
    pos += step.length;
    const char32_t c = step.code_point;
    if (is_unicode_space(c) || is_separator(c)) continue;
    // The range test must come first because the table has only 128 entries. The count test
    // refuses an extra symbol before it is written past the end, while trailing spaces and dashes
    // have already been skipped.
    if (c >= 0x80 || kSymbolTable[c] < 0 || kept == kRecoverySymbols)
      return std::unexpected(SealError::invalid_recovery_code());
    symbols.data()[kept++] = static_cast<std::uint8_t>(RECOVERY_ALPHABET[kSymbolTable[c]]);
  }
  if (kept != kRecoverySymbols) return std::unexpected(SealError::invalid_recovery_code());
  return symbols;
}

// The label serves as the salt, the symbols as key material and the context as info, so one code
// gives unrelated keys for different contexts.
SealResult<SecretBytes> recovery_key_from_code(std::string_view typed,
                                               std::span<const std::uint8_t> context) {
  auto symbols = recovery_code_symbols(typed);
  if (!symbols) return std::unexpected(symbols.error());
  return hkdf_sha256(as_bytes(RECOVERY_LABEL), symbols->span(), context, kSymKeyBytes);
}

// Text that does not decode, or decodes to the wrong length, yields the fixed kNoSafetyCode
// instead of an error.
std::string safety_code(std::string_view public_key_b64) {
  const auto key = decode_base64_std(public_key_b64);
  if (!key || key->size() != kX25519KeyBytes) return std::string(kNoSafetyCode);
  std::array<std::uint8_t, SAFETY_LABEL.size() + kX25519KeyBytes> input{};
  std::copy(SAFETY_LABEL.begin(), SAFETY_LABEL.end(), input.begin());
  std::copy(key->begin(), key->end(), input.begin() + SAFETY_LABEL.size());
  const Digest digest = sha256(input);
  std::uint64_t head = 0;
  // Six bytes hold up to 281474976710655, enough to cover twelve digits. That largest value
  // reduces to 474976710655 and is shown as "4749 7671 0655".
  for (std::size_t i = 0; i < 6; ++i) head = (head << 8) | digest[i];
  const std::string digits = format_digits(head % 1000000000000ULL, 12);
  return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4);
}

}  // namespace rz::seal
