// The one error record of the sealing module, with its display texts.
//
// Opening, decoding and parsing report a `SealError`; a caller answering a
// method call turns it into "bad_request" with the display text as message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rz::seal {

enum class SealErrorKind {
  UnsupportedVersion,
  Malformed,
  Decrypt,
  InvalidKey,
  InvalidBase64,
  Json,
  InvalidRecoveryCode,
  InvalidContext,
};

// The fixed texts that InvalidKey carries.
inline constexpr std::string_view kPublicKeyLengthText = "a public key is 32 bytes";
inline constexpr std::string_view kLowOrderKeyText =
    "the recipient public key is not a valid X25519 key";

struct SealError {
  SealErrorKind kind;
  std::uint8_t version = 0;  // UnsupportedVersion: the value's first byte
  std::string detail;        // InvalidKey: one of the fixed texts; Json: the problem

  static SealError unsupported_version(std::uint8_t first_byte) {
    return {SealErrorKind::UnsupportedVersion, first_byte, {}};
  }
  static SealError malformed() { return {SealErrorKind::Malformed, 0, {}}; }
  static SealError decrypt() { return {SealErrorKind::Decrypt, 0, {}}; }
  static SealError invalid_key(std::string_view text) {
    return {SealErrorKind::InvalidKey, 0, std::string(text)};
  }
  static SealError invalid_base64() { return {SealErrorKind::InvalidBase64, 0, {}}; }
  static SealError json(std::string_view problem) {
    return {SealErrorKind::Json, 0, std::string(problem)};
  }
  static SealError invalid_recovery_code() { return {SealErrorKind::InvalidRecoveryCode, 0, {}}; }
  static SealError invalid_context() { return {SealErrorKind::InvalidContext, 0, {}}; }

  // The English text a caller puts into a bad-request answer.
  std::string display() const;
  bool operator==(const SealError&) const = default;
};

template <class T>
using SealResult = std::expected<T, SealError>;

}  // namespace rz::seal
