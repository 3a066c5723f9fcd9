// ASCII, UTF-8, hexadecimal and base64 helpers.
//
// Base64 has one strict decoder core: it decodes unpadded text over one
// alphabet and refuses everything else (characters outside the alphabet,
// including "=", a length that leaves a single character over, and bits set
// in the unused tail of the last character). The padded and lenient forms
// check or strip the padding and hand the rest to the same core, so every
// form stays canonical.
#include "base/text.h"

#include <array>
#include <charconv>

namespace rz {

// Converts, checks and trims byte text without a locale and without state beyond constant tables.
// The UTF-8 routines all step through decode_utf8, which reports at least one byte consumed even
// for ill-formed input, so their loops always advance. Validation, lossy repair, counting and
// Unicode trimming differ only in what they do with each step. Base64 calls pick an alphabet,
// settle the padding and then meet in decode_unpadded_into, while encoding goes through one shared
// encode. Functions that return a string_view return a part of their argument, so the caller's
// bytes must outlive the result.
std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Folding maps one byte to one byte, so texts of different length can never match and the size
// check also keeps b[i] in range.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  // The size test comes first so that the cut is exactly as long as the prefix; an empty prefix
  // matches every text.
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_ascii_end(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  return trim_ascii_end(text);
}

// Needs pos < s.size(), since the lead byte is read unchecked. The lead byte fixes how many bytes
// follow and which range the second may take; later bytes only need to be 80 to BF.
Utf8Step decode_utf8(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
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
    // Reached by a stray continuation byte (80 to BF), by C0 and C1, and by F5 to FF; one byte is
    // consumed so that the caller can try again at the next.
    return {0xFFFD, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // On failure i is the number of bytes that were still acceptable, and the offending byte is
    // not consumed. E2 82 followed by "A" gives length 2, and "A" is then decoded on its own.
    if (pos + i >= s.size()) return {0xFFFD, i, false};
    const unsigned char t = b(pos + i);
    const unsigned char tlo = i == 1 ? lo : 0x80, thi = i == 1 ? hi : 0xBF;
    if (t < tlo || t > thi) return {0xFFFD, i, false};
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (t & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // A shortcut for ASCII bytes, which decode_utf8 would accept with length 1 anyway.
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

// Picks the shortest form by range, the only one decode_utf8 accepts. The value itself is not
// checked, so it has to be a Unicode scalar value already. U+20AC takes the three-byte branch and
// gives E2 82 AC.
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
  // Well-formed text is copied whole; only text with a bad sequence pays for the piecewise rebuild
  // below.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // Only an estimate: a replacement takes three bytes and may stand for a single bad one, so the
  // string can still grow.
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

// Zero-width characters such as U+200B and U+FEFF are not in this set, so trimming stops at them.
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
  // Walks back over continuation bytes to a possible lead byte, at most four bytes in all, the
  // longest UTF-8 form. For E2 80 83 (U+2003) start moves from the last byte to E2.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  auto st = decode_utf8(s, start);
  // The decoded sequence must end exactly at `end`. With a space followed by a stray 80, the walk
  // lands on the space, but its length of 1 falls short of `end`, so nothing is trimmed.
  if (st.valid && start + st.length == end && is_unicode_space(st.code_point)) return st.length;
  return 0;
}
}  // namespace

std::string_view trim_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto st = decode_utf8(s, i);
    if (!st.valid || !is_unicode_space(st.code_point)) break;
    i += st.length;
  }
  return s.substr(i);
}

std::string_view trim_space(std::string_view s) {
  // The front goes first; if the text is all white space it is empty after this, and space_before
  // answers 0 at once.
  s = trim_space_start(s);
  std::size_t end = s.size();
  while (std::size_t n = space_before(s, end)) end -= n;
  return s.substr(0, end);
}

void append_hex_lower(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  // Room for all digits is made once and then filled through a raw pointer. As this may move the
  // buffer of `out`, `bytes` must not be a view into `out`.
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

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable t{};
  // -1 marks a byte outside the alphabet. Letters get 0 to 63, so the sign alone tells the two
  // apart.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = make_table(kStdAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 input bytes reserve 8 characters. Unpadded output may use
  // a little less.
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
    // The missing bytes count as zero, which leaves the unused low bits of the last letter zero,
    // as the decoder demands. The byte 4D gives letters 19 and 16, so "TQ==" with padding.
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

// Replaces `out` with the bytes; false (with `out` in any state) when the
// text is not base64 of this table.
bool decode_unpadded_into(std::string_view text, const DecodeTable& table,
                          std::vector<std::uint8_t>& out) {
  // A single left-over letter carries six bits, too few for a byte, so no input could have
  // produced it.
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return false;
  // Emptying first means a reallocation has no old bytes to carry over, while the capacity stays
  // for a caller that reuses the buffer.
  out.clear();
  // Exact size up front: decoded secrets must not leave copies behind in
  // buffers a growing vector gave up.
  const std::size_t whole = text.size() / 4;
  // Two left-over letters give one byte and three give two: 7 letters make 3 + 2 = 5 bytes.
  const std::size_t size = whole * 3 + (rest == 0 ? 0 : rest - 1);
  out.reserve(size);
  out.resize(size);
  // Four letters at a time into three bytes; a letter outside the table
  // has the sign bit set, and so has the four's union.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* to = out.data();
  for (std::size_t i = 0; i < whole; ++i, in += 4, to += 3) {
    const std::int8_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    if ((a | b | c | d) < 0) return false;
    // All four values are 0 to 63 here, so widening them brings in no sign bits. "TWFu" is 19, 22,
    // 5, 46, which joins to 0x4D616E, the bytes of "Man".
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                            (std::uint32_t(c) << 6) | std::uint32_t(d);
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
  }
  // `in` and `to` now stand just past the whole groups, so the tail is read and written from index
  // 0.
  std::uint32_t acc = 0;
  int held = 0;
  for (std::size_t i = 0; i < rest; ++i) {
    const std::int8_t v = table[in[i]];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    ++held;
  }
  if (held == 2) {
    // Two letters hold 12 bits, of which the low four are unused. "TQ" gives 1232, with those bits
    // zero, and decodes to 77; "TR" gives 1233 and is refused.
    if (acc & 0x0F) return false;
    to[0] = static_cast<std::uint8_t>(acc >> 4);
  } else if (held == 3) {
    // Three letters hold 18 bits, so two are unused; the upper 16 are the two bytes.
    if (acc & 0x03) return false;
    to[0] = static_cast<std::uint8_t>(acc >> 10);
    to[1] = static_cast<std::uint8_t>(acc >> 2);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view text,
                                                         const DecodeTable& table) {
  std::vector<std::uint8_t> out;
  if (!decode_unpadded_into(text, table, out)) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  return encode(bytes, alphabet == Base64Alphabet::Standard ? kStdAlphabet : kUrlAlphabet,
                padding == Base64Padding::Required);
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       alphabet, padding);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet,
                                                       Base64Padding padding) {
  const DecodeTable& table = alphabet == Base64Alphabet::Standard ? kStdTable : kUrlTable;
  // Any "=" still in the text is refused by the core, as neither table contains it.
  if (padding == Base64Padding::None) return decode_unpadded(text, table);
  if (text.size() % 4 != 0) return std::nullopt;
  // Counts two "=" at most; a third stays in the body, where the table refuses it. Empty text has
  // no padding and decodes to no bytes.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // With padding the last group is always full; two "=" after two
  // characters, one after three.
  const std::string_view body = text.substr(0, text.size() - pad);
  if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  return decode_unpadded(body, table);
}

bool base64_decode_unpadded_into(std::string_view text, std::vector<std::uint8_t>& out,
                                 Base64Alphabet alphabet) {
  return decode_unpadded_into(text, alphabet == Base64Alphabet::Standard ? kStdTable : kUrlTable,
                              out);
}

std::optional<std::string> base64_decode_string(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
  auto bytes = base64_decode(text, alphabet, padding);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::vector<std::uint8_t>> base64_decode_lenient(std::string_view text) {
  std::string normal(trim_space(text));
  // Folds the standard alphabet's two special letters onto the URL-safe ones, so a single table
  // reads either form or a mixture. White space inside the text is left in place and refused
  // later.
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
  // "TQ", "TQ=" and "TQ==" all pass, while "TWFu=" is refused. A remainder of 1 allows no padding
  // and fails in the core.
  const std::size_t max_pad = rest == 2 ? 2 : rest == 3 ? 1 : 0;
  if (pad > max_pad) return std::nullopt;
  return decode_unpadded(body, kUrlTable);
}

std::pair<std::uint32_t, std::uint32_t> parse_version(std::string_view text) {
  text = trim_space(text);
  // Text that does not start with a digit or dot, such as "v16", gives an empty run and so (0, 0).
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  std::string_view run = text.substr(0, n);
  std::uint32_t parts[2] = {0, 0};
  int found = 0;
  while (!run.empty() && found < 2) {
    auto dot = run.find('.');
    auto piece = run.substr(0, dot);
    run = dot == std::string_view::npos ? std::string_view{} : run.substr(dot + 1);
    // Empty pieces from leading or doubled dots take no slot: "8..4" gives (8, 4).
    if (piece.empty()) continue;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // A number too large for 32 bits counts as 0 but still takes its slot, so "99999999999.3"
    // gives (0, 3). Pieces after the second are ignored, and a missing one stays 0.
    parts[found++] = (ec == std::errc() && p == piece.data() + piece.size()) ? v : 0;
  }
  return {parts[0], parts[1]};
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The c < 0x80 test applies also_keep to ASCII only, so a multi-byte character listed there is
    // still escaped whole: U+00E9 becomes "%C3%A9". "%" itself is escaped to "%25" unless
    // also_keep lists it.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' ||
                      (c < 0x80 && also_keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_utf8(text, pos).length;
  return n;
}

std::string_view char_prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Advancing by whole decoded steps means the cut never falls inside a well-formed character.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += decode_utf8(text, pos).length;
  return text.substr(0, pos);
}

std::string replace_char(std::string_view text, char c, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c)
      out += with;
    else
      out += ch;
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // Only one carriage return directly before a line feed is dropped; one at the end of an
    // unterminated last line stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    // After a final line feed nothing remains and the loop ends without another line, while an
    // empty line in the middle is kept: "a\r\n\nb\n" gives "a", "" and "b".
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace rz
