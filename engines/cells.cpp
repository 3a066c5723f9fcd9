// Cell makers, the readers of driver number text and of cells, and the
// QueryResult tree.
#include "engines/cells.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace rz {

// ---- Column and QueryResult ----

Json Column::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["typeName"] = type_name;
  return j;
}

QueryResult QueryResult::from_docs(std::string statement, bool write, std::vector<Json> docs,
                                   std::uint64_t elapsed_ms) {
  QueryResult r;
  r.statement = std::move(statement);
  r.write = write;
  r.docs = std::move(docs);
  r.elapsed_ms = elapsed_ms;
  return r;
}

namespace {
// An absent count becomes null rather than 0, so a reader can tell "not known" from "none".
Json opt_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json QueryResult::to_json() const {
  Json j = Json::object();
  Json cols = Json::array();
  for (const auto& c : columns) cols.push_back(c.to_json());
  j["columns"] = std::move(cols);
  j["rows"] = rows.to_json();
  // An empty document list stays an empty array; null means that the result holds no document list
  // at all.
  j["docs"] = docs ? Json(*docs) : Json(nullptr);
  j["text"] = text ? Json(*text) : Json(nullptr);
  j["affected"] = opt_u64(affected);
  j["total"] = opt_u64(total);
  j["truncated"] = truncated;
  j["elapsedMs"] = elapsed_ms;
  j["statement"] = statement;
  j["write"] = write;
  j["limited"] = opt_u64(limited);
  // The key is written only when it is true, so a reader must take its absence as false.
  if (rolled_back) j["rolledBack"] = true;
  return j;
}

// ---- cell makers ----

Json i64_cell(std::int64_t v) {
  // A reader that holds JSON numbers as doubles would round integers beyond this range, so those
  // travel as decimal strings. Consumers must therefore accept both a number and a string for an
  // integer cell.
  if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) return Json(v);
  // The longest value, "-9223372036854775808", takes 20 characters, so to_chars cannot run out of
  // room and its error code can be ignored.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return Json(std::string(buf, p));
}

Json u64_cell(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(kMaxSafeInteger)) return Json(v);
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return Json(std::string(buf, p));
}

// Decimal digits with an optional leading "+" that fit 64 bits.
std::optional<std::uint64_t> parse_u64_plus(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // A second sign is refused here, so "+", "++5" and "-5" all give no value.
  if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Both checks are needed: "12ab" parses without an error but stops early, while
  // "18446744073709551616" is consumed whole and reported as out of range.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// from_chars reads a leading "-" itself but not a "+", so the plus is removed by hand. Without the
// check after it, "+-5" would read as -5.
std::optional<std::int64_t> parse_i64_plus(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '-' || t.front() == '+') return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// A double in decimal or exponent form with an optional sign, or the words
// for NaN and infinity in any letter case. Out-of-range magnitudes read as
// the infinity or zero they round to.
std::optional<double> read_double(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = t;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  }
  double v = 0;
  auto [p, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // This comes before the error checks because an out-of-range number still consumes its whole
  // text, whereas "1.5x" stops at the "x" and is refused.
  if (p != body.data() + body.size()) return std::nullopt;
  // from_chars reports too large and too small with the same code and leaves v untouched, so the
  // text is read a second time. strtod needs a terminated string, which a view does not promise;
  // hence the copy.
  if (ec == std::errc::result_out_of_range) {
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

Json text_cell(std::string_view bytes) {
  // Invalid UTF-8 in a text-format value is kept losslessly as hex.
  if (!is_valid_utf8(bytes)) return hex_cell(bytes);
  return Json(std::string(bytes));
}

// The signed reading goes first and the unsigned one catches what lies above its range:
// "9223372036854775808" fails the first and passes the second. Text that fits neither, such as a
// longer integer or a decimal, is kept as it came, with no digit lost.
Json int_text_to_json(std::string_view text) {
  if (auto v = parse_i64_plus(text)) return i64_cell(*v);
  if (auto u = parse_u64_plus(text)) return u64_cell(*u);
  return Json(std::string(text));
}

Json float_text_cell(std::string_view text) {
  // JSON has no number for NaN or infinity, so "NaN" and "1e400" both keep the driver's own text.
  if (auto v = read_double(text); v && std::isfinite(*v)) return Json(*v);
  return Json(std::string(text));
}

Json double_cell(double v) {
  if (std::isfinite(v)) return Json(v);
  if (std::isnan(v)) return Json("NaN");
  return Json(v > 0 ? "inf" : "-inf");
}

bool is_printable_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      if (c == 0x7F) return false;
      ++i;
      continue;
    }
    auto st = decode_utf8(s, i);
    if (!st.valid) return false;
    // Past ASCII, the control characters up to U+009F are refused, and so is U+FFFD although it is
    // valid UTF-8.
    if (st.code_point <= 0x9F || st.code_point == 0xFFFD) return false;
    i += st.length;
  }
  return true;
}

Json hex_cell(std::string_view bytes) {
  Json j = Json::object();
  j["$hex"] = hex_lower(bytes);
  return j;
}

// Stricter than text_cell: a lone 0x01 byte is valid UTF-8 and stays text there, but becomes hex
// here.
Json bytes_cell(std::string_view bytes) {
  if (is_printable_utf8(bytes)) return Json(std::string(bytes));
  return hex_cell(bytes);
}

Json json_safe_number(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return i64_cell(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return u64_cell(v.get<std::uint64_t>());
    case Json::value_t::array:
    case Json::value_t::object:
      // Nested values turn into one string, so the integers inside them do not pass through the
      // range check above.
      return Json(to_text(v));
    default:
      return v;
  }
}

// ---- readers ----

namespace {
std::uint64_t saturate_u64(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  // The bound is 2^64, which a double holds exactly, unlike the largest 64-bit integer. Converting
  // a double at or above it would be undefined behaviour, so the comparison must include equality.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}
}  // namespace

std::optional<std::uint64_t> cell_as_u64(const Json& cell) {
  switch (cell.type()) {
    case Json::value_t::string: {
      auto t = trim_space(cell.get_ref<const std::string&>());
      // The exact integer reading must come first, since a double would turn "9007199254740993"
      // into 9007199254740992. Forms such as "1.5e3" fall through to read_double and give 1500.
      if (auto v = parse_u64_plus(t)) return v;
      if (auto d = read_double(t)) return saturate_u64(*d);
      return std::nullopt;
    }
    case Json::value_t::number_unsigned:
      return cell.get<std::uint64_t>();
    case Json::value_t::number_integer: {
      auto v = cell.get<std::int64_t>();
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    }
    case Json::value_t::number_float: {
      double d = cell.get<double>();
      if (std::isnan(d) || d < 0) return std::nullopt;
      return saturate_u64(d);
    }
    default:
      return std::nullopt;
  }
}

// The words are matched exactly, letter case included. Whatever has no case of its own, such as
// null or the floating-point number 1.0, reads as false.
bool cell_as_bool(const Json& cell) {
  switch (cell.type()) {
    case Json::value_t::boolean:
      return cell.get<bool>();
    case Json::value_t::string: {
      const auto& s = cell.get_ref<const std::string&>();
      return s == "1" || s == "t" || s == "on" || s == "yes" || s == "YES" || s == "true";
    }
    case Json::value_t::number_integer:
      return cell.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: {
      auto v = cell.get<std::uint64_t>();
      return v != 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    default:
      return false;
  }
}

// Null gives no value, which keeps it apart from a string cell holding the word "null". Strings
// come back as they are, without JSON quotes.
std::optional<std::string> cell_text(const Json& cell) {
  switch (cell.type()) {
    case Json::value_t::null:
      return std::nullopt;
    case Json::value_t::boolean:
      return cell.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return cell.get<std::string>();
    default:
      return to_text(cell);
  }
}

}  // namespace rz
