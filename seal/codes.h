// The short codes people compare or type: pairing, recovery and safety codes.
//
//   code      form                                   made from
//   pairing   4 decimal digits, zeros kept           SHA-256(PAIRING_LABEL, pairing id, both
//                                                    device keys, nonce), first 4 bytes mod 10^4
//   recovery  26 symbols of RECOVERY_ALPHABET in     26 random bytes, low 5 bits each
//             groups of 4 joined by "-", the last    (130 bits); the key is HKDF-SHA256 of the
//             group 2: XXXX-XXXX-XXXX-XXXX-XXXX-     symbols, salt RECOVERY_LABEL, info the
//             XXXX-XX (32 characters)                caller's context
//   safety    12 digits as "dddd dddd dddd"          SHA-256(SAFETY_LABEL || key), first 6
//             (14 characters), or "—" when the key   bytes mod 10^12
//             cannot be read
//
// A typed recovery code is normalised before use: white space and the
// separators - . _ U+2010..U+2015 U+2212 are skipped anywhere; a-z count as
// A-Z; I and L read as 1, O as 0; anything else outside the alphabet (U, +,
// any other non-ASCII character) makes the code invalid, as does a count of
// symbols other than 26.
//
// The labels are format constants shared by every installation: the recovery
// label decides which key a code opens, and the others decide the codes two
// computers must agree on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "seal/error.h"
#include "seal/primitives.h"
#include "seal/secret_bytes.h"

namespace rz::seal {

inline constexpr std::string_view PAIRING_LABEL = "rozuzover-pairing-v1";
inline constexpr std::string_view RECOVERY_LABEL = "rozuzover-recovery-v1";
inline constexpr std::string_view SAFETY_LABEL = "rozuzover-safety-code-v1|";
static_assert(PAIRING_LABEL.size() == 20);
static_assert(RECOVERY_LABEL.size() == 21);
static_assert(SAFETY_LABEL.size() == 25 && SAFETY_LABEL.back() == '|');

// Crockford's base32: no I, L, O or U. A symbol's value is its position.
inline constexpr std::string_view RECOVERY_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
static_assert(RECOVERY_ALPHABET.size() == 32);
inline constexpr std::size_t kRecoverySymbols = 26;
inline constexpr std::size_t kRecoveryCodeChars = 32;  // with the six dashes

// The pairing code both sides compute. Keys in fixed roles whichever side
// computes: the approving device's key first, the new device's second.
std::string pairing_code(std::string_view pairing_id,
                         std::span<const std::uint8_t, 32> approver_public,
                         std::span<const std::uint8_t, 32> new_device_public,
                         std::span<const std::uint8_t> nonce);

// The four digits of a pairing digest: its first four bytes, big-endian,
// modulo 10000, zero-padded.
std::string pairing_code_from_digest(std::span<const std::uint8_t, 32> digest);

// A fresh recovery code from the operating system's random source. The text
// is a secret: callers show it once and wipe it.
std::string new_recovery_code();

// The 26 symbols of a typed recovery code after normalisation, or
// InvalidRecoveryCode. Never says which character or count was wrong.
SealResult<SecretBytes> recovery_code_symbols(std::string_view typed);

// The 32-byte key of a typed recovery code under `context` (team
// administration passes the workspace id), or InvalidRecoveryCode.
SealResult<SecretBytes> recovery_key_from_code(std::string_view typed,
                                               std::span<const std::uint8_t> context);

// The safety code of a public key given as standard base64 (trailing "="
// ignored); "—" when the text does not decode to 32 bytes. Never fails.
std::string safety_code(std::string_view public_key_b64);

// The text shown when a safety code cannot be computed: U+2014.
inline constexpr std::string_view kNoSafetyCode = "\u2014";

}  // namespace rz::seal
