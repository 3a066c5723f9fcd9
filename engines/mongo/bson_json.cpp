// BSON to relaxed Extended JSON, as a tree and as text.
//
// Both writers walk the encoded bytes with bson_iter and share the type
// rules through small helpers; the text writer never builds a tree, so a
// large result costs one pass and one output buffer. Strings and keys from
// the server are taken as UTF-8 with every ill-formed sequence replaced by
// U+FFFD, in the tree and in the text alike.
#include "engines/mongo/bson_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "engines/result_json.h"

namespace rz {

namespace {

// Past this bound neighbouring integers start to share one double: 9007199254740993 would read
// back as 9007199254740992 in a reader that holds numbers as doubles. plain_int64 applies it on
// both sides of zero, and whatever falls outside is written as $numberLong text.
constexpr std::int64_t kMaxExactInt = 9007199254740991;  // 2^53 - 1

// ---- shared rules ----

bool plain_int64(std::int64_t v) { return v >= -kMaxExactInt && v <= kMaxExactInt; }

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
Civil civil_from_days(std::int64_t z) {
  // The shift moves day 0 to 0000-03-01. With years starting in March the leap day is the last day
  // of its year, so the month arithmetic below needs no leap-year test.
  z += 719468;
  // An era is 400 years, always 146097 days. Subtracting 146096 first for negative z turns the
  // truncating division into a floor, which keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  // Takes out the leap days before dividing by 365: one per 1460 days, except at century ends, and
  // the last day of the era. For 1970-01-01, z is 719468, era 4 and doe 135080, so yoe is (135080
  // - 92 + 3 - 0) / 365 = 369 and y is 1969.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 is the length of five months in the repeating 31, 30,
  // 31, 30, 31 pattern. Continuing the example, doy is 306, so mp is 10, d is 1 and m is 1.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them, so the calendar
  // year is one higher: 1969 becomes 1970 in the example.
  return {y + (m <= 2), m, d};
}

// Rounds toward negative infinity where C++ division truncates toward zero: -1 over 86400000 gives
// -1, not 0. For the non-negative values date_text passes, the result equals plain division. `b`
// must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The date text when the year lies from 1970 to 9999, written into `buf`
// (24 characters); false otherwise.
bool date_text(std::int64_t millis, char* buf) {
  // Years 1970 to 9999 span 0 to 253402300799999 milliseconds.
  if (millis < 0 || millis > 253402300799999) return false;
  // For 86400001 this gives day 1 and a rest of 1, which is written as 1970-01-02T00:00:00.001Z.
  const std::int64_t days = floor_div(millis, 86'400'000);
  const std::int64_t rest = millis - days * 86'400'000;
  const Civil c = civil_from_days(days);
  // The rest is below 86400000, so both values fit an unsigned int.
  const auto secs = static_cast<unsigned>(rest / 1000);
  const auto ms = static_cast<unsigned>(rest % 1000);
  // Fills the field from its last digit back, padding with zeros: 7 in width 2 becomes "07".
  // Digits beyond the width would be dropped, so the range check above is what keeps the year to
  // four digits.
  const auto put = [](char* p, unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(buf, static_cast<unsigned>(c.year), 4);
  buf[4] = '-';
  put(buf + 5, c.month, 2);
  buf[7] = '-';
  put(buf + 8, c.day, 2);
  buf[10] = 'T';
  put(buf + 11, secs / 3600, 2);
  buf[13] = ':';
  put(buf + 14, secs / 60 % 60, 2);
  buf[16] = ':';
  put(buf + 17, secs % 60, 2);
  buf[19] = '.';
  put(buf + 20, ms, 3);
  // This is the last of the 24 characters and no terminating NUL follows, so callers must pass the
  // length 24 when they read the buffer.
  buf[23] = 'Z';
  return true;
}

const char kHexDigits[] = "0123456789abcdef";

// Always two lowercase digits, so 0 gives "00" and 128 gives "80". The text writer puts out the
// same two digits inline.
std::string subtype_text(unsigned subtype) {
  return {kHexDigits[(subtype >> 4) & 0xF], kHexDigits[subtype & 0xF]};
}

// libbson writes 24 hex digits and a NUL, hence the 25 bytes here and the explicit length in the
// result.
std::string oid_text(const bson_oid_t& oid) {
  char buf[25];
  bson_oid_to_string(&oid, buf);
  return std::string(buf, 24);
}

std::string decimal_text(const bson_decimal128_t& d) {
  char buf[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&d, buf);
  return buf;
}

// The view borrows the iterated bytes and must not outlive them. Passing the length keeps a zero
// byte inside a string from ending it early.
std::string_view utf8_of(const char* s, std::uint32_t len) { return {s, len}; }

// The text writer does not call this; put_string makes its own replacements while escaping. The
// two have to replace the same sequences, or tree and text would differ.
std::string lossy(std::string_view s) { return is_valid_utf8(s) ? std::string(s) : utf8_lossy(s); }

// DBPointer and code with scope: libbson's own relaxed conversion of a
// one-element document, read back.
Json by_libbson(const bson_iter_t& it) {
  bson_t doc = BSON_INITIALIZER;
  Json out = nullptr;
  // The iterator's value is appended under the key "v" because libbson's writer takes only whole
  // documents; the member is taken out again after parsing. If any step fails, the result stays
  // null.
  if (bson_append_iter(&doc, "v", 1, &it)) {
    std::size_t len = 0;
    char* text = bson_as_relaxed_extended_json(&doc, &len);
    if (text) {
      if (auto parsed = parse_json(std::string_view(text, len), kMaxBsonWriteDepth + 2)) {
        if (parsed->is_object() && parsed->contains("v")) out = std::move((*parsed)["v"]);
      }
      // libbson allocated the text, so it has to be released with bson_free.
      bson_free(text);
    }
  }
  bson_destroy(&doc);
  return out;
}

// ---- the tree ----

Json tree_value(const bson_iter_t& it, std::size_t depth);

// `depth` is the level of this container, with the outermost at 0. Containers at levels 0 to 199
// are expanded and one at level 200 becomes a string, which bounds the recursion between this
// function and tree_value. text_container must cut at the same level.
Json tree_container(const bson_iter_t& parent, bool is_array, std::size_t depth) {
  if (depth >= kMaxBsonWriteDepth) return Json(is_array ? "[ ... ]" : "{ ... }");
  bson_iter_t child;
  Json out = is_array ? Json::array() : Json::object();
  // A container whose bytes cannot be entered comes out empty rather than as null.
  if (!bson_iter_recurse(&parent, &child)) return out;
  if (is_array) {
    auto& arr = out.get_ref<Json::array_t&>();
    while (bson_iter_next(&child)) arr.push_back(tree_value(child, depth + 1));
  } else {
    // Straight into the member list: a key the server repeated stays
    // repeated, as in the text writer.
    auto& obj = out.get_ref<Json::object_t&>();
    // The loop also ends when libbson meets a malformed element, so the members read before it are
    // kept and no error is reported.
    while (bson_iter_next(&child)) {
      obj.emplace_back(lossy(utf8_of(bson_iter_key(&child), bson_iter_key_len(&child))),
                       tree_value(child, depth + 1));
    }
  }
  return out;
}

Json one(std::string_view key, Json value) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
  return out;
}

// The members keep the order k1, k2. The text writer spells that order out in its literals, so
// swapping arguments at a call makes the two outputs differ.
Json two(std::string_view k1, Json v1, std::string_view k2, Json v2) {
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  obj.emplace_back(std::string(k1), std::move(v1));
  obj.emplace_back(std::string(k2), std::move(v2));
  return out;
}

// text_value repeats this switch case by case, so a change to one type's form has to be made in
// both. `depth` matters to documents and arrays alone.
Json tree_value(const bson_iter_t& it, std::size_t depth) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(&it);
      // JSON has no literal for NaN or the infinities, so they have to leave as text before the
      // plain number below.
      if (std::isnan(d)) return one("$numberDouble", "NaN");
      if (std::isinf(d)) return one("$numberDouble", d < 0 ? "-Infinity" : "Infinity");
      return Json(d);
    }
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      return Json(lossy(utf8_of(s, len)));
    }
    case BSON_TYPE_DOCUMENT:
      return tree_container(it, false, depth);
    case BSON_TYPE_ARRAY:
      return tree_container(it, true, depth);
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &len, &data);
      return one("$binary", two("base64", base64_encode(std::span<const std::uint8_t>(data, len)),
                                "subType", subtype_text(subtype)));
    }
    case BSON_TYPE_UNDEFINED:
      return one("$undefined", true);
    case BSON_TYPE_OID:
      return one("$oid", oid_text(*bson_iter_oid(&it)));
    case BSON_TYPE_BOOL:
      return Json(bson_iter_bool(&it));
    case BSON_TYPE_DATE_TIME: {
      const std::int64_t ms = bson_iter_date_time(&it);
      char buf[24];
      // A date outside the range of date_text keeps its exact value as text: -1 becomes
      // {"$date":{"$numberLong":"-1"}}.
      if (date_text(ms, buf)) return one("$date", std::string(buf, 24));
      return one("$date", one("$numberLong", std::to_string(ms)));
    }
    case BSON_TYPE_NULL:
      return nullptr;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      // The null checks matter because building a string_view from a null pointer is undefined.
      return one("$regularExpression", two("pattern", lossy(pattern ? pattern : ""), "options",
                                           lossy(options ? options : "")));
    }
    case BSON_TYPE_CODE: {
      std::uint32_t len = 0;
      const char* code = bson_iter_code(&it, &len);
      return one("$code", lossy(utf8_of(code, len)));
    }
    case BSON_TYPE_SYMBOL: {
      std::uint32_t len = 0;
      const char* s = bson_iter_symbol(&it, &len);
      return one("$symbol", lossy(utf8_of(s, len)));
    }
    case BSON_TYPE_INT32:
      return Json(bson_iter_int32(&it));
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t t = 0, i = 0;
      bson_iter_timestamp(&it, &t, &i);
      // Both halves are unsigned 32-bit numbers; widening them as unsigned keeps values of 2^31
      // and above positive.
      return one("$timestamp", two("t", std::uint64_t{t}, "i", std::uint64_t{i}));
    }
    case BSON_TYPE_INT64: {
      const std::int64_t v = bson_iter_int64(&it);
      // 9007199254740991 stays a number, while 9007199254740992 becomes
      // {"$numberLong":"9007199254740992"}.
      if (plain_int64(v)) return Json(v);
      return one("$numberLong", std::to_string(v));
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      bson_iter_decimal128(&it, &d);
      return one("$numberDecimal", decimal_text(d));
    }
    case BSON_TYPE_MAXKEY:
      return one("$maxKey", 1);
    case BSON_TYPE_MINKEY:
      return one("$minKey", 1);
    case BSON_TYPE_DBPOINTER:
    case BSON_TYPE_CODEWSCOPE:
      return by_libbson(it);
    default:
      return nullptr;
  }
}

// ---- the text ----

// Bytes of ASCII that a JSON string cannot hold as they are.
struct EscapeTable {
  // Filled at compile time and indexed by byte value, so a caller must first check that the byte
  // is below 0x80. 0x7F is not marked and passes through unchanged.
  bool escape[128] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<int>('"')] = true;
    escape[static_cast<int>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

// Copies in stretches instead of byte by byte: `run` is the start of the bytes not yet written and
// `i` the reading position. For a"b, the quote at 1 flushes "a", its escape is written, `run`
// becomes 2, and the append after the loop writes "b".
void put_string(std::string_view s, std::string& out) {
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    // char may be signed, so without the cast a byte of 0x80 or more could turn negative and pass
    // the ASCII test.
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (!kEscape.escape[c]) {
        ++i;
        continue;
      }
      out.append(p + run, i - run);
      switch (c) {
        case '"':
          out.append("\\\"", 2);
          break;
        case '\\':
          out.append("\\\\", 2);
          break;
        case '\b':
          out.append("\\b", 2);
          break;
        case '\f':
          out.append("\\f", 2);
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
          out.append(esc, 6);
        }
      }
      run = ++i;
      continue;
    }
    const Utf8Step step = decode_utf8(s, i);
    // A well-formed sequence stays in the pending stretch and is copied later without change.
    if (step.valid) {
      i += step.length;
      continue;
    }
    out.append(p + run, i - run);
    // These three bytes are U+FFFD in UTF-8. They stand for the whole ill-formed step, and `run`
    // restarts behind it so that the bad bytes are never copied.
    out.append("\xEF\xBF\xBD", 3);
    i += step.length;
    run = i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

template <typename I>
void put_int(I v, std::string& out) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room and its error code can be ignored.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void put_double(double d, std::string& out) {
  char buf[64];
  // This is the JSON library's own formatter, used so that digits match the tree's text: 1.0 is
  // written as "1.0", where std::to_chars would give "1". It needs a finite number, and text_value
  // handles NaN and the infinities first.
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

// The length comes from the array type, less the closing NUL. Pass string literals only: a partly
// filled char buffer would be appended in full.
template <std::size_t N>
void put(std::string& out, const char (&lit)[N]) {
  out.append(lit, N - 1);
}

void text_value(const bson_iter_t& it, std::string& out, std::size_t depth);

void text_container(const bson_iter_t& parent, bool is_array, std::string& out, std::size_t depth) {
  // The same cutoff as in tree_container. The quotes are part of the literal because the marker
  // has to be a JSON string.
  if (depth >= kMaxBsonWriteDepth) {
    out.append(is_array ? "\"[ ... ]\"" : "\"{ ... }\"");
    return;
  }
  bson_iter_t child;
  out.push_back(is_array ? '[' : '{');
  // If the bytes cannot be entered, the brackets still close around nothing, so the output remains
  // valid JSON.
  if (bson_iter_recurse(&parent, &child)) {
    bool first = true;
    while (bson_iter_next(&child)) {
      if (!first) out.push_back(',');
      first = false;
      if (!is_array) {
        put_string(utf8_of(bson_iter_key(&child), bson_iter_key_len(&child)), out);
        out.push_back(':');
      }
      text_value(child, out, depth + 1);
    }
  }
  out.push_back(is_array ? ']' : '}');
}

// Appends exactly one JSON value with no separator; commas and keys are the container's job. Each
// case must produce the compact text of what tree_value returns for the same type.
void text_value(const bson_iter_t& it, std::string& out, std::size_t depth) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(&it);
      if (std::isnan(d)) {
        put(out, "{\"$numberDouble\":\"NaN\"}");
      } else if (std::isinf(d)) {
        if (d < 0)
          put(out, "{\"$numberDouble\":\"-Infinity\"}");
        else
          put(out, "{\"$numberDouble\":\"Infinity\"}");
      } else {
        put_double(d, out);
      }
      return;
    }
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      put_string(utf8_of(s, len), out);
      return;
    }
    case BSON_TYPE_DOCUMENT:
      text_container(it, false, out, depth);
      return;
    case BSON_TYPE_ARRAY:
      text_container(it, true, out, depth);
      return;
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &len, &data);
      put(out, "{\"$binary\":{\"base64\":\"");
      // The base64 alphabet has no character that JSON must escape, so the text goes in without
      // put_string.
      out.append(base64_encode(std::span<const std::uint8_t>(data, len)));
      put(out, "\",\"subType\":\"");
      out.push_back(kHexDigits[(subtype >> 4) & 0xF]);
      out.push_back(kHexDigits[subtype & 0xF]);
      put(out, "\"}}");
      return;
    }
    case BSON_TYPE_UNDEFINED:
      put(out, "{\"$undefined\":true}");
      return;
    case BSON_TYPE_OID: {
      char buf[25];
      bson_oid_to_string(bson_iter_oid(&it), buf);
      put(out, "{\"$oid\":\"");
      out.append(buf, 24);
      put(out, "\"}");
      return;
    }
    case BSON_TYPE_BOOL:
      if (bson_iter_bool(&it))
        put(out, "true");
      else
        put(out, "false");
      return;
    case BSON_TYPE_DATE_TIME: {
      const std::int64_t ms = bson_iter_date_time(&it);
      char buf[24];
      if (date_text(ms, buf)) {
        put(out, "{\"$date\":\"");
        out.append(buf, 24);
        put(out, "\"}");
      } else {
        put(out, "{\"$date\":{\"$numberLong\":\"");
        put_int(ms, out);
        put(out, "\"}}");
      }
      return;
    }
    case BSON_TYPE_NULL:
      put(out, "null");
      return;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      put(out, "{\"$regularExpression\":{\"pattern\":");
      put_string(pattern ? pattern : "", out);
      put(out, ",\"options\":");
      put_string(options ? options : "", out);
      put(out, "}}");
      return;
    }
    case BSON_TYPE_CODE: {
      std::uint32_t len = 0;
      const char* code = bson_iter_code(&it, &len);
      put(out, "{\"$code\":");
      put_string(utf8_of(code, len), out);
      out.push_back('}');
      return;
    }
    case BSON_TYPE_SYMBOL: {
      std::uint32_t len = 0;
      const char* s = bson_iter_symbol(&it, &len);
      put(out, "{\"$symbol\":");
      put_string(utf8_of(s, len), out);
      out.push_back('}');
      return;
    }
    case BSON_TYPE_INT32:
      put_int(bson_iter_int32(&it), out);
      return;
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t t = 0, i = 0;
      bson_iter_timestamp(&it, &t, &i);
      put(out, "{\"$timestamp\":{\"t\":");
      put_int(t, out);
      put(out, ",\"i\":");
      put_int(i, out);
      put(out, "}}");
      return;
    }
    case BSON_TYPE_INT64: {
      const std::int64_t v = bson_iter_int64(&it);
      if (plain_int64(v)) {
        put_int(v, out);
      } else {
        put(out, "{\"$numberLong\":\"");
        put_int(v, out);
        put(out, "\"}");
      }
      return;
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      bson_iter_decimal128(&it, &d);
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&d, buf);
      put(out, "{\"$numberDecimal\":\"");
      // Unlike the date buffer this one ends in a NUL, so it can be appended without a length.
      out.append(buf);
      put(out, "\"}");
      return;
    }
    case BSON_TYPE_MAXKEY:
      put(out, "{\"$maxKey\":1}");
      return;
    case BSON_TYPE_MINKEY:
      put(out, "{\"$minKey\":1}");
      return;
    case BSON_TYPE_DBPOINTER:
    case BSON_TYPE_CODEWSCOPE:
      // These two types take the Json value that the tree writer would return and print that,
      // which keeps both outputs alike without a second conversion.
      write_json_value(by_libbson(it), out);
      return;
    default:
      put(out, "null");
      return;
  }
}

// An iterator standing on the value of a one-element document that holds
// `value`; the document is kept in `holder`.
bool iter_on(const bson_value_t& value, bson_t& holder, bson_iter_t& it) {
  // Initialised before anything can fail, so the caller must destroy `holder` whether this returns
  // true or false. `it` points into `holder` and is usable only until then. Going through
  // append_bson_value keeps all of a regex's options.
  bson_init(&holder);
  return append_bson_value(&holder, "", value) && bson_iter_init(&it, &holder) &&
         bson_iter_next(&it);
}

// A whole document or array; its values stand one level down.
void document_text(const bson_t& doc, bool is_array, std::string& out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) {
    // A document that cannot be iterated is written as empty, as bson_document_to_json does.
    out.append(is_array ? "[]" : "{}");
    return;
  }
  out.push_back(is_array ? '[' : '{');
  bool first = true;
  while (bson_iter_next(&it)) {
    if (!first) out.push_back(',');
    first = false;
    if (!is_array) {
      put_string(utf8_of(bson_iter_key(&it), bson_iter_key_len(&it)), out);
      out.push_back(':');
    }
    // The document itself is level 0, so its values start at 1, just as in bson_document_to_json;
    // otherwise the two writers would cut deep nesting at different levels.
    text_value(it, out, 1);
  }
  out.push_back(is_array ? ']' : '}');
}

}  // namespace

Json bson_to_json(const bson_value_t& value) {
  if (value.value_type == BSON_TYPE_DOCUMENT || value.value_type == BSON_TYPE_ARRAY) {
    // The view borrows the value's bytes, so a large document is walked in place. Other types have
    // no bytes an iterator can walk and are first wrapped in a one-element document below.
    BsonView view(value);
    return bson_document_to_json(*view.get(), value.value_type == BSON_TYPE_ARRAY);
  }
  bson_t holder;
  bson_iter_t it;
  Json out = iter_on(value, holder, it) ? tree_value(it, 0) : Json(nullptr);
  bson_destroy(&holder);
  return out;
}

Json bson_to_json(const BsonValue& value) { return bson_to_json(value.raw()); }

// Arrays and documents share one encoding, so the bytes cannot tell which they are and the caller
// has to say. For an array the element keys are dropped and only their order counts.
Json bson_document_to_json(const bson_t& doc, bool is_array) {
  bson_iter_t it;
  Json out = is_array ? Json::array() : Json::object();
  if (!bson_iter_init(&it, &doc)) return out;
  if (is_array) {
    auto& arr = out.get_ref<Json::array_t&>();
    while (bson_iter_next(&it)) arr.push_back(tree_value(it, 1));
  } else {
    auto& obj = out.get_ref<Json::object_t&>();
    while (bson_iter_next(&it)) {
      obj.emplace_back(lossy(utf8_of(bson_iter_key(&it), bson_iter_key_len(&it))),
                       tree_value(it, 1));
    }
  }
  return out;
}

void write_relaxed_json(const bson_value_t& value, std::string& out) {
  if (value.value_type == BSON_TYPE_DOCUMENT || value.value_type == BSON_TYPE_ARRAY) {
    BsonView view(value);
    document_text(*view.get(), value.value_type == BSON_TYPE_ARRAY, out);
    return;
  }
  bson_t holder;
  bson_iter_t it;
  // A value that cannot be wrapped is written as null, matching the tree version. Text already in
  // `out` is kept.
  if (iter_on(value, holder, it))
    text_value(it, out, 0);
  else
    out.append("null");
  bson_destroy(&holder);
}

void write_relaxed_json(const bson_t& doc, std::string& out, bool is_array) {
  document_text(doc, is_array, out);
}

std::string format_utc_millis(std::int64_t millis) {
  char buf[24];
  // An out-of-range date gives an empty string; 0 gives "1970-01-01T00:00:00.000Z".
  if (!date_text(millis, buf)) return {};
  return std::string(buf, 24);
}

}  // namespace rz
