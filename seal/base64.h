// Base64 text forms of sealed values, keys and tags, over base/text.h.
//
// Sealed values are stored and sent as standard-alphabet base64 without
// padding, and are read back strictly: a stray "=", a character outside the
// alphabet or nonzero trailing bits means the text was not written by us, so
// it is refused rather than guessed at. Attestation and policy tags use the
// URL-safe alphabet without padding, also strict. Keys and tags that come
// from other devices or the cloud go through the lenient `decode_base64_any`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "seal/sym.h"

namespace rz::seal {

// Standard alphabet, no padding.
inline std::string b64_encode_nopad(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::None);
}
inline std::optional<std::vector<std::uint8_t>> b64_decode_nopad(std::string_view text) {
  return base64_decode(text, Base64Alphabet::Standard, Base64Padding::None);
}

// Removes every trailing "=", then b64_decode_nopad: how device public keys
// and received grants are read. Absent when the rest does not decode.
inline std::optional<std::vector<std::uint8_t>> decode_base64_std(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return b64_decode_nopad(text);
}

// Standard alphabet with "=" padding (RFC 4648).
inline std::string b64_encode_padded(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Required);
}

// URL-safe alphabet ("-" and "_"), no padding.
inline std::string b64url_encode_nopad(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::None);
}
inline std::optional<std::vector<std::uint8_t>> b64url_decode_nopad(std::string_view text) {
  return base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::None);
}

// base64_decode_lenient with the seal's error: any fault → InvalidBase64.
inline SealResult<std::vector<std::uint8_t>> decode_base64_any(std::string_view text) {
  auto out = base64_decode_lenient(text);
  if (!out) return std::unexpected(SealError::invalid_base64());
  return std::move(*out);
}

}  // namespace rz::seal
