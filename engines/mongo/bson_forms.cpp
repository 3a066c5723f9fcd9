// Relaxed values to BSON: the Extended JSON forms, the shell constructors
// and the date layouts people type.
#include "engines/mongo/bson_forms.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/text.h"
#include "engines/mongo/relaxed.h"

namespace rz {

namespace {

using Kind = RelaxedValue::Kind;
using Pairs = std::span<const std::pair<std::string, RelaxedValue>>;

EngineError fail_text(std::string message) { return EngineError::parse(std::move(message)); }

// Zeroing the whole union first means a type without a payload, such as MinKey or Undefined, is
// complete as returned, and the other builders need to set just their own fields.
bson_value_t blank_value(bson_type_t type) {
  bson_value_t v;
  std::memset(&v, 0, sizeof v);
  v.value_type = type;
  return v;
}

// Copies `s` into libbson's own heap and adds the terminating NUL. bson_malloc matters here
// because libbson releases the strings inside a bson_value_t with bson_free. Callers rule out an
// embedded NUL where the text will be read as a C string.
char* copy_cstring(std::string_view s) {
  char* out = static_cast<char*>(bson_malloc(s.size() + 1));
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

BsonValue datetime_value(std::int64_t millis) {
  bson_value_t v = blank_value(BSON_TYPE_DATE_TIME);
  v.value.v_datetime = millis;
  return BsonValue::adopt(v);
}

BsonValue binary_value(std::uint8_t subtype, std::span<const std::uint8_t> bytes) {
  bson_value_t v = blank_value(BSON_TYPE_BINARY);
  v.value.v_binary.subtype = static_cast<bson_subtype_t>(subtype);
  v.value.v_binary.data_len = static_cast<std::uint32_t>(bytes.size());
  // bson_malloc(0) returns null, so an empty payload still asks for one byte and the data pointer
  // stays non-null while data_len is 0.
  v.value.v_binary.data = static_cast<std::uint8_t*>(bson_malloc(bytes.size() ? bytes.size() : 1));
  if (!bytes.empty()) std::memcpy(v.value.v_binary.data, bytes.data(), bytes.size());
  return BsonValue::adopt(v);
}

// Both halves keep their low 32 bits, with no range error: -1 becomes 4294967295 and 4294967297
// becomes 1. Going through the unsigned 64-bit type makes that wrap explicit.
BsonValue timestamp_value(std::int64_t t, std::int64_t i) {
  bson_value_t v = blank_value(BSON_TYPE_TIMESTAMP);
  v.value.v_timestamp.timestamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t));
  v.value.v_timestamp.increment = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i));
  return BsonValue::adopt(v);
}

// Handles two types: Code, and Symbol for whatever else is passed. The two use different union
// members, so a further type needs its own branch.
BsonValue text_value(bson_type_t type, std::string_view s) {
  bson_value_t v = blank_value(type);
  if (type == BSON_TYPE_CODE) {
    v.value.v_code.code = copy_cstring(s);
    v.value.v_code.code_len = static_cast<std::uint32_t>(s.size());
  } else {  // BSON_TYPE_SYMBOL
    v.value.v_symbol.symbol = copy_cstring(s);
    v.value.v_symbol.len = static_cast<std::uint32_t>(s.size());
  }
  return BsonValue::adopt(v);
}

BsonValue decimal_value(const bson_decimal128_t& d) {
  bson_value_t v = blank_value(BSON_TYPE_DECIMAL128);
  v.value.v_decimal128 = d;
  return BsonValue::adopt(v);
}

BsonValue oid_value(const bson_oid_t& oid) {
  bson_value_t v = blank_value(BSON_TYPE_OID);
  v.value.v_oid = oid;
  return BsonValue::adopt(v);
}

// 24 hexadecimal digits, either case, as an ObjectId.
std::optional<bson_oid_t> read_oid(std::string_view text) {
  // The length test comes first because the loop indexes text[0] to text[23] without further
  // checks.
  if (text.size() != 24) return std::nullopt;
  bson_oid_t oid;
  for (std::size_t i = 0; i < 12; ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, high half first: "5f" gives 5 * 16 + 15 = 95.
    oid.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return oid;
}

// An even number of hexadecimal digits, either case.
std::optional<std::vector<std::uint8_t>> read_hex_bytes(std::string_view text) {
  // Empty text passes this test and yields an empty vector, which is a valid result and not a
  // failure; callers that need a certain length check it themselves, as parse_uuid does.
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// A binary subtype: an unsigned hexadecimal number of at most 8 bits, one
// leading "+" accepted.
std::optional<std::uint8_t> read_subtype(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
    // Testing inside the loop keeps `v` at 255 or less before the next multiplication, so long
    // input cannot overflow it. "80" gives 128, "0004" gives 4, and "100" reaches 256 and is
    // refused.
    if (v > 0xFF) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

// $numberDouble's text: NaN, Infinity and -Infinity; the words inf,
// infinity and nan in any case with an optional sign; or a decimal number.
std::optional<double> read_number_double(std::string_view text) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // These three spellings are matched exactly; the looser words are handled below after the sign
  // is split off.
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return kInf;
  if (text == "-Infinity") return -kInf;
  std::string_view word = text;
  bool negative = false;
  if (word.starts_with('+') || word.starts_with('-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (iequals(word, "inf") || iequals(word, "infinity")) return negative ? -kInf : kInf;
  if (iequals(word, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  // Gets the original text, sign included, since `word` has already lost it.
  return read_decimal_double(text);
}

// The first pair with exactly `key`, or none.
const RelaxedValue* entry(Pairs pairs, std::string_view key) {
  // The first match wins here, while surviving_pairs lets the last value win for plain objects.
  // The returned pointer refers into `pairs` and is good for as long as they are.
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A missing key and a value that is not a string both give null, so callers cannot tell the two
// apart.
const std::string* entry_string(Pairs pairs, std::string_view key) {
  const RelaxedValue* v = entry(pairs, key);
  return v && v->kind == Kind::String ? &v->text : nullptr;
}

// A missing entry, a string and a Double all count as 0; just an Integer entry contributes its
// value.
std::int64_t entry_int_or_zero(Pairs pairs, std::string_view key) {
  const RelaxedValue* v = entry(pairs, key);
  return v && v->kind == Kind::Integer ? v->integer : 0;
}

// A double to a whole number of the 64-bit range, the ends for values
// beyond it (not-a-number has none).
std::int64_t saturate_to_i64(double d) {
  // Compares with 2^63 itself, which a double holds exactly, whereas the largest int64 does not
  // fit one. Casting a value outside the range would be undefined behaviour. NaN fails both
  // comparisons and would reach the cast, so callers filter it out beforehand.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- dates ----

constexpr std::int64_t kMaxYear = 262143;  // the calendar range dates are read in

// 2000 is a leap year and 1900 is not. Negative years work too, because the remainders are
// compared with zero alone.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table directly; to_millis checks the month before
// calling.
int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Counts years from March, so January and February belong to the year before and the leap day
  // falls at the end. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 4
  // * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so subtracting 399 turns it into a floor for negative years:
  // -1 gives era -1 and yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The months from March on repeat in groups of five that hold 153 days, and this formula yields
  // the days before each month: March 0, April (153 + 2) / 5 = 31, May (306 + 2) / 5 = 61.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The defaults matter: a layout without a time or an offset leaves those fields alone, and the
// date then means midnight, or the given time, in UTC.
struct DateParts {
  std::int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  std::int64_t offset_seconds = 0;  // east of UTC
};

// The common last step of read_rfc3339 and read_layout, and the place where calendar ranges are
// enforced. The scanners check little more than digit counts, so a text like 2023-02-29 parses
// there and is refused here.
std::optional<std::int64_t> to_millis(const DateParts& p) {
  if (p.year < -kMaxYear || p.year > kMaxYear) return std::nullopt;
  // The month test has to precede days_in_month, whose table lookup relies on it; the
  // short-circuit evaluation provides that order.
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > days_in_month(p.year, p.month))
    return std::nullopt;
  // Second 60 is let through for leap seconds and runs into the next minute: 23:59:60 gives the
  // same instant as 00:00:00 of the following day. No lower bounds are tested because the scanners
  // produce these fields from digits without a sign.
  if (p.hour > 23 || p.minute > 59 || p.second > 60) return std::nullopt;
  // The offset is east of UTC and is therefore subtracted: 12:00 at +02:00 becomes 10:00 UTC. The
  // year limit above keeps the sum far inside 64 bits.
  const std::int64_t seconds = days_from_civil(p.year, p.month, p.day) * 86400 + p.hour * 3600 +
                               p.minute * 60 + p.second - p.offset_seconds;
  // Digits finer than a millisecond are dropped. The fraction adds forward in time before 1970 as
  // well: 1969-12-31T23:59:59.5Z has seconds = -1 and gives -1000 + 500 = -500.
  return seconds * 1000 + p.nanos / 1'000'000;
}

// A cursor over a date text.
struct DateScan {
  // A view, not a copy, so the scanned text must outlive the cursor.
  std::string_view s;
  // Moves forward past characters already checked, so it does not exceed s.size(); the subtraction
  // in fixed() depends on that.
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  bool next_is(char c) const { return i < s.size() && s[i] == c; }
  bool lit(char c) {
    if (!next_is(c)) return false;
    ++i;
    return true;
  }
  // Exactly `n` digits.
  std::optional<int> fixed(std::size_t n) {
    // The cursor moves after all `n` digits have been accepted, so a failed call leaves it where
    // it was.
    if (s.size() - i < n) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (!is_ascii_digit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  void skip_blank() {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
  }
  // One or two digits after optional blanks (%m %d %H %M %S).
  std::optional<int> field() {
    // "5" and "05" both read as 5. A third digit is left in place for the caller's next test to
    // reject: in "2024-123-01" the month reads as 12 and the expected "-" meets a 3.
    skip_blank();
    int v = 0;
    std::size_t n = 0;
    while (n < 2 && i < s.size() && is_ascii_digit(s[i])) v = v * 10 + (s[i++] - '0'), ++n;
    if (n == 0) return std::nullopt;
    return v;
  }
  // %Y: one to four digits, or more after an explicit sign.
  std::optional<std::int64_t> year() {
    skip_blank();
    bool negative = false, sign = false;
    // The comma operator puts both assignments under the `if`; splitting them into statements
    // needs braces.
    if (next_is('+') || next_is('-')) negative = s[i++] == '-', sign = true;
    std::int64_t v = 0;
    std::size_t n = 0;
    // Without a sign, reading stops after four digits, so "20240101" gives 2024 and then fails at
    // the missing "-".
    while (i < s.size() && is_ascii_digit(s[i]) && (sign || n < 4)) {
      // Stops a long signed year before it can overflow. This is a coarse guard: "+262144" still
      // gets through because the test runs before the last digit is added, and to_millis refuses
      // it.
      if (v > kMaxYear) return std::nullopt;
      v = v * 10 + (s[i++] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    return negative ? -v : v;
  }
  // Fraction digits after a ".": nanoseconds from the first nine.
  std::optional<std::int64_t> fraction_digits() {
    std::int64_t v = 0;
    std::size_t n = 0;
    while (i < s.size() && is_ascii_digit(s[i])) {
      // Digits after the ninth are consumed but not counted, so a longer fraction is cut, not
      // rejected.
      if (n < 9) v = v * 10 + (s[i] - '0');
      ++n, ++i;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: "5" gives v = 5 with n = 1, and eight
    // multiplications make it 500000000.
    for (std::size_t k = n; k < 9; ++k) v *= 10;
    return v;
  }
  // %.f: nothing, or "." and one or more digits.
  bool dot_fraction(std::int64_t& nanos) {
    // Without a "." the call succeeds and leaves `nanos` as it was; a "." with no digit after it
    // is an error.
    if (!next_is('.')) return true;
    ++i;
    const auto f = fraction_digits();
    if (!f) return false;
    nanos = *f;
    return true;
  }
  // %z, or %#z when `lenient`.
  std::optional<std::int64_t> offset(bool lenient) {
    skip_blank();
    // The strict form has no "Z" at all, which is why parse_shell_date needs the lenient layout or
    // the stripped text for such dates.
    if (lenient && (next_is('Z') || next_is('z'))) {
      ++i;
      return 0;
    }
    if (!next_is('+') && !next_is('-')) return std::nullopt;
    const bool negative = s[i++] == '-';
    const auto hh = fixed(2);
    if (!hh) return std::nullopt;
    // Remembered so that a failed attempt at the minutes can be undone, including any colons and
    // blanks skipped on the way.
    const std::size_t before = i;
    while (i < s.size() && (s[i] == ':' || is_ascii_space(s[i]))) ++i;
    std::optional<int> mm = fixed(2);
    if (!mm) {
      // Minutes are optional in the lenient form alone: "+05" gives 5 * 3600 = 18000 there and
      // fails in the strict one, while "+0530" gives 19800 in both. After the rewind a dangling
      // ":" is still unread, so the caller's end test rejects "+05:".
      if (!lenient) return std::nullopt;
      i = before;
      mm = 0;
    }
    const std::int64_t secs = *hh * 3600 + *mm * 60;
    return negative ? -secs : secs;
  }
};

// RFC 3339: YYYY-MM-DD, T/t/space, hh:mm:ss, optional fraction, Z/z or ±hh:mm.
std::optional<std::int64_t> read_rfc3339(std::string_view text) {
  // Works with fixed widths throughout, so "2024-1-5" fails here and is left to read_layout.
  // Nothing but the shape and the offset is checked on the way; to_millis judges the other fields
  // at the end.
  DateScan sc{text};
  DateParts p;
  const auto y = sc.fixed(4);
  if (!y || !sc.lit('-')) return std::nullopt;
  const auto mo = sc.fixed(2);
  if (!mo || !sc.lit('-')) return std::nullopt;
  const auto d = sc.fixed(2);
  if (!d) return std::nullopt;
  if (!(sc.lit('T') || sc.lit('t') || sc.lit(' '))) return std::nullopt;
  const auto h = sc.fixed(2);
  if (!h || !sc.lit(':')) return std::nullopt;
  const auto mi = sc.fixed(2);
  if (!mi || !sc.lit(':')) return std::nullopt;
  const auto se = sc.fixed(2);
  if (!se) return std::nullopt;
  if (sc.lit('.')) {
    const auto f = sc.fraction_digits();
    if (!f) return std::nullopt;
    p.nanos = *f;
  }
  // An offset is mandatory in this form. A text without one returns nullopt and gets its chance
  // with the later layouts, which take it as UTC.
  if (sc.lit('Z') || sc.lit('z')) {
    p.offset_seconds = 0;
  } else if (sc.next_is('+') || sc.next_is('-')) {
    const bool negative = text[sc.i++] == '-';
    const auto oh = sc.fixed(2);
    if (!oh || !sc.lit(':')) return std::nullopt;
    const auto om = sc.fixed(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    p.offset_seconds = (negative ? -1 : 1) * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  // The whole text must be used up, otherwise trailing characters would be silently ignored.
  if (!sc.at_end()) return std::nullopt;
  p.year = *y, p.month = *mo, p.day = *d, p.hour = *h, p.minute = *mi, p.second = *se;
  return to_millis(p);
}

// The shapes read_layout understands, written as date format strings. "%z" needs hours and
// minutes, while "%#z" also takes "Z" or hours alone. An enumerator added here must also be placed
// in read_layout's tests for seconds and offset.
enum class Layout {
  SecondsFractionOffset,  // %Y-%m-%dT%H:%M:%S%.f%z
  MinutesOffset,          // %Y-%m-%dT%H:%M%z
  SecondsFractionZ,       // %Y-%m-%dT%H:%M:%S%.f%#z
  SecondsFraction,        // %Y-%m-%dT%H:%M:%S%.f
  Seconds,                // %Y-%m-%dT%H:%M:%S
  Minutes,                // %Y-%m-%dT%H:%M
  Day,                    // %Y-%m-%d
};

// Reads one layout from left to right, skipping the parts that `layout` does not have. Numbers may
// be one digit wide and have blanks before them, so "2024-1-5" is a valid Day.
std::optional<std::int64_t> read_layout(std::string_view text, Layout layout) {
  DateScan sc{text};
  DateParts p;
  const auto y = sc.year();
  if (!y || !sc.lit('-')) return std::nullopt;
  const auto mo = sc.field();
  if (!mo || !sc.lit('-')) return std::nullopt;
  const auto d = sc.field();
  if (!d) return std::nullopt;
  p.year = *y, p.month = *mo, p.day = *d;
  if (layout != Layout::Day) {
    // Takes an uppercase "T" and nothing else, which is why parse_shell_date replaces the space
    // before trying layouts.
    if (!sc.lit('T')) return std::nullopt;
    const auto h = sc.field();
    if (!h || !sc.lit(':')) return std::nullopt;
    const auto mi = sc.field();
    if (!mi) return std::nullopt;
    p.hour = *h, p.minute = *mi;
    const bool with_seconds = layout != Layout::MinutesOffset && layout != Layout::Minutes;
    if (with_seconds) {
      if (!sc.lit(':')) return std::nullopt;
      const auto se = sc.field();
      if (!se) return std::nullopt;
      p.second = *se;
      // The fraction is optional in the layouts that have one. For Seconds it is not read, so a
      // "." remains and fails the end test.
      if (layout != Layout::Seconds && !sc.dot_fraction(p.nanos)) return std::nullopt;
    }
    if (layout == Layout::SecondsFractionOffset || layout == Layout::MinutesOffset ||
        layout == Layout::SecondsFractionZ) {
      const auto off = sc.offset(layout == Layout::SecondsFractionZ);
      // Limits the offset to less than one day either way: "+23:59" is 86340 and passes, "+24:00"
      // is 86400 and does not.
      if (!off || *off < -86399 || *off > 86399) return std::nullopt;
      p.offset_seconds = *off;
    }
  }
  // Requiring the end of the text keeps a short layout from matching the front of a longer one:
  // Minutes applied to "2024-01-02T03:04:05" stops at ":05" and fails.
  if (!sc.at_end()) return std::nullopt;
  return to_millis(p);
}

// ---- the converter ----

// The pairs of a plain object as they end up: a repeated key keeps its
// first place and takes its last value.
std::vector<std::size_t> surviving_pairs(Pairs pairs) {
  // Returns indices into `pairs`, in output order. For {a: 1, b: 2, a: 3} the list grows to [0,
  // 1], then the third pair overwrites the first slot to give [2, 1], so the result is {a: 3, b:
  // 2}.
  std::vector<std::size_t> order;
  order.reserve(pairs.size());
  // Few pairs are compared directly, which avoids building a hash table for the usual small
  // object. Both branches must give the same order.
  if (pairs.size() <= 16) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      bool replaced = false;
      for (auto& at : order) {
        if (pairs[at].first == pairs[i].first) {
          at = i;
          replaced = true;
          break;
        }
      }
      if (!replaced) order.push_back(i);
    }
    return order;
  }
  // The keys are views of the strings in `pairs`, which stay put for the duration of this call.
  std::unordered_map<std::string_view, std::size_t> slot;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // For a new key, order.size() is the position the push_back below is about to fill. For a
    // repeated key, emplace leaves the stored position untouched, and that slot takes the later
    // index.
    const auto [it, fresh] = slot.emplace(pairs[i].first, order.size());
    if (fresh)
      order.push_back(i);
    else
      order[it->second] = i;
  }
  return order;
}

// BSON stores keys as C strings, so a NUL inside one would end it early and change the name.
EngineError nul_key(std::string_view key) {
  return fail_text("key " + quoted_form(key) + " holds a NUL character");
}

// Writes a relaxed value straight into a libbson document, recursing through arrays and objects.
// It holds no state of its own. On failure the parent may already contain earlier elements, so the
// caller has to discard it, as convert does with its wrapper.
class Builder {
 public:
  // Appends `v` to `parent` under `key`.
  EngineResult<void> append(bson_t* parent, std::string_view key, const RelaxedValue& v,
                            std::size_t depth) {
    // Tested before anything is written. The top value arrives with depth 0 and each array or
    // object adds 1, so this bounds the recursion and the stack it uses.
    if (depth > kMaxRelaxedDepth + 1) {
      return engine_fail(
          fail_text("nesting deeper than " + std::to_string(kMaxRelaxedDepth) + " levels"));
    }
    const char* k = key.data();
    // The length is passed along explicitly because `key` is a view and need not end in a NUL.
    const int klen = static_cast<int>(key.size());
    if (std::memchr(k, '\0', key.size())) return engine_fail(nul_key(key));
    // Collects the success flag of the libbson appends; a false from any branch that reaches the
    // end is reported as too_large below.
    bool ok = true;
    switch (v.kind) {
      // The bare word undefined is stored as null. The real BSON undefined type comes from
      // {$undefined: true}, through extended_json_form.
      case Kind::Null:
      case Kind::Undefined:
        ok = bson_append_null(parent, k, klen);
        break;
      case Kind::Boolean:
        ok = bson_append_bool(parent, k, klen, v.boolean);
        break;
      case Kind::Integer:
        // A plain integer takes the smallest type that holds it: 2147483647 is stored as int32 and
        // 2147483648 as int64. convert applies the same rule to a top-level number, so the two
        // have to change together.
        if (v.integer >= std::numeric_limits<std::int32_t>::min() &&
            v.integer <= std::numeric_limits<std::int32_t>::max())
          ok = bson_append_int32(parent, k, klen, static_cast<std::int32_t>(v.integer));
        else
          ok = bson_append_int64(parent, k, klen, v.integer);
        break;
      case Kind::Double:
        ok = bson_append_double(parent, k, klen, v.number);
        break;
      case Kind::String:
        // With an explicit length the text may contain NUL characters, unlike keys, code and
        // regular expressions.
        ok = bson_append_utf8(parent, k, klen, v.text.data(), static_cast<int>(v.text.size()));
        break;
      case Kind::Array: {
        // After a successful begin, `child` writes into the parent's buffer. The parent must not
        // be used until the matching end call, which is why the error path closes the array too.
        bson_t child;
        if (!bson_append_array_begin(parent, k, klen, &child)) return too_large();
        char buf[16];
        for (std::size_t i = 0; i < v.items.size(); ++i) {
          const char* index = nullptr;
          // BSON arrays are documents keyed "0", "1", "2" and so on. `index` may point into `buf`,
          // which the next round overwrites, so it has to be used up within this one; 16 bytes are
          // enough for the ten digits of a 32-bit number.
          const std::size_t n =
              bson_uint32_to_string(static_cast<std::uint32_t>(i), &index, buf, sizeof buf);
          auto r = append(&child, std::string_view(index, n), v.items[i], depth + 1);
          if (!r) {
            bson_append_array_end(parent, &child);
            return r;
          }
        }
        ok = bson_append_array_end(parent, &child);
        break;
      }
      case Kind::Object: {
        // Asked before a child document is opened, with three outcomes: an error, a finished value
        // such as an ObjectId, or an empty optional meaning an ordinary object.
        auto form = extended_json_form(v.members);
        if (!form) return std::unexpected(std::move(form.error()));
        if (*form) {
          ok = append_bson_value(parent, key, (*form)->raw());
          break;
        }
        bson_t child;
        if (!bson_append_document_begin(parent, k, klen, &child)) return too_large();
        // Duplicates are merged after the form test, which sees the pairs as written. {$oid: "x",
        // $oid: "y"} has two pairs, so it is no form and becomes a document with the single key
        // $oid and the value "y".
        for (const std::size_t at : surviving_pairs(v.members)) {
          auto r = append(&child, v.members[at].first, v.members[at].second, depth + 1);
          if (!r) {
            bson_append_document_end(parent, &child);
            return r;
          }
        }
        ok = bson_append_document_end(parent, &child);
        break;
      }
      case Kind::Regex: {
        auto re = make_regex(v.text, v.flags);
        if (!re) return std::unexpected(std::move(re.error()));
        ok = append_bson_value(parent, key, re->raw());
        break;
      }
      case Kind::Call: {
        // For a call, `text` is the function name and `items` are its arguments, still
        // unconverted.
        auto c = shell_constructor(v.text, v.items);
        if (!c) return std::unexpected(std::move(c.error()));
        ok = append_bson_value(parent, key, c->raw());
        break;
      }
    }
    if (!ok) return too_large();
    return {};
  }

  // Pattern and options are stored as C strings in BSON, so a NUL would cut them short. Literals,
  // $regularExpression and RegExp() all come through here, because make_bson_regex itself does not
  // test for it.
  static EngineResult<BsonValue> make_regex(std::string_view pattern, std::string_view flags) {
    if (std::memchr(pattern.data(), '\0', pattern.size()) ||
        std::memchr(flags.data(), '\0', flags.size())) {
      return engine_fail(
          fail_text("regular expression " + quoted_form(pattern) + " holds a NUL character"));
    }
    return make_bson_regex(pattern, flags);
  }

 private:
  static std::unexpected<EngineError> too_large() {
    return engine_fail(fail_text("value too large for BSON"));
  }
};

// Converts a top-level value. Scalars are built directly, while arrays and objects go through
// Builder, since libbson can append them just inside a document.
EngineResult<BsonValue> convert(const RelaxedValue& v, std::size_t depth) {
  switch (v.kind) {
    case Kind::Null:
    case Kind::Undefined:
      return BsonValue();
    case Kind::Boolean:
      return BsonValue::boolean(v.boolean);
    case Kind::Integer:
      if (v.integer >= std::numeric_limits<std::int32_t>::min() &&
          v.integer <= std::numeric_limits<std::int32_t>::max())
        return BsonValue::int32(static_cast<std::int32_t>(v.integer));
      return BsonValue::int64(v.integer);
    case Kind::Double:
      return BsonValue::of_double(v.number);
    case Kind::String:
      return BsonValue::string(v.text);
    case Kind::Regex:
      return Builder::make_regex(v.text, v.flags);
    case Kind::Call:
      return shell_constructor(v.text, v.items);
    case Kind::Object:
    case Kind::Array: {
      // Built as the one element of a wrapper, then taken out of it.
      bson_t wrapper = BSON_INITIALIZER;
      Builder b;
      // The element need not be a container afterwards: for {$oid: "..."} append stores an
      // ObjectId under "v", and that is what is copied out.
      auto r = b.append(&wrapper, "v", v, depth);
      if (!r) {
        bson_destroy(&wrapper);
        return std::unexpected(std::move(r.error()));
      }
      bson_iter_t it;
      BsonValue out;
      // bson_iter_value points into the wrapper's buffer, so the copy has to be made before
      // bson_destroy.
      if (bson_iter_init_find(&it, &wrapper, "v")) out = BsonValue::copy_of(*bson_iter_value(&it));
      bson_destroy(&wrapper);
      return out;
    }
  }
  return BsonValue();
}

std::string name_text(std::string_view name) { return std::string(name); }

}  // namespace

EngineResult<BsonValue> relaxed_to_bson(RelaxedValue value) { return convert(value, 0); }

// Has three outcomes. An error means the key and kind fit but the content is bad, as in
// {$numberInt: "x"}. An empty optional means the object is not a form and stays a document, as
// with {$numberInt: 5}, whose value is not a string. Otherwise the finished value is returned.
EngineResult<std::optional<BsonValue>> extended_json_form(Pairs pairs) {
  using Out = std::optional<BsonValue>;
  if (pairs.size() == 2) {
    const auto& [k1, v1] = pairs[0];
    const auto& [k2, v2] = pairs[1];
    // The older two-key form of binary. The order counts: with $type first the object is not
    // recognised and stays a plain document.
    if (k1 == "$binary" && v1.kind == Kind::String && k2 == "$type" && v2.kind == Kind::String) {
      const auto subtype = read_subtype(v2.text);
      if (!subtype) return engine_fail(fail_text("bad $type"));
      auto bytes = decode_base64_text(v1.text);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return Out(binary_value(*subtype, *bytes));
    }
    return Out();
  }
  if (pairs.size() != 1) return Out();
  const std::string& key = pairs[0].first;
  const RelaxedValue& v = pairs[0].second;
  // A quick way out for ordinary one-key objects before the chain of comparisons.
  if (key.size() < 2 || key[0] != '$') return Out();
  const bool is_string = v.kind == Kind::String;
  const bool is_object = v.kind == Kind::Object;

  if (key == "$oid" && is_string) {
    // The text is taken as it stands, whereas ObjectId() trims surrounding space first.
    const auto oid = read_oid(v.text);
    if (!oid) return engine_fail(fail_text("invalid $oid " + quoted_form(v.text)));
    return Out(oid_value(*oid));
  }
  if (key == "$date") {
    if (v.kind == Kind::Integer) return Out(datetime_value(v.integer));
    if (is_string) {
      auto ms = parse_shell_date(v.text);
      if (!ms) return std::unexpected(std::move(ms.error()));
      return Out(datetime_value(*ms));
    }
    // The nested $numberLong has to be recognised here, because the members are still relaxed
    // values and have not been converted. {$date: {$numberLong: "0"}} gives the epoch.
    if (is_object && v.members.size() == 1 && v.members[0].first == "$numberLong" &&
        v.members[0].second.kind == Kind::String) {
      const auto ms = read_decimal_int(v.members[0].second.text);
      if (!ms) return engine_fail(fail_text("bad $date"));
      return Out(datetime_value(*ms));
    }
    return Out();
  }
  if (key == "$uuid" && is_string) {
    auto bytes = parse_uuid(v.text);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return Out(binary_value(BSON_SUBTYPE_UUID, *bytes));
  }
  if (key == "$code" && is_string) {
    // libbson writes code as a C string: a NUL would cut it short.
    if (std::memchr(v.text.data(), '\0', v.text.size()))
      return engine_fail(fail_text("$code holds a NUL character"));
    return Out(text_value(BSON_TYPE_CODE, v.text));
  }
  if (key == "$binary" && is_object) {
    const std::string* b64 = entry_string(v.members, "base64");
    const std::string* sub = entry_string(v.members, "subType");
    // If either part is missing or is not a string, the object stays a plain document; further
    // members are ignored.
    if (!b64 || !sub) return Out();
    const auto subtype = read_subtype(*sub);
    if (!subtype) return engine_fail(fail_text("bad subType"));
    auto bytes = decode_base64_text(*b64);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return Out(binary_value(*subtype, *bytes));
  }
  // The value must be the integer 1, so {$minKey: 0} remains a document.
  if ((key == "$minKey" || key == "$maxKey") && v.kind == Kind::Integer && v.integer == 1) {
    return Out(
        BsonValue::adopt(blank_value(key == "$minKey" ? BSON_TYPE_MINKEY : BSON_TYPE_MAXKEY)));
  }
  if (key == "$symbol" && is_string) return Out(text_value(BSON_TYPE_SYMBOL, v.text));
  if (key == "$numberInt" && is_string) {
    const auto i = read_decimal_int(v.text);
    // Out-of-range text is an error and is not widened: "2147483648" fails here, though the bare
    // number would become an int64.
    if (!i || *i < std::numeric_limits<std::int32_t>::min() ||
        *i > std::numeric_limits<std::int32_t>::max()) {
      return engine_fail(fail_text("bad $numberInt " + quoted_form(v.text)));
    }
    return Out(BsonValue::int32(static_cast<std::int32_t>(*i)));
  }
  if (key == "$timestamp" && is_object) {
    return Out(
        timestamp_value(entry_int_or_zero(v.members, "t"), entry_int_or_zero(v.members, "i")));
  }
  // {$undefined: false} does not match and stays a document.
  if (key == "$undefined" && v.kind == Kind::Boolean && v.boolean) {
    return Out(BsonValue::adopt(blank_value(BSON_TYPE_UNDEFINED)));
  }
  // Keeps the 64-bit type even for small numbers, unlike a bare integer: {$numberLong: "5"} is an
  // int64.
  if (key == "$numberLong" && is_string) {
    const auto i = read_decimal_int(v.text);
    if (!i) return engine_fail(fail_text("bad $numberLong " + quoted_form(v.text)));
    return Out(BsonValue::int64(*i));
  }
  if (key == "$numberDouble" && is_string) {
    const auto d = read_number_double(v.text);
    if (!d) return engine_fail(fail_text("bad $numberDouble " + quoted_form(v.text)));
    return Out(BsonValue::of_double(*d));
  }
  if (key == "$numberDecimal" && is_string) {
    bson_decimal128_t dec;
    if (std::memchr(v.text.data(), '\0', v.text.size()) ||
        !bson_decimal128_from_string_w_len(v.text.data(), static_cast<int>(v.text.size()), &dec)) {
      return engine_fail(fail_text("bad $numberDecimal " + quoted_form(v.text)));
    }
    return Out(decimal_value(dec));
  }
  if (key == "$regularExpression" && is_object) {
    // A missing or non-string pattern or options counts as empty text, so this form does not fall
    // back to a plain document as $binary does.
    const std::string* pattern = entry_string(v.members, "pattern");
    const std::string* options = entry_string(v.members, "options");
    auto re =
        Builder::make_regex(pattern ? *pattern : std::string(), options ? *options : std::string());
    if (!re) return std::unexpected(std::move(re.error()));
    return Out(std::move(*re));
  }
  // Unknown "$" keys are not an error, which lets query operators such as {$gt: 5} through as
  // documents.
  return Out();
}

// Builds the value for a call such as ObjectId("..."). Names are matched with exact case, and
// arguments beyond those a constructor reads are ignored. Numbers are accepted where text is
// expected and the reverse, through the two constructor_*_arg helpers.
EngineResult<BsonValue> shell_constructor(std::string_view name,
                                          std::span<const RelaxedValue> args) {
  if (name == "ObjectId" || name == "ObjectID") {
    if (args.empty()) {
      bson_oid_t oid;
      // A null context makes libbson use its default one, which generates a fresh id.
      bson_oid_init(&oid, nullptr);
      return oid_value(oid);
    }
    auto text = constructor_string_arg(name, args, 0);
    if (!text) return std::unexpected(std::move(text.error()));
    const auto oid = read_oid(trim_space(*text));
    if (!oid) return engine_fail(fail_text("invalid ObjectId " + quoted_form(*text)));
    return oid_value(*oid);
  }
  if (name == "ISODate" || name == "Date") {
    if (args.empty()) return datetime_value(now_millis());
    const RelaxedValue& a = args[0];
    if (a.kind == Kind::Integer) return datetime_value(a.integer);
    // NaN becomes 0, the epoch, since saturate_to_i64 has no answer for it. Other values lose
    // their fraction, so 1.9 gives 1, and infinities end up at the limits of the range.
    if (a.kind == Kind::Double)
      return datetime_value(std::isnan(a.number) ? 0 : saturate_to_i64(a.number));
    if (a.kind == Kind::String) {
      auto ms = parse_shell_date(a.text);
      if (!ms) return std::unexpected(std::move(ms.error()));
      return datetime_value(*ms);
    }
    return engine_fail(fail_text(name_text(name) + "() expects a date string or milliseconds"));
  }
  if (name == "NumberLong" || name == "Long") {
    auto i = constructor_int_arg(name, args, 0);
    if (!i) return std::unexpected(std::move(i.error()));
    return BsonValue::int64(*i);
  }
  if (name == "NumberInt" || name == "Int32") {
    auto i = constructor_int_arg(name, args, 0);
    if (!i) return std::unexpected(std::move(i.error()));
    // The helper returns 64 bits, so the range is tested before narrowing; a larger number is
    // refused and not turned into an int64.
    if (*i < std::numeric_limits<std::int32_t>::min() ||
        *i > std::numeric_limits<std::int32_t>::max()) {
      return engine_fail(fail_text(name_text(name) + "(" + std::to_string(*i) + ") out of range"));
    }
    return BsonValue::int32(static_cast<std::int32_t>(*i));
  }
  if (name == "NumberDecimal" || name == "Decimal128") {
    auto text = constructor_string_arg(name, args, 0);
    if (!text) return std::unexpected(std::move(text.error()));
    // A view into `text`, which therefore has to stay alive until the parse is done.
    const std::string_view t = trim_space(*text);
    bson_decimal128_t dec;
    if (std::memchr(t.data(), '\0', t.size()) ||
        !bson_decimal128_from_string_w_len(t.data(), static_cast<int>(t.size()), &dec)) {
      return engine_fail(fail_text("invalid decimal " + quoted_form(*text)));
    }
    return decimal_value(dec);
  }
  if (name == "Double") {
    // With no argument, or one of another kind, control drops to the error at the end of this
    // block.
    if (!args.empty()) {
      const RelaxedValue& a = args[0];
      if (a.kind == Kind::Integer) return BsonValue::of_double(static_cast<double>(a.integer));
      if (a.kind == Kind::Double) return BsonValue::of_double(a.number);
      if (a.kind == Kind::String) {
        const auto d = read_number_double(trim_space(a.text));
        if (!d) return engine_fail(fail_text("Double(" + quoted_form(a.text) + ")"));
        return BsonValue::of_double(*d);
      }
    }
    return engine_fail(fail_text("Double() expects a number"));
  }
  if (name == "UUID") {
    if (args.empty()) {
      std::uint8_t bytes[16];
      // RAND_bytes returns 1 on success; with any other result the buffer must not be used as an
      // identifier.
      if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return engine_fail(fail_text("UUID(): no random bytes available"));
      }
      // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top
      // two bits of byte 8 become 10. A byte of 0xFF turns into 0x4F and 0xBF respectively.
      bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
      bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
      return binary_value(BSON_SUBTYPE_UUID, bytes);
    }
    auto text = constructor_string_arg(name, args, 0);
    if (!text) return std::unexpected(std::move(text.error()));
    auto bytes = parse_uuid(*text);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return binary_value(BSON_SUBTYPE_UUID, *bytes);
  }
  if (name == "BinData" || name == "HexData") {
    // The subtype comes first and the text second, for both names; they differ in how the text is
    // decoded.
    auto subtype = constructor_int_arg(name, args, 0);
    if (!subtype) return std::unexpected(std::move(subtype.error()));
    auto text = constructor_string_arg(name, args, 1);
    if (!text) return std::unexpected(std::move(text.error()));
    // Keeps the low 8 bits, so 260 becomes 4 and -1 becomes 255. The $binary forms differ:
    // read_subtype refuses anything above FF.
    const auto sub = static_cast<std::uint8_t>(static_cast<std::uint64_t>(*subtype) & 0xFF);
    if (name == "BinData") {
      auto bytes = decode_base64_text(*text);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return binary_value(sub, *bytes);
    }
    const auto bytes = read_hex_bytes(trim_space(*text));
    if (!bytes) return engine_fail(fail_text("invalid hex"));
    return binary_value(sub, *bytes);
  }
  if (name == "RegExp") {
    auto pattern = constructor_string_arg(name, args, 0);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    std::string options;
    // The options may be left out, but if present they must be text or a number.
    if (args.size() > 1) {
      auto o = constructor_string_arg(name, args, 1);
      if (!o) return std::unexpected(std::move(o.error()));
      options = std::move(*o);
    }
    return Builder::make_regex(*pattern, options);
  }
  if (name == "Timestamp") {
    // Accepts Timestamp({t: 1, i: 2}) as well as Timestamp(1, 2).
    if (!args.empty() && args[0].kind == Kind::Object) {
      return timestamp_value(entry_int_or_zero(args[0].members, "t"),
                             entry_int_or_zero(args[0].members, "i"));
    }
    // Errors from the helper are dropped here: a missing or unreadable argument counts as 0,
    // matching the object form. Timestamp(5) gives t = 5 and i = 0.
    const auto t = constructor_int_arg(name, args, 0);
    const auto i = constructor_int_arg(name, args, 1);
    return timestamp_value(t ? *t : 0, i ? *i : 0);
  }
  if (name == "MinKey") return BsonValue::adopt(blank_value(BSON_TYPE_MINKEY));
  if (name == "MaxKey") return BsonValue::adopt(blank_value(BSON_TYPE_MAXKEY));
  return engine_fail(fail_text("unknown function " + name_text(name) + "()"));
}

// Tries strict RFC 3339 first, then the layouts with an offset, then those without, and the first
// match wins. "2024-01-02 03:04" fails until its space has become "T", then matches Minutes and
// gives 1704164640000.
EngineResult<std::int64_t> parse_shell_date(std::string_view text) {
  const std::string_view trimmed = trim_space(text);
  if (const auto ms = read_rfc3339(trimmed)) return *ms;
  std::string t(trimmed);
  if (const auto space = t.find(' '); space != std::string::npos) {
    // Replaces the first space alone; any later one, such as before an offset, is left for the
    // scanner to skip.
    t[space] = 'T';
    if (const auto ms = read_rfc3339(t)) return *ms;
  }
  for (const Layout l :
       {Layout::SecondsFractionOffset, Layout::MinutesOffset, Layout::SecondsFractionZ}) {
    if (const auto ms = read_layout(t, l)) return *ms;
  }
  // The layouts below take no offset and read the time as UTC, so a trailing "Z" can simply be
  // removed. This is how "2024-01-02T03:04Z" gets through: the strict offset refuses "Z" and the
  // lenient layout demands seconds. `bare` is a view of `t`, which must not change from here on.
  std::string_view bare = t;
  while (bare.ends_with('Z')) bare.remove_suffix(1);
  for (const Layout l : {Layout::SecondsFraction, Layout::Seconds, Layout::Minutes, Layout::Day}) {
    if (const auto ms = read_layout(bare, l)) return *ms;
  }
  return engine_fail(fail_text("invalid date " + quoted_form(trimmed)));
}

// Drops dashes and braces wherever they stand, so the dashed, braced and plain spellings all
// reduce to 32 hexadecimal digits. Spaces are kept and therefore make the text invalid.
EngineResult<std::vector<std::uint8_t>> parse_uuid(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != '-' && c != '{' && c != '}') digits.push_back(c);
  }
  auto bytes = read_hex_bytes(digits);
  // read_hex_bytes accepts any even length, including none, so the 16 bytes have to be checked
  // here.
  if (!bytes || bytes->size() != 16) {
    return engine_fail(fail_text("invalid UUID " + quoted_form(text)));
  }
  return std::move(*bytes);
}

// BSON wants regular expression options in alphabetical order, so they are sorted and repeats
// removed: "mim" is stored as "im". The work is done on code points, because sorting bytes would
// tear multi-byte characters apart.
BsonValue make_bson_regex(std::string_view pattern, std::string_view options) {
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < options.size();) {
    const auto step = decode_utf8(options, i);
    // An invalid sequence becomes the replacement character instead of failing, since this
    // function has no way to report an error.
    chars.push_back(step.valid ? step.code_point : U'\uFFFD');
    i += step.length;
  }
  std::sort(chars.begin(), chars.end());
  // std::unique removes neighbouring repeats only, so it depends on the sort just before it.
  chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
  std::string sorted;
  for (char32_t c : chars) append_utf8(sorted, c);

  bson_value_t v = blank_value(BSON_TYPE_REGEX);
  v.value.v_regex.regex = copy_cstring(pattern);
  v.value.v_regex.options = copy_cstring(sorted);
  return BsonValue::adopt(v);
}

EngineResult<std::vector<std::uint8_t>> decode_base64_text(std::string_view text) {
  const std::string_view t = trim_space(text);
  // Tries the padded form first and then the unpadded one, so "aGk=" and "aGk" both decode to the
  // two bytes of "hi".
  if (auto padded = base64_decode(t, Base64Alphabet::Standard, Base64Padding::Required))
    return std::move(*padded);
  if (auto bare = base64_decode(t, Base64Alphabet::Standard, Base64Padding::None))
    return std::move(*bare);
  return engine_fail(fail_text("invalid base64"));
}

// Returns argument `n` as text and turns numbers into their written form, so NumberDecimal(5)
// works like NumberDecimal("5"). The result is an owned copy that callers may trim or move; `name`
// serves the error message.
EngineResult<std::string> constructor_string_arg(std::string_view name,
                                                 std::span<const RelaxedValue> args,
                                                 std::size_t n) {
  if (n < args.size()) {
    const RelaxedValue& a = args[n];
    if (a.kind == Kind::Integer) return std::to_string(a.integer);
    if (a.kind == Kind::Double) return plain_number_text(a.number);
    if (a.kind == Kind::String) return a.text;
  }
  return engine_fail(fail_text(name_text(name) + "() expects a string argument"));
}

// Returns argument `n` as an integer, taken from an integer, a whole double or decimal text with
// space around it. A missing argument or another kind ends in the general error at the bottom.
EngineResult<std::int64_t> constructor_int_arg(std::string_view name,
                                               std::span<const RelaxedValue> args, std::size_t n) {
  if (n < args.size()) {
    const RelaxedValue& a = args[n];
    if (a.kind == Kind::Integer) return a.integer;
    // Accepts 5.0 as 5 and lets 5.5, NaN and infinities fall through to the error. A whole number
    // beyond the range is clamped: 1e19 gives 9223372036854775807.
    if (a.kind == Kind::Double && std::isfinite(a.number) && std::trunc(a.number) == a.number)
      return saturate_to_i64(a.number);
    if (a.kind == Kind::String) {
      if (const auto i = read_decimal_int(trim_space(a.text))) return *i;
      return engine_fail(fail_text(name_text(name) + "(): not an integer: " + quoted_form(a.text)));
    }
  }
  return engine_fail(fail_text(name_text(name) + "() expects an integer argument"));
}

}  // namespace rz
