// The streaming JSON writer of a QueryResult: the text a large result goes
// out as, written straight from the rows.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "base/text.h"
#include "engines/cells.h"

namespace rz {

// Appends the compact JSON text of `r` to `out`, byte for byte what
// to_text(r.to_json()) gives, without building the JSON tree first: large
// results go to text at a fraction of the memory and time.
void write_query_result_json(const QueryResult& r, std::string& out);
std::string query_result_json_text(const QueryResult& r);
// The same text, as a text value (base/json.h), from a result that is given
// up: its rows' blocks become pieces of the value as they are, so that a
// large result is neither copied nor held twice on its way to text. `r`
// keeps everything but its rows.
Json query_result_text_value(QueryResult&& r);
// Appends the compact JSON text of one value (the writer the above uses).
void write_json_value(const Json& v, std::string& out);

// The scalar writers, each byte for byte nlohmann's compact text. A string
// keeps valid UTF-8 and has each ill-formed sequence replaced by U+FFFD;
// the strict form writes nothing and gives false when the bytes are not
// valid UTF-8.
void write_json_string(std::string_view s, std::string& out);
bool write_json_string_strict(std::string_view s, std::string& out);
void write_json_int(std::int64_t v, std::string& out);
void write_json_int(std::uint64_t v, std::string& out);
// A finite double (a non-finite one is written as null, as nlohmann does).
void write_json_double(double v, std::string& out);

// The same writers into memory the caller has made room for (a string
// needs at most 6 bytes per byte of it, plus 2): each answers the end of
// what it wrote. The strict string writer answers null, having written
// part of the string, when the bytes are not valid UTF-8.
inline constexpr std::size_t kJsonIntBound = 24;
inline constexpr std::size_t kJsonDoubleBound = 40;
char* write_json_string_to(std::string_view s, char* out);
// Room enough for either string writer: the worst case for a short string,
// the size it takes for a long one.
std::size_t json_string_room(std::string_view s);
char* write_json_string_strict_to(std::string_view s, char* out);
char* write_json_int_to(std::int64_t v, char* out);
char* write_json_int_to(std::uint64_t v, char* out);
char* write_json_double_to(double v, char* out);
// The text of a double when `text` names one exactly in plain decimal form
// (an optional minus, digits, and digits after a point, at most 15 of them
// significant, the value exactly a double): byte for byte what
// write_json_double_to writes for the double it reads as, without reading
// it. Null, having written nothing of use, for any other text (the caller
// reads it then). Needs kJsonDoubleBound bytes of room.
char* write_json_exact_decimal_to(std::string_view text, char* out);

// ---- bytes a string takes as they are ----

// Copies up to 16 bytes, `n` of them, in a few fixed-size moves that may
// overlap; nothing is read or written outside the `n` bytes.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t n) {
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    const char a = from[0], b = from[n / 2], c = from[n - 1];
    to[0] = a;
    to[n / 2] = b;
    to[n - 1] = c;
  }
}

// Bit i set when byte i of 16 at `p` cannot go into a JSON string as it is
// (json_bytes_to_look_at's bytes); zero when all of them can.
[[gnu::always_inline]] inline unsigned json_bytes_to_look_at_16(const char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Bytes past ASCII are negative as signed bytes, so one signed compare
  // finds them with the controls.
  const __m128i low = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i back = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, back))));
#else
  unsigned mask = 0;
  for (int k = 0; k < 16; ++k) {
    const unsigned char c = static_cast<unsigned char>(p[k]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') mask |= 1u << k;
  }
  return mask;
#endif
}

// Copies the `n` bytes at `from` to `to` when every one of them goes into
// a JSON string as it is, and answers true; answers false at the first
// that does not, having written some of them (no more than `n`).
[[gnu::always_inline]] inline bool copy_json_plain(char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (json_bytes_to_look_at_16(from + i) != 0) return false;
      std::memcpy(to + i, from + i, 16);
    }
    if (i < n) {
      if (json_bytes_to_look_at_16(from + n - 16) != 0) return false;
      std::memcpy(to + n - 16, from + n - 16, 16);
    }
    return true;
  }
  // A short cell is looked at as one word of two overlapping halves (or
  // its bytes padded with spaces), and copied the same way.
  std::uint64_t w = 0x2020202020202020ull;
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    if (json_bytes_to_look_at(a) != 0 || json_bytes_to_look_at(b) != 0) return false;
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
    return true;
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    w = (static_cast<std::uint64_t>(b) << 32) | a;
  } else if (n > 0) {
    w = (w & ~0xFFFFFFull) | static_cast<unsigned char>(from[0]) |
        (static_cast<std::uint64_t>(static_cast<unsigned char>(from[n / 2])) << 8) |
        (static_cast<std::uint64_t>(static_cast<unsigned char>(from[n - 1])) << 16);
  }
  if (json_bytes_to_look_at(w) != 0) return false;
  copy_short(to, from, n);
  return true;
}

}  // namespace rz
