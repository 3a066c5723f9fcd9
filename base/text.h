// Text helpers every layer shares: ASCII classes and case, trimming, UTF-8,
// hexadecimal and base64, version numbers and URI user info.
//
// Protocol words, SQL keywords, URL schemes, header names and key text are
// ASCII, and so is their case. Nothing here consults the process locale:
// a desktop toolkit sets it from the person's settings, and under a Turkish
// locale the C library upper-cases "i" to a byte that is no ASCII letter.
// The <cctype> classifiers and case mappers are therefore not used on such
// text anywhere in the tree (scripts/check-locale enforces it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rz {

// ---- ASCII ----
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(char c) { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_xdigit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char ascii_upper(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 32) : c; }
constexpr char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c + 32) : c; }

// Copies with ASCII letters mapped; every other byte is kept.
std::string to_ascii_upper(std::string_view text);
std::string to_ascii_lower(std::string_view text);
// Equal once ASCII letters are folded; other bytes compare exactly.
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);

// `text` without ASCII white space at either end, or at its end only.
std::string_view trim_ascii(std::string_view text);
std::string_view trim_ascii_end(std::string_view text);

// ---- UTF-8 ----
// One decoded code point. `valid` false means the bytes at the position do
// not start a well-formed sequence; `length` is then the maximal ill-formed
// prefix to replace by one U+FFFD (at least 1), as Unicode recommends.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

// The bytes of an eight-byte word (read in memory order) that a JSON
// string cannot hold as they are: a control character, a quote, a
// backslash or a byte past ASCII. On a little-endian machine the lowest set
// bit marks the first of them exactly (bits above it may be set for bytes
// that need none); zero when every byte goes as it is.
constexpr std::uint64_t json_bytes_to_look_at(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  return control | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) | (w & kHighs);
}

// Well-formed UTF-8: no overlong forms, surrogates or code points above
// U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The bytes decoded as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// Number of characters (Unicode scalar values) of UTF-8 text; an
// ill-formed sequence counts as one character.
std::size_t char_count(std::string_view text);
// The first `n` characters (the whole text when it has fewer).
std::string_view char_prefix(std::string_view text, std::size_t n);

// White space in Unicode's sense (White_Space property).
bool is_unicode_space(char32_t cp);
// `text` without Unicode white space at either end; an ill-formed sequence
// is no white space and ends the trimming.
std::string_view trim_space(std::string_view text);
std::string_view trim_space_start(std::string_view text);

// ---- hexadecimal ----
// Lower-case hexadecimal of every byte, two digits per byte.
std::string hex_lower(std::string_view bytes);
std::string hex_lower(std::span<const std::uint8_t> bytes);
void append_hex_lower(std::string& out, std::string_view bytes);
// The value of one hexadecimal digit (either case), -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- base64 (RFC 4648, sections 4 and 5) ----
enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { None, Required };

std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);
std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);

// Strict reading: only the exact text base64_encode writes with the same
// choices is accepted. Characters outside the alphabet, white space, "="
// where the form has none, and nonzero bits in the unused tail of the last
// character are refused; the last is what would let two texts decode to the
// same bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
    Base64Padding padding = Base64Padding::Required);

// base64_decode of the unpadded form into a buffer the caller reuses for
// one value after another: false, with `out` in any state, where
// base64_decode answers none. The buffer grows as a vector does, so it is
// for bytes that are no secret (sealed ones).
bool base64_decode_unpadded_into(std::string_view text, std::vector<std::uint8_t>& out,
                                 Base64Alphabet alphabet = Base64Alphabet::Standard);

// base64_decode into a string, for callers that compare and copy text.
std::optional<std::string> base64_decode_string(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                Base64Padding padding = Base64Padding::Required);

// Lenient reading, for text that comes from elsewhere: trims Unicode white
// space at both ends, accepts either alphabet (even mixed) and "=" padding
// in full, in part or not at all. Trailing bits must still be zero.
std::optional<std::vector<std::uint8_t>> base64_decode_lenient(std::string_view text);

// Every occurrence of the ASCII character `c` replaced by `with`; the
// replacement is not scanned again, so "\\" for "\" doubles each backslash
// once.
std::string replace_char(std::string_view text, char c, std::string_view with);

// ---- lines ----
// The lines of a text split at line feeds, a carriage return before a line
// feed dropped; a final line feed gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// ---- versions and URIs ----
// (major, minor) from the leading digits-and-dots run of a version text.
std::pair<std::uint32_t, std::uint32_t> parse_version(std::string_view text);

// Percent-encoding: every byte but ASCII letters, digits, "-._~" and the
// characters of `also_keep` becomes "%" and two upper-case hex digits (a
// non-ASCII character one escape per UTF-8 byte).
std::string percent_encode(std::string_view text, std::string_view also_keep = {});

// A user name or password for a connection string: percent_encode.
inline std::string encode_userinfo(std::string_view text) { return percent_encode(text); }

}  // namespace rz
