// Base64 text forms of sealed values, keys and tags.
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

#include "seal/sym.h"

namespace rz::seal {

// Standard alphabet, no padding.
std::string b64_encode_nopad(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> b64_decode_nopad(std::string_view text);

// Removes every trailing "=", then b64_decode_nopad: how device public keys
// and received grants are read. Absent when the rest does not decode.
std::optional<std::vector<std::uint8_t>> decode_base64_std(std::string_view text);

// Standard alphabet with "=" padding (RFC 4648).
std::string b64_encode_padded(std::span<const std::uint8_t> bytes);

// URL-safe alphabet ("-" and "_"), no padding.
std::string b64url_encode_nopad(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> b64url_decode_nopad(std::string_view text);

// Lenient reading: trims Unicode white space at both ends, accepts either
// alphabet (even mixed) and "=" padding in full, in part or not at all.
// Trailing bits must still be zero. Any other fault → InvalidBase64.
SealResult<std::vector<std::uint8_t>> decode_base64_any(std::string_view text);

// `text` (UTF-8) without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace rz::seal
