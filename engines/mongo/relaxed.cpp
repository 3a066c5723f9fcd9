// The relaxed JSON reader over decoded code points.
#include "engines/mongo/relaxed.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/text.h"

namespace rz {

// A value holds nested values in `items` and `members`, so a copy duplicates the whole subtree
// beneath it. The noexcept moves let a growing vector of values move its elements on reallocation
// instead of copying them.
RelaxedValue::RelaxedValue() = default;
RelaxedValue::~RelaxedValue() = default;
RelaxedValue::RelaxedValue(const RelaxedValue&) = default;
RelaxedValue& RelaxedValue::operator=(const RelaxedValue&) = default;
RelaxedValue::RelaxedValue(RelaxedValue&&) noexcept = default;
RelaxedValue& RelaxedValue::operator=(RelaxedValue&&) noexcept = default;

namespace {

// The ASCII classes of base/text.h, for code points.
bool ascii_digit(char32_t c) { return c < 0x80 && is_ascii_digit(static_cast<char>(c)); }

// The range test must come before the cast: U+0141 cut down to one byte would be 0x41 and pass for
// "A".
bool ascii_alpha(char32_t c) { return c < 0x80 && is_ascii_alpha(static_cast<char>(c)); }

// Gives -1 for anything that is not a hexadecimal digit, so callers test the sign before using the
// value.
int hex_digit(char32_t c) { return c < 0x80 ? hex_digit_value(static_cast<char>(c)) : -1; }

// Letters and digits of names and bare keys: Alphabetic, or a number of
// category Nd, Nl or No.
bool is_word_char(char32_t c) {
  // ASCII is settled here without the ICU property lookups below.
  if (c < 0x80) return ascii_alpha(c) || ascii_digit(c);
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

// Identifiers use this set, and `identifier()` additionally refuses a leading ASCII digit.
bool is_name_char(char32_t c) { return is_word_char(c) || c == '$' || c == '_'; }

// A bare key may hold dots, so {a.b: 1} has the single key "a.b"; an identifier in value position
// stops at the dot.
bool is_key_char(char32_t c) { return is_name_char(c) || c == '.'; }

bool is_quote(char32_t c) { return c == '"' || c == '\'' || c == '`'; }

// Characters that messages write as \u{...}: controls, format, private and
// unassigned code points, separators other than the plain space, and
// combining marks (which would otherwise join the character before them).
bool needs_code_escape(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const auto mask = U_GET_GC_MASK(cp);
  // ICU counts combining marks and separators as printable, so they need their own tests ahead of
  // `u_isprint`, which catches controls, format, private and unassigned code points.
  if (mask & U_GC_M_MASK) return true;
  if (mask & (U_GC_ZL_MASK | U_GC_ZP_MASK)) return true;
  if ((mask & U_GC_ZS_MASK) && c != ' ') return true;
  return !u_isprint(cp);
}

// Most typed text is ASCII: those characters skip the general encoder.
inline void put_char(std::string& out, char32_t c) {
  if (c < 0x80)
    out.push_back(static_cast<char>(c));
  else
    append_utf8(out, c);
}

// Takes the half-open range [from, to). Both ends may lie beyond the text: `to` is clamped and an
// empty or inverted range gives an empty string.
std::string to_utf8(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  std::string out;
  to = std::min(to, chars.size());
  if (from < to) out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) put_char(out, chars[i]);
  return out;
}

std::string char_text(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// An unsigned hexadecimal number with one optional leading "+"; none when
// empty, not hexadecimal, or above `max`.
std::optional<std::uint64_t> read_hex(const std::vector<char32_t>& digits, std::uint64_t max) {
  std::size_t i = 0;
  if (i < digits.size() && digits[i] == '+') ++i;
  // Reached with nothing left to read, which covers both the empty input and a lone "+".
  if (i == digits.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < digits.size(); ++i) {
    const int d = hex_digit(digits[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
    // Checking after each digit also keeps `v` from wrapping: with a `max` of at most 0xFFFFFFFF,
    // as the callers here pass, the next multiplication by 16 fits easily in 64 bits. Leading
    // zeros cost nothing.
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace

// The whole text must be one signed decimal integer within 64 bits; none otherwise. "+5" gives 5,
// while "12a", "+-5" and 9223372036854775808 give none. `number()` relies on that last case to
// fall back to a double.
std::optional<std::int64_t> read_decimal_int(std::string_view s) {
  // `std::from_chars` takes a minus but no plus, so the plus is removed here. A minus behind it
  // has to be refused by hand, or "+-5" would read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty() || s == "-") return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Magnitudes beyond the double range give an infinity, those below it a
// zero, each with the literal's sign.
std::optional<double> read_decimal_double(std::string_view s) {
  // The shape is checked by hand before converting, because `std::from_chars` would also accept
  // words such as "inf" and "nan". The sign is set aside, since a leading plus would make the
  // conversion fail.
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t mantissa = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and ".e5" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over means the text is not one number, as in "1.2.3". From here on, text after
  // the mantissa can only be a complete exponent.
  if (i != s.size()) return std::nullopt;

  const std::string_view body = s.substr(mantissa);
  double v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: the decimal exponent of the first non-zero
    // digit decides between overflow and underflow.
    long long lead = 0;  // position of the first non-zero digit, relative to the point
    bool found = false;
    // `place` starts at the count of integer digits and drops by one per digit. For "1e400" the
    // first digit has place 1, and 1 + 400 is above zero, so the result is infinity. For
    // "0.001e-400" the 1 has place -2, and -2 - 400 is below zero, so the result is 0.
    long long place = static_cast<long long>(int_digits);
    for (std::size_t k = mantissa; k < mantissa_end; ++k) {
      if (s[k] == '.') continue;
      if (s[k] != '0') {
        lead = place;
        found = true;
        break;
      }
      --place;
    }
    long long exponent = 0;
    if (mantissa_end < s.size()) {
      std::string_view e = s.substr(mantissa_end + 1);
      const bool neg_exp = e.starts_with('-');
      if (e.starts_with('+') || e.starts_with('-')) e.remove_prefix(1);
      // The cap keeps a very long run of exponent digits from overflowing `exponent`; only the
      // sign of the sum with `lead` matters afterwards.
      for (char c : e) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
      if (neg_exp) exponent = -exponent;
    }
    v = found && lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign goes on last, so "-0.0" keeps its negative zero and "-1e400" becomes negative
  // infinity.
  return negative ? -v : v;
}

// Shortest digits that read back as the same double, never with an exponent: 1.0 gives "1" and
// 1e21 gives "1" followed by 21 zeros.
std::string plain_number_text(double v) {
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (std::isnan(v)) return "NaN";
  // Fixed notation needs 309 digits for the largest doubles and well over 300 decimal places for
  // the smallest ones; 400 holds either with its sign.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

namespace {

// The text of a number used as an object key.
std::string number_key(const RelaxedValue& v) {
  if (v.kind == RelaxedValue::Kind::Integer) return std::to_string(v.integer);
  return plain_number_text(v.number);
}

RelaxedValue make(RelaxedValue::Kind kind) {
  RelaxedValue v;
  v.kind = kind;
  return v;
}

RelaxedValue make_double(double d) {
  RelaxedValue v = make(RelaxedValue::Kind::Double);
  v.number = d;
  return v;
}

}  // namespace

// Decodes the whole text up front, so `pos_` and the reported columns count code points, not
// bytes. An invalid sequence becomes U+FFFD and parsing goes on. The byte count is an upper bound
// for the number of code points, so the reserve suffices.
RelaxedParser::RelaxedParser(std::string_view text) {
  chars_.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      chars_.push_back(byte);
      ++i;
      continue;
    }
    const auto step = decode_utf8(text, i);
    chars_.push_back(step.valid ? step.code_point : U'\uFFFD');
    i += step.length;
  }
}

std::optional<char32_t> RelaxedParser::peek(std::size_t ahead) const {
  if (pos_ >= chars_.size() || ahead >= chars_.size() - pos_) return std::nullopt;
  return chars_[pos_ + ahead];
}

// At the end of input `peek()` is empty and compares unequal to every character, so callers need
// no separate end test.
bool RelaxedParser::next_is(char32_t c) const { return peek() == c; }

std::string RelaxedParser::text(std::size_t from, std::size_t to) const {
  return to_utf8(chars_, from, to);
}

// Recounts from the start of the text, so the parsing methods can move `pos_` freely without
// keeping line numbers. A newline sets the column to 1 for the character after it: in "a\nbc" the
// c is in column 2 of the second line.
LineCol RelaxedParser::line_col() const {
  LineCol lc;
  const std::size_t end = std::min(pos_, chars_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (chars_[i] == '\n') {
      ++lc.line;
      lc.column = 1;
    } else {
      ++lc.column;
    }
  }
  return lc;
}

// The position reported is wherever `pos_` stands, so callers must move it to the place to blame
// before calling.
EngineError RelaxedParser::error_at(std::string_view message) const {
  const LineCol lc = line_col();
  return EngineError::parse(std::string(message) + " at line " + std::to_string(lc.line) +
                            ", column " + std::to_string(lc.column));
}

void RelaxedParser::skip_blank() {
  const std::size_t n = chars_.size();
  while (pos_ < n) {
    const char32_t c = chars_[pos_];
    if (is_unicode_space(c)) {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < n && chars_[pos_ + 1] == '*') {
      std::size_t i = pos_ + 2;
      while (i + 1 < n && !(chars_[i] == '*' && chars_[i + 1] == '/')) ++i;
      pos_ = i + 1 < n ? i + 2 : n;
    } else if (c == '/' && pos_ + 1 < n && chars_[pos_ + 1] == '/') {
      while (pos_ < n && chars_[pos_] != '\n') ++pos_;
    } else {
      return;
    }
  }
}

// On failure the blanks stay skipped but the word is not consumed, so `pos_` points at the
// offending character for the caller's message.
std::optional<std::string> RelaxedParser::identifier() {
  skip_blank();
  const std::size_t start = pos_;
  std::size_t end = start;
  while (end < chars_.size() && is_name_char(chars_[end])) ++end;
  if (end == start || ascii_digit(chars_[start])) return std::nullopt;
  pos_ = end;
  return to_utf8(chars_, start, end);
}

// Consumes the character only on success; otherwise the error points at what was found in its
// place.
EngineResult<void> RelaxedParser::expect(char32_t c) {
  skip_blank();
  const auto found = peek();
  if (!found) return engine_fail(error_at("expected '" + char_text(c) + "' but the input ended"));
  if (*found != c) {
    return engine_fail(
        error_at("expected '" + char_text(c) + "' but found '" + char_text(*found) + "'"));
  }
  ++pos_;
  return {};
}

// Skips blanks even when it returns false.
bool RelaxedParser::eat(char32_t c) {
  skip_blank();
  if (!next_is(c)) return false;
  ++pos_;
  return true;
}

// `value_at` recurses once per level, so this limit bounds the stack used by hostile or broken
// nesting. Arrays, objects and call arguments count as levels; plain values do not. The outermost
// container has depth 0.
EngineResult<void> RelaxedParser::enter(std::size_t depth) const {
  if (depth < kMaxRelaxedDepth) return {};
  return engine_fail(
      error_at("nesting deeper than " + std::to_string(kMaxRelaxedDepth) + " levels"));
}

EngineResult<RelaxedValue> RelaxedParser::value() { return value_at(0); }

// The first character after blanks picks the reader, and each reader expects `pos_` to be on that
// character. Whatever matches no other case goes to `name_value`, which also reports stray
// characters.
EngineResult<RelaxedValue> RelaxedParser::value_at(std::size_t depth) {
  skip_blank();
  const auto c = peek();
  if (!c) return engine_fail(error_at("expected a value but the input ended"));
  if (is_quote(*c)) {
    auto s = string();
    if (!s) return std::unexpected(std::move(s.error()));
    RelaxedValue v = make(RelaxedValue::Kind::String);
    v.text = std::move(*s);
    return v;
  }
  if (*c == '/') return regex();
  if (*c == '[') return array(depth);
  if (*c == '{') return object(depth);
  if (ascii_digit(*c) || *c == '+' || *c == '-' || *c == '.') return number();
  return name_value(depth);
}

EngineResult<std::string> RelaxedParser::string() {
  const std::size_t n = chars_.size();
  if (!peek() || !is_quote(chars_[pos_])) return engine_fail(error_at("expected a string"));
  const char32_t q = chars_[pos_];
  std::string out;
  // Three double quotes open a raw string: its content is copied as it stands, backslashes and
  // newlines included. Two quotes not followed by a third are an ordinary empty string.
  if (q == '"' && pos_ + 2 < n && chars_[pos_ + 1] == '"' && chars_[pos_ + 2] == '"') {
    std::size_t i = pos_ + 3;
    while (i + 2 < n && !(chars_[i] == '"' && chars_[i + 1] == '"' && chars_[i + 2] == '"')) ++i;
    if (i + 2 >= n) {
      pos_ = n;
      return engine_fail(error_at("unterminated \"\"\" string"));
    }
    out = to_utf8(chars_, pos_ + 3, i);
    pos_ = i + 3;
    return out;
  }
  ++pos_;
  // Newlines are accepted inside an ordinary string and kept.
  while (pos_ < n) {
    const char32_t c = chars_[pos_];
    if (c == q) {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= n) break;
      if (auto e = escape(out); !e) return std::unexpected(std::move(e.error()));
      continue;
    }
    put_char(out, c);
    ++pos_;
  }
  pos_ = n;
  return engine_fail(error_at("unterminated string"));
}

// At the character after a backslash, which exists.
EngineResult<void> RelaxedParser::escape(std::string& out) {
  const std::size_t n = chars_.size();
  const char32_t c = chars_[pos_++];
  switch (c) {
    // A backslash before a newline continues the string on the next line and adds nothing to it.
    case '\n':
      return {};
    case '0':
      out += '\0';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'v':
      out += '\v';
      return {};
    case 'x': {
      const std::size_t end = std::min(pos_ + 2, n);
      const std::vector<char32_t> digits(chars_.begin() + pos_, chars_.begin() + end);
      pos_ = end;
      const auto v = read_hex(digits, 0xFF);
      if (!v) return engine_fail(error_at("bad \\x escape"));
      append_utf8(out, static_cast<char32_t>(*v));
      return {};
    }
    case 'u':
      break;
    default:
      // Any other escaped character stands for itself, which covers quotes, the backslash and the
      // slash.
      append_utf8(out, c);
      return {};
  }
  std::vector<char32_t> digits;
  if (pos_ < n && chars_[pos_] == '{') {
    std::size_t close = pos_ + 1;
    while (close < n && chars_[close] != '}') ++close;
    digits.assign(chars_.begin() + pos_ + 1, chars_.begin() + close);
    pos_ = close + 1;  // beyond the end when the brace never closes
  } else {
    const std::size_t end = std::min(pos_ + 4, n);
    digits.assign(chars_.begin() + pos_, chars_.begin() + end);
    pos_ = end;
  }
  const auto v = read_hex(digits, 0xFFFFFFFF);
  if (!v) return engine_fail(error_at("bad \\u escape"));
  std::uint64_t cp = *v;
  if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 <= n && chars_[pos_] == '\\' &&
      chars_[pos_ + 1] == 'u') {
    const std::vector<char32_t> low_digits(chars_.begin() + pos_ + 2, chars_.begin() + pos_ + 6);
    const auto low = read_hex(low_digits, 0xFFFFFFFF);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      cp = 0x10000 + ((cp & 0x3FF) << 10) + (*low & 0x3FF);
      pos_ += 6;
    }
  }
  // Lone surrogates and values above 0x10FFFF have no UTF-8 form, so they become U+FFFD instead of
  // failing the parse.
  const bool scalar = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  append_utf8(out, scalar ? static_cast<char32_t>(cp) : U'\uFFFD');
  return {};
}

EngineResult<RelaxedValue> RelaxedParser::number() {
  const std::size_t n = chars_.size();
  const std::size_t start = pos_;
  const bool negative = next_is('-');
  if (negative || next_is('+')) ++pos_;

  if (next_is('0') && (peek(1) == U'x' || peek(1) == U'X')) {
    pos_ += 2;
    std::int64_t v = 0;
    bool ok = pos_ < n && hex_digit(chars_[pos_]) >= 0;
    for (; pos_ < n && hex_digit(chars_[pos_]) >= 0; ++pos_) {
      // Tested before the multiplication: at or below max >> 4, `v` times 16 plus 15 still fits.
      // After an overflow the loop keeps consuming digits without adding them.
      if (v > (std::numeric_limits<std::int64_t>::max() >> 4)) ok = false;
      if (ok) v = v * 16 + hex_digit(chars_[pos_]);
    }
    if (!ok) return engine_fail(EngineError::parse("bad hex number"));
    RelaxedValue r = make(RelaxedValue::Kind::Integer);
    r.integer = negative ? -v : v;
    return r;
  }

  if (next_is('I')) {
    // Reading the whole word makes a longer name such as "Infinityx" fail rather than leave a tail
    // behind.
    const auto name = identifier();
    if (name != "Infinity") return engine_fail(error_at("bad number"));
    return make_double(negative ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity());
  }

  // This scan is deliberately loose and takes text like "1.2.3" whole; the `read_decimal_*`
  // functions decide whether it is a number. A point or exponent makes the result a Double even
  // when it is whole, so 1e3 is the Double 1000.
  bool fractional = false;
  while (pos_ < n) {
    const char32_t c = chars_[pos_];
    if (ascii_digit(c) || c == '_') {
      ++pos_;
    } else if (c == '.') {
      fractional = true;
      ++pos_;
    } else if (c == 'e' || c == 'E') {
      fractional = true;
      ++pos_;
      if (pos_ < n && (chars_[pos_] == '-' || chars_[pos_] == '+')) ++pos_;
    } else {
      break;
    }
  }
  std::string literal;
  for (std::size_t i = start; i < pos_; ++i) {
    // Underscores are dropped, so 1_000 reads as 1000. The scan accepted ASCII only, so the cast
    // loses nothing.
    if (chars_[i] != '_') literal += static_cast<char>(chars_[i]);
  }
  if (!fractional) {
    // An integer beyond 64 bits is not an error: it falls through and is read as a double, with a
    // double's precision.
    if (const auto i = read_decimal_int(literal)) {
      RelaxedValue r = make(RelaxedValue::Kind::Integer);
      r.integer = *i;
      return r;
    }
  }
  if (const auto d = read_decimal_double(literal)) return make_double(*d);
  // Back to the first character, so the error names where the number begins and not where the scan
  // stopped.
  pos_ = start;
  return engine_fail(error_at("bad number " + quoted_form(literal)));
}

EngineResult<RelaxedValue> RelaxedParser::regex() {
  const std::size_t n = chars_.size();
  ++pos_;  // the opening slash
  std::string pattern;
  bool in_class = false;
  while (true) {
    if (pos_ >= n) return engine_fail(error_at("unterminated regex"));
    const char32_t c = chars_[pos_++];
    if (c == '\n') return engine_fail(error_at("unterminated regex"));
    // Inside a character class a slash is an ordinary character: /[/]x/ has the pattern "[/]x".
    if (c == '/' && !in_class) break;
    append_utf8(pattern, c);
    if (c == '\\') {
      // The character after a backslash is copied unexamined, so \/ does not end the pattern and
      // \[ does not open a class. The backslash itself stays in the pattern.
      if (pos_ < n) append_utf8(pattern, chars_[pos_++]);
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    }
  }
  // Any run of ASCII letters is taken as flags; whether they mean anything is not checked here.
  const std::size_t flags_start = pos_;
  while (pos_ < n && ascii_alpha(chars_[pos_])) ++pos_;
  RelaxedValue r = make(RelaxedValue::Kind::Regex);
  r.text = std::move(pattern);
  r.flags = to_utf8(chars_, flags_start, pos_);
  return r;
}

EngineResult<RelaxedValue> RelaxedParser::array(std::size_t depth) {
  if (auto e = enter(depth); !e) return std::unexpected(std::move(e.error()));
  ++pos_;
  RelaxedValue r = make(RelaxedValue::Kind::Array);
  while (true) {
    skip_blank();
    // Tested at the top of each round, so both an empty array and a trailing comma are accepted:
    // [1,] has one item. In [,] the comma reaches `value_at` and is refused.
    if (next_is(']')) {
      ++pos_;
      return r;
    }
    auto item = value_at(depth + 1);
    if (!item) return item;
    r.items.push_back(std::move(*item));
    skip_blank();
    if (next_is(',')) {
      ++pos_;
      continue;
    }
    if (auto e = expect(']'); !e) return std::unexpected(std::move(e.error()));
    return r;
  }
}

// Expects blanks to be skipped already. A key starting with a digit or minus is read as a number,
// so a bare key such as 1abc stops after the 1 and then fails on the missing colon.
EngineResult<std::string> RelaxedParser::key() {
  const auto c = peek();
  if (!c) return engine_fail(error_at("expected a key"));
  if (is_quote(*c)) return string();
  if (ascii_digit(*c) || *c == '-') {
    auto v = number();
    if (!v) return std::unexpected(std::move(v.error()));
    return number_key(*v);
  }
  const std::size_t start = pos_;
  while (pos_ < chars_.size() && is_key_char(chars_[pos_])) ++pos_;
  if (pos_ == start)
    return engine_fail(error_at("expected a key but found '" + char_text(*c) + "'"));
  return to_utf8(chars_, start, pos_);
}

EngineResult<RelaxedValue> RelaxedParser::object(std::size_t depth) {
  if (auto e = enter(depth); !e) return std::unexpected(std::move(e.error()));
  ++pos_;
  RelaxedValue r = make(RelaxedValue::Kind::Object);
  while (true) {
    skip_blank();
    if (next_is('}')) {
      ++pos_;
      return r;
    }
    auto k = key();
    if (!k) return std::unexpected(std::move(k.error()));
    if (auto e = expect(':'); !e) return std::unexpected(std::move(e.error()));
    auto v = value_at(depth + 1);
    if (!v) return v;
    // Members keep their source order, and a repeated key is not merged: {a: 1, a: 2} yields two
    // members.
    r.members.emplace_back(std::move(*k), std::move(*v));
    skip_blank();
    if (next_is(',')) {
      ++pos_;
      continue;
    }
    if (auto e = expect('}'); !e) return std::unexpected(std::move(e.error()));
    return r;
  }
}

EngineResult<RelaxedValue> RelaxedParser::name_value(std::size_t depth) {
  auto name = identifier();
  if (!name) return engine_fail(error_at("unexpected character '" + char_text(chars_[pos_]) + "'"));
  // "new" is dropped, so `new Date()` and `Date()` give the same value.
  if (*name == "new") {
    name = identifier();
    if (!name) return engine_fail(error_at("expected a constructor after 'new'"));
  }
  using K = RelaxedValue::Kind;
  if (*name == "NaN") return make_double(std::numeric_limits<double>::quiet_NaN());
  if (*name == "true" || *name == "false") {
    RelaxedValue r = make(K::Boolean);
    r.boolean = *name == "true";
    return r;
  }
  if (*name == "null") return make(K::Null);
  if (*name == "Infinity") return make_double(std::numeric_limits<double>::infinity());
  if (*name == "undefined") return make(K::Undefined);

  skip_blank();
  // Names are not checked against a list of constructors here: any name followed by parentheses
  // becomes a Call, with the name in `text` and the arguments in `items`.
  RelaxedValue call = make(K::Call);
  call.text = std::move(*name);
  if (next_is('(')) {
    if (auto e = enter(depth); !e) return std::unexpected(std::move(e.error()));
    ++pos_;
    while (true) {
      // Handles the empty argument list and, after a comma, a trailing one.
      if (eat(')')) return call;
      auto arg = value_at(depth + 1);
      if (!arg) return arg;
      call.items.push_back(std::move(*arg));
      if (eat(',')) continue;
      if (auto e = expect(')'); !e) return std::unexpected(std::move(e.error()));
      return call;
    }
  }
  // These two may stand without parentheses and give the same value as with an empty argument
  // list. Any other bare word is refused, which is what an unquoted string runs into.
  if (call.text == "MinKey" || call.text == "MaxKey") return call;
  return engine_fail(error_at("unknown identifier '" + call.text + "' (quote strings)"));
}

EngineError relaxed_text_too_long() {
  return EngineError::parse("input longer than " + std::to_string(kMaxRelaxedTextBytes) +
                            " bytes at line 1, column 1");
}

EngineResult<RelaxedValue> parse_relaxed(std::string_view text) {
  // Checked on the bytes before the parser is built, since decoding stores every character as a
  // 32-bit code point.
  if (text.size() > kMaxRelaxedTextBytes) return engine_fail(relaxed_text_too_long());
  RelaxedParser p(text);
  auto v = p.value();
  if (!v) return v;
  // Blanks and comments may follow the value; anything else, a second value or a semicolon
  // included, is an error at its own position.
  p.skip_blank();
  if (!p.at_end()) return engine_fail(p.error_at("unexpected trailing input"));
  return v;
}

// Works on raw bytes from any source: an invalid sequence is shown as U+FFFD instead of being
// passed on.
std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto step = decode_utf8(text, i);
    const char32_t c = step.valid ? step.code_point : U'\uFFFD';
    // Advances before the switch, because its cases `continue` the outer loop directly and would
    // otherwise repeat the same character forever.
    i += step.length;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (needs_code_escape(c)) {
      char buf[16];
      const auto [end, ec] =
          std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
      out += "\\u{";
      out.append(buf, end);
      out += '}';
    } else {
      append_utf8(out, c);
    }
  }
  return out + "\"";
}

}  // namespace rz
