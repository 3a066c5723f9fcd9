// UTF-8, white space and hexadecimal helpers.
#include "engines/text.h"

namespace rz {

// Needs pos < s.size(). The lead byte fixes how many bytes follow and each adds six bits: E2 82 AC
// starts at 2, becomes 0x82, then 0x20AC with length 3. C0, C1, F5 and above, and a lone
// continuation byte, fail at once with length 1.
Utf8Step decode_utf8(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // On a bad or missing byte `i` is the number of good bytes before it, so the bad byte is
    // decoded again by itself: E2 82 41 gives length 2, then 41 as a letter.
    if (pos + i >= s.size()) return {0xFFFD, i, false};
    const unsigned char t = b(pos + i);
    const unsigned char tlo = i == 1 ? lo : 0x80, thi = i == 1 ? hi : 0xBF;
    if (t < tlo || t > thi) return {0xFFFD, i, false};
    cp = (cp << 6) | (t & 0x3F);
  }
  return {cp, need + 1, true};
}

// Skips ASCII bytes without a decode call; empty input is valid.
bool is_valid_utf8_text(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto st = decode_utf8(s, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

// Picks one to four bytes by size, so U+00FC becomes C3 BC. Surrogates and values above U+10FFFF
// are not checked here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8_text(s)) return std::string(s);
  std::string out;
  // One bad byte grows to the three bytes of U+FFFD; the spare eight avoid a reallocation when
  // there are few of them.
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    auto st = decode_utf8(s, i);
    if (st.valid)
      out.append(s.substr(i, st.length));
    else
      append_utf8(out, 0xFFFD);
    i += st.length;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {
// Length of the white-space code point ending at `end` (exclusive), 0 if none.
std::size_t space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  const unsigned char c = static_cast<unsigned char>(s[end - 1]);
  if (c < 0x80) return is_unicode_space(c) ? 1 : 0;
  std::size_t start = end - 1;
  // Steps back over continuation bytes to a possible lead, at most four bytes in all: from the end
  // of E3 80 80 it reaches E3.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  auto st = decode_utf8(s, start);
  // The sequence must end exactly at `end`. In 20 80 the space is one byte long and stops short of
  // the stray 80, so nothing is trimmed.
  if (st.valid && start + st.length == end && is_unicode_space(st.code_point)) return st.length;
  return 0;
}
}  // namespace

std::string_view trim_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto st = decode_utf8(s, i);
    // Stops at an ill-formed byte, which is thus kept as text.
    if (!st.valid || !is_unicode_space(st.code_point)) break;
    i += st.length;
  }
  return s.substr(i);
}

std::string_view trim_space(std::string_view s) {
  s = trim_space_start(s);
  std::size_t end = s.size();
  while (std::size_t n = space_before(s, end)) end -= n;
  return s.substr(0, end);
}

// Grows `out` once and fills it through a pointer. `bytes` must not view into `out`, since the
// resize may move its buffer.
void append_hex_lower(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 0xF];
  }
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  append_hex_lower(out, bytes);
  return out;
}

}  // namespace rz
