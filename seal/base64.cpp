// Base64 coding (RFC 4648, sections 4 and 5) with one strict decoder core.
//
// The core decodes unpadded text over one alphabet and refuses everything
// else: characters outside the alphabet (including "="), a length that
// leaves a single character over, and bits set in the unused tail of the
// last character. Those tail bits are what lets two different texts decode
// to the same bytes, so refusing them keeps the text form canonical. The
// lenient reader only normalises the alphabet and strips legal padding
// before handing the text to the same core.
#include "seal/base64.h"

#include <array>

namespace rz::seal {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = make_table(kStdAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view text,
                                                         const DecodeTable& table) {
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Exact size up front: decoded secrets must not leave copies behind in
  // buffers a growing vector gave up.
  out.reserve(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  std::uint32_t acc = 0;
  int held = 0;
  for (char c : text) {
    const std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++held == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      held = 0;
    }
  }
  if (held == 2) {
    if (acc & 0x0F) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (held == 3) {
    if (acc & 0x03) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

// Length of the White_Space character encoded at text[pos], or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  auto at = [&](std::size_t k) -> unsigned char {
    return pos + k < text.size() ? static_cast<unsigned char>(text[pos + k]) : 0;
  };
  const unsigned char b0 = at(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && at(1) == 0x80) {  // U+2000..200A, U+2028, U+2029, U+202F
    const unsigned char b2 = at(2);
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      if (white_space_at(text, text.size() - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string b64_encode_nopad(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStdAlphabet, false);
}

std::string b64_encode_padded(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStdAlphabet, true);
}

std::string b64url_encode_nopad(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlAlphabet, false);
}

std::optional<std::vector<std::uint8_t>> b64_decode_nopad(std::string_view text) {
  return decode_unpadded(text, kStdTable);
}

std::optional<std::vector<std::uint8_t>> decode_base64_std(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return decode_unpadded(text, kStdTable);
}

std::optional<std::vector<std::uint8_t>> b64url_decode_nopad(std::string_view text) {
  return decode_unpadded(text, kUrlTable);
}

SealResult<std::vector<std::uint8_t>> decode_base64_any(std::string_view text) {
  std::string normal(trim_white_space(text));
  for (char& c : normal) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    }
  }
  std::size_t pad = 0;
  while (pad < normal.size() && normal[normal.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = std::string_view(normal).substr(0, normal.size() - pad);
  // Padding may only fill the last group: up to two "=" after two
  // characters, one after three, none after a full group.
  const std::size_t rest = body.size() % 4;
  const std::size_t max_pad = rest == 2 ? 2 : rest == 3 ? 1 : 0;
  if (pad > max_pad) return std::unexpected(SealError::invalid_base64());
  auto out = decode_unpadded(body, kUrlTable);
  if (!out) return std::unexpected(SealError::invalid_base64());
  return std::move(*out);
}

}  // namespace rz::seal
