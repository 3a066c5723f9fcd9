// The streaming JSON writer of QueryResult and of single values.
#include "engines/result_json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/json_text.h"
#include "base/text.h"

namespace rz {

// ---- JSON writer ----
//
// Strings are escaped the way nlohmann's compact dump does (short escapes for
// \b \f \n \r \t, \u00xx with lower-case digits for other controls, UTF-8
// passed through, ill-formed sequences replaced by U+FFFD), so the text is
// identical to to_text of the same tree.

namespace {

// From this length on a string's room is measured.
constexpr std::size_t kMeasuredFrom = 4096;

constexpr std::size_t kIllFormed = static_cast<std::size_t>(-1);

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Of eight bytes json_bytes_to_look_at marked some of, how many come
// before the first marked one (in memory order); 0 where that cannot be
// told from the marks.
constexpr std::size_t first_to_look_at(std::uint64_t look) {
  if constexpr (kLittleEndian) return static_cast<std::size_t>(std::countr_zero(look)) / 8;
  return 0;
}

// Writes the string at `p`, which has room for 6 bytes per byte of `s` plus
// 2, and answers how many bytes it wrote. Answers kIllFormed at the first
// ill-formed sequence when `Strict`, having written part of the string;
// otherwise replaces each such sequence. Without `Write` nothing is
// written: the answer is the size it takes.
template <bool Strict, bool Write>
std::size_t write_string_at(std::string_view s, char* p) {
  std::size_t w = 0;
  auto put = [p, &w](const char* from, std::size_t k) {
    if constexpr (Write) std::memcpy(p + w, from, k);
    w += k;
  };
  auto put1 = [p, &w](char c) {
    if constexpr (Write) p[w] = c;
    ++w;
  };
  static constexpr char kHex[] = "0123456789abcdef";
  const char* d = s.data();
  const std::size_t n = s.size();
  put1('"');
  std::size_t i = 0;
  while (i < n) {
    // Plain bytes go eight at a time; of eight with one to look at, those
    // before it go at once (all eight are written where there is room for
    // them, those after it are written over).
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, d + i, 8);
      if (const std::uint64_t look = json_bytes_to_look_at(word)) {
        const std::size_t plain = first_to_look_at(look);
        if constexpr (Write) std::memcpy(p + w, &word, 8);
        w += plain;
        i += plain;
        break;
      }
      put(d + i, 8);
      i += 8;
    }
    if (i >= n) break;
    if (kLittleEndian && i + 8 > n && n >= 8) {
      // Fewer than eight bytes are left: they are looked at as the last
      // eight of the string with those already written shifted out and
      // spaces shifted in, and those before the first to look at go at
      // once.
      std::uint64_t word;
      std::memcpy(&word, d + n - 8, 8);
      const unsigned done = static_cast<unsigned>(i - (n - 8)) * 8;
      word = (word >> done) | (0x2020202020202020ull << (64 - done));
      const std::uint64_t look = json_bytes_to_look_at(word);
      const std::size_t plain = look ? std::min(first_to_look_at(look), n - i) : n - i;
      if constexpr (Write) copy_short(p + w, d + i, plain);
      w += plain;
      i += plain;
      if (i >= n) break;
    }
    const unsigned char c = static_cast<unsigned char>(d[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      put1(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x80) {
      auto st = decode_utf8(s, i);
      if (st.valid) {
        put(d + i, st.length);
        i += st.length;
        continue;
      }
      if constexpr (Strict) return kIllFormed;
      put("\xEF\xBF\xBD", 3);
      i += st.length;
      continue;
    }
    put1('\\');
    switch (c) {
      case '"':
        put1('"');
        break;
      case '\\':
        put1('\\');
        break;
      case '\b':
        put1('b');
        break;
      case '\f':
        put1('f');
        break;
      case '\n':
        put1('n');
        break;
      case '\r':
        put1('r');
        break;
      case '\t':
        put1('t');
        break;
      default: {
        const char esc[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(esc, 5);
      }
    }
    ++i;
  }
  put1('"');
  return w;
}

// The same, answering the end of what it wrote (null: ill-formed).
template <bool Strict>
char* write_string_to(std::string_view s, char* p) {
  const std::size_t n = write_string_at<Strict, true>(s, p);
  return n == kIllFormed ? nullptr : p + n;
}

// Appends what a writer of at most `bound` bytes writes; false, with
// nothing appended, when it answers null.
template <typename Write>
bool append_written(std::string& out, std::size_t bound, Write write) {
  const std::size_t mark = out.size();
  bool ok = true;
  out.resize_and_overwrite(mark + bound, [&](char* data, std::size_t) {
    char* end = write(data + mark);
    ok = end != nullptr;
    return ok ? static_cast<std::size_t>(end - data) : mark;
  });
  return ok;
}

std::size_t string_bound(std::string_view s) {
  // A long string is measured rather than given room for its worst case.
  if (s.size() <= kMeasuredFrom) return 6 * s.size() + 2;
  return write_string_at<false, false>(s, nullptr);
}

void write_string(std::string_view s, std::string& out) {
  append_written(out, string_bound(s), [s](char* p) { return write_string_to<false>(s, p); });
}

template <typename I>
char* write_int_to(I v, char* p) {
  return std::to_chars(p, p + kJsonIntBound, v).ptr;
}

template <typename I>
void write_int(I v, std::string& out) {
  char buf[kJsonIntBound];
  out.append(buf, write_int_to(v, buf));
}

char* write_double_to(double v, char* p) {
  if (!std::isfinite(v)) {  // nlohmann writes null for these
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  return nlohmann::detail::to_chars(p, p + kJsonDoubleBound, v);
}

// 5^k, for k up to 27.
constexpr std::uint64_t pow5(int k) {
  std::uint64_t v = 1;
  for (int i = 0; i < k; ++i) v *= 5;
  return v;
}
constexpr int kMostSignificant = 15;

char* write_exact_decimal_to(std::string_view t, char* p) {
  // The significant digits, without the zeros that lead or end them, and
  // where the point goes: the text is digits * 10^-scale.
  const char* s = t.data();
  const std::size_t n = t.size();
  std::size_t i = 0;
  const bool negative = n > 0 && s[0] == '-';
  i += negative ? 1 : 0;
  char digits[kMostSignificant + 1];
  int count = 0;
  int zeros = 0;  // zeros after the last digit kept, not yet kept
  int scale = 0;
  std::uint64_t m = 0;
  auto take = [&](char c) {
    if (c == '0') {
      if (count > 0) ++zeros;
      return true;
    }
    if (count + zeros >= kMostSignificant) return false;
    for (; zeros > 0; --zeros) {
      digits[count++] = '0';
      m *= 10;
    }
    digits[count++] = c;
    m = m * 10 + static_cast<std::uint64_t>(c - '0');
    return true;
  };
  const std::size_t whole_from = i;
  while (i < n && is_ascii_digit(s[i]))
    if (!take(s[i++])) return nullptr;
  if (i == whole_from) return nullptr;
  const std::size_t whole_end = i;
  const bool point = i < n && s[i] == '.';
  if (point) {
    const std::size_t fraction_from = ++i;
    while (i < n && is_ascii_digit(s[i])) {
      if (!take(s[i++])) return nullptr;
      ++scale;
    }
    if (i == fraction_from) return nullptr;
  }
  if (i != n || count == 0) return nullptr;
  // The zeros not kept end the number: they scale it, they are no digits
  // of its own.
  scale -= zeros;
  if (scale <= 0) {
    // An integer: exact when it has at most 15 digits before the point.
    if (count - scale > kMostSignificant) return nullptr;
  } else {
    // A fraction m / 10^scale is a double exactly when 5^scale divides m
    // (m has at most 15 digits, so scale is at most 21 then).
    if (scale > 21 || m % pow5(scale) != 0) return nullptr;
  }
  // Such a double's shortest digits are these: no other number of as few
  // digits lies within half its unit in the last place, which is less
  // than a fifth of the last digit's. So its text is the one the double
  // writer gives (the same layout step after the same digits).
  //
  // Most texts are laid out as that writer lays them out already: no zero
  // leads the whole part, and there is no point (the writer adds ".0"), or
  // the fraction ends in a digit other than zero and, for a number below
  // one, fewer than four zeros lead it.
  const bool whole_plain = whole_end - whole_from == 1 || s[whole_from] != '0';
  const int point_at = count - scale;  // the point's place after the first digit
  if (whole_plain && (!point || (s[n - 1] != '0' && point_at > -4))) {
    if (n <= 16)
      copy_short(p, s, n);
    else
      std::memcpy(p, s, n);
    p += n;
    if (!point) {
      std::memcpy(p, ".0", 2);
      p += 2;
    }
    return p;
  }
  if (negative) *p++ = '-';
  std::memcpy(p, digits, static_cast<std::size_t>(count));
  return nlohmann::detail::dtoa_impl::format_buffer(p, count, -scale, -4,
                                                    std::numeric_limits<double>::digits10);
}

void write_double(double v, std::string& out) {
  char buf[kJsonDoubleBound];
  out.append(buf, write_double_to(v, buf));
}

void write_opt_u64(const std::optional<std::uint64_t>& v, std::string& out) {
  if (v)
    write_int(*v, out);
  else
    out.append("null");
}

}  // namespace

void write_json_string(std::string_view s, std::string& out) { write_string(s, out); }

bool write_json_string_strict(std::string_view s, std::string& out) {
  return append_written(out, string_bound(s), [s](char* p) { return write_string_to<true>(s, p); });
}

void write_json_int(std::int64_t v, std::string& out) { write_int(v, out); }
void write_json_int(std::uint64_t v, std::string& out) { write_int(v, out); }
void write_json_double(double v, std::string& out) { write_double(v, out); }

char* write_json_string_to(std::string_view s, char* out) { return write_string_to<false>(s, out); }
char* write_json_string_strict_to(std::string_view s, char* out) {
  return write_string_to<true>(s, out);
}
std::size_t json_string_room(std::string_view s) { return string_bound(s); }
char* write_json_int_to(std::int64_t v, char* out) { return write_int_to(v, out); }
char* write_json_int_to(std::uint64_t v, char* out) { return write_int_to(v, out); }
char* write_json_double_to(double v, char* out) { return write_double_to(v, out); }
char* write_json_exact_decimal_to(std::string_view text, char* out) {
  return write_exact_decimal_to(text, out);
}

void write_json_value(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      write_int(v.get<std::int64_t>(), out);
      return;
    case Json::value_t::number_unsigned:
      write_int(v.get<std::uint64_t>(), out);
      return;
    case Json::value_t::number_float:
      write_double(v.get<double>(), out);
      return;
    case Json::value_t::string:
      write_string(v.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_json_value(e, out);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_string(it.key(), out);
        out.push_back(':');
        write_json_value(it.value(), out);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out.append(to_text(v));
      return;
  }
}

namespace {

// The result's text around its rows, which `write_rows` appends.
template <typename WriteRows>
void write_result(const QueryResult& r, WriteRows write_rows, std::string& out) {
  out.append("{\"columns\":[");
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    if (i) out.push_back(',');
    out.append("{\"name\":");
    write_string(r.columns[i].name, out);
    out.append(",\"typeName\":");
    write_string(r.columns[i].type_name, out);
    out.push_back('}');
  }
  out.append("],\"rows\":");
  write_rows(out);
  out.append(",\"docs\":");
  if (r.docs) {
    out.push_back('[');
    for (std::size_t i = 0; i < r.docs->size(); ++i) {
      if (i) out.push_back(',');
      write_json_value((*r.docs)[i], out);
    }
    out.push_back(']');
  } else {
    out.append("null");
  }
  out.append(",\"text\":");
  if (r.text)
    write_string(*r.text, out);
  else
    out.append("null");
  out.append(",\"affected\":");
  write_opt_u64(r.affected, out);
  out.append(",\"total\":");
  write_opt_u64(r.total, out);
  out.append(r.truncated ? ",\"truncated\":true" : ",\"truncated\":false");
  out.append(",\"elapsedMs\":");
  write_int(r.elapsed_ms, out);
  out.append(",\"statement\":");
  write_string(r.statement, out);
  out.append(r.write ? ",\"write\":true" : ",\"write\":false");
  out.append(",\"limited\":");
  write_opt_u64(r.limited, out);
  if (r.rolled_back) out.append(",\"rolledBack\":true");
  out.push_back('}');
}

// Rows are the bulk and their size is known: one allocation in general.
std::size_t text_size_guess(const QueryResult& r) {
  return 256 + r.statement.size() + r.columns.size() * 48 + r.rows.text_bytes() + r.rows.size();
}

}  // namespace

void write_query_result_json(const QueryResult& r, std::string& out) {
  write_result(
      r, [&r](std::string& o) { r.rows.write_json(o); }, out);
}

std::string query_result_json_text(const QueryResult& r) {
  std::string out;
  out.reserve(text_size_guess(r));
  write_query_result_json(r, out);
  return out;
}

Json query_result_text_value(QueryResult&& r) {
  // Everything but the rows is small: it is written first, and goes before
  // and after the rows' own pieces.
  std::string around;
  std::size_t rows_at = 0;
  write_result(
      r, [&rows_at](std::string& o) { rows_at = o.size(); }, around);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(around.data());
  // The count goes with the text, for the summaries that count the rows.
  const std::size_t rows = r.rows.size();
  auto blocks = r.rows.take_json_pieces();
  std::vector<std::vector<std::uint8_t>> pieces;
  pieces.reserve(blocks.size() + 2);
  pieces.emplace_back(bytes, bytes + rows_at);
  for (auto& block : blocks) pieces.push_back(std::move(block));
  pieces.emplace_back(bytes + rows_at, bytes + around.size());
  return text_value(std::move(pieces), rows);
}

}  // namespace rz
