// Small text helpers shared by the cell code, redaction and the filters:
// UTF-8 decoding with the standard replacement of invalid sequences,
// Unicode white space, and lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rz {

// One decoded code point. `valid` false means the bytes at the position do
// not start a well-formed sequence; `length` is then the maximal ill-formed
// prefix to replace by one U+FFFD (at least 1), as Unicode recommends.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8_text(std::string_view text);

// The bytes decoded as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// White space in Unicode's sense (White_Space property).
bool is_unicode_space(char32_t cp);
// `text` without Unicode white space at either end.
std::string_view trim_space(std::string_view text);
std::string_view trim_space_start(std::string_view text);

// Lower-case hexadecimal of every byte, two digits per byte.
std::string hex_lower(std::string_view bytes);
void append_hex_lower(std::string& out, std::string_view bytes);

}  // namespace rz
