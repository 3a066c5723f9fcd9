// Cell makers, row converters, readers, the QueryResult JSON writer and the
// shared small text functions.
#include "engines/cells.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "engines/redis/reply.h"
#include "engines/relaxed.h"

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
Json opt_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json QueryResult::to_json() const {
  Json j = Json::object();
  Json cols = Json::array();
  for (const auto& c : columns) cols.push_back(c.to_json());
  j["columns"] = std::move(cols);
  Json rs = Json::array();
  for (const auto& row : rows) rs.push_back(Json(row));
  j["rows"] = std::move(rs);
  j["docs"] = docs ? Json(*docs) : Json(nullptr);
  j["text"] = text ? Json(*text) : Json(nullptr);
  j["affected"] = opt_u64(affected);
  j["total"] = opt_u64(total);
  j["truncated"] = truncated;
  j["elapsedMs"] = elapsed_ms;
  j["statement"] = statement;
  j["write"] = write;
  j["limited"] = opt_u64(limited);
  if (rolled_back) j["rolledBack"] = true;
  return j;
}

// ---- JSON writer ----
//
// Strings are escaped the way nlohmann's compact dump does (short escapes for
// \b \f \n \r \t, \u00xx with lower-case digits for other controls, UTF-8
// passed through, ill-formed sequences replaced by U+FFFD), so the text is
// identical to to_text of the same tree.

namespace {

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](std::size_t to) { out.append(s.data() + run, to - run); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      auto st = decode_utf8(s, i);
      if (st.valid) {
        i += st.length;
        continue;
      }
      flush(i);
      out.append("\xEF\xBF\xBD");
      i += st.length;
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  flush(i);
  out.push_back('"');
}

template <typename I>
void write_int(I v, std::string& out) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

void write_double(double v, std::string& out) {
  if (!std::isfinite(v)) {  // nlohmann writes null for these
    out.append("null");
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void write_opt_u64(const std::optional<std::uint64_t>& v, std::string& out) {
  if (v)
    write_int(*v, out);
  else
    out.append("null");
}

}  // namespace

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

void write_query_result_json(const QueryResult& r, std::string& out) {
  out.append("{\"columns\":[");
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    if (i) out.push_back(',');
    out.append("{\"name\":");
    write_string(r.columns[i].name, out);
    out.append(",\"typeName\":");
    write_string(r.columns[i].type_name, out);
    out.push_back('}');
  }
  out.append("],\"rows\":[");
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    const auto& row = r.rows[i];
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k) out.push_back(',');
      write_json_value(row[k], out);
    }
    out.push_back(']');
  }
  out.append("],\"docs\":");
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

std::string query_result_json_text(const QueryResult& r) {
  std::string out;
  // A fair first guess keeps the number of regrowths small on large results.
  out.reserve(256 + r.rows.size() * (r.columns.size() * 8 + 2));
  write_query_result_json(r, out);
  return out;
}

// ---- cell makers ----

Json i64_cell(std::int64_t v) {
  if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) return Json(v);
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

namespace {

// Decimal digits with an optional leading "+" that fit 64 bits.
std::optional<std::uint64_t> parse_u64_plus(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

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
  if (p != body.data() + body.size()) return std::nullopt;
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

}  // namespace

Json int_text_to_json(std::string_view text) {
  if (auto v = parse_i64_plus(text)) return i64_cell(*v);
  if (auto u = parse_u64_plus(text)) return u64_cell(*u);
  return Json(std::string(text));
}

Json float_text_cell(std::string_view text) {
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
      return Json(to_text(v));
    default:
      return v;
  }
}

// ---- Redis ----

std::optional<std::string> resp_as_text(const RespReply& r) {
  using K = RespReply::Kind;
  switch (r.kind) {
    case K::Integer:
      return std::to_string(r.integer);
    case K::Simple:
      return utf8_lossy(r.text);
    case K::Bulk:
      if (r.nil) return std::nullopt;
      return utf8_lossy(r.text);
    case K::Double: {
      if (std::isnan(r.number)) return "NaN";
      if (std::isinf(r.number)) return r.number > 0 ? "inf" : "-inf";
      // Shortest form that reads back, never in exponent notation.
      char buf[400];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, r.number, std::chars_format::fixed);
      (void)ec;
      return std::string(buf, p);
    }
    default:
      return std::nullopt;
  }
}

Json resp_cell(const RespReply& r) {
  using K = RespReply::Kind;
  switch (r.kind) {
    case K::Simple:
      return Json(utf8_lossy(r.text));
    case K::Error:
      return Json("(error) " + utf8_lossy(r.text));
    case K::Integer:
      return i64_cell(r.integer);
    case K::Bulk:
      return r.nil ? Json(nullptr) : bytes_cell(r.text);
    case K::Array:
      return r.nil ? Json(nullptr) : Json(render_resp_reply(r));
    case K::Double:
      return double_cell(r.number);
    case K::Boolean:
      return Json(r.boolean);
  }
  return Json(nullptr);
}

// ---- readers ----

namespace {
std::uint64_t saturate_u64(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}
}  // namespace

std::optional<std::uint64_t> cell_as_u64(const Json& cell) {
  switch (cell.type()) {
    case Json::value_t::string: {
      auto t = trim_space(cell.get_ref<const std::string&>());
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

// ---- PostgreSQL ----

namespace {
struct PgType {
  std::uint32_t oid;
  std::uint32_t array_oid;  // 0: no array form in the list
  std::string_view name;
};
// Built-in types by OID with the OID of their array type.
constexpr PgType kPgTypes[] = {
    {16, 1000, "BOOL"},        {17, 1001, "BYTEA"},       {18, 1002, "\"CHAR\""},
    {19, 1003, "NAME"},        {20, 1016, "INT8"},        {21, 1005, "INT2"},
    {23, 1007, "INT4"},        {25, 1009, "TEXT"},        {26, 1028, "OID"},
    {114, 199, "JSON"},        {600, 1017, "POINT"},      {601, 1018, "LSEG"},
    {602, 1019, "PATH"},       {603, 1020, "BOX"},        {604, 1027, "POLYGON"},
    {628, 629, "LINE"},        {650, 651, "CIDR"},        {700, 1021, "FLOAT4"},
    {701, 1022, "FLOAT8"},     {705, 0, "UNKNOWN"},       {718, 719, "CIRCLE"},
    {774, 775, "MACADDR8"},    {829, 1040, "MACADDR"},    {869, 1041, "INET"},
    {1042, 1014, "CHAR"},      {1043, 1015, "VARCHAR"},   {1082, 1182, "DATE"},
    {1083, 1183, "TIME"},      {1114, 1115, "TIMESTAMP"}, {1184, 1185, "TIMESTAMPTZ"},
    {1186, 1187, "INTERVAL"},  {1266, 1270, "TIMETZ"},    {1560, 1561, "BIT"},
    {1562, 1563, "VARBIT"},    {1700, 1231, "NUMERIC"},   {2249, 2287, "RECORD"},
    {2950, 2951, "UUID"},      {3802, 3807, "JSONB"},     {3904, 3905, "INT4RANGE"},
    {3906, 3907, "NUMRANGE"},  {3908, 3909, "TSRANGE"},   {3910, 3911, "TSTZRANGE"},
    {3912, 3913, "DATERANGE"}, {3926, 3927, "INT8RANGE"}, {4072, 4073, "JSONPATH"},
    {790, 791, "MONEY"},       {2278, 0, "VOID"},
};
}  // namespace

std::string pg_type_name(std::uint32_t oid, std::string_view catalog_name) {
  for (const auto& t : kPgTypes) {
    if (t.oid == oid) return std::string(t.name);
    if (t.array_oid != 0 && t.array_oid == oid) return std::string(t.name) + "[]";
  }
  if (!catalog_name.empty()) return std::string(catalog_name);
  return "?";
}

std::vector<Column> pg_columns(std::span<const PgField> fields) {
  std::vector<Column> out;
  out.reserve(fields.size());
  for (const auto& f : fields)
    out.push_back(Column{std::string(f.name), pg_type_name(f.type_oid, f.catalog_name)});
  return out;
}

PgRowPlan::PgRowPlan(std::span<const Column> columns) {
  kinds_.reserve(columns.size());
  for (const auto& c : columns) {
    const auto& t = c.type_name;
    Kind k = Kind::Text;
    if (t == "OID" || t == "XID" || t == "CID" || t == "INT2" || t == "INT4" || t == "INT8") {
      k = Kind::Int;
    } else if (t == "BOOL") {
      k = Kind::Bool;
    } else if (t == "BYTEA") {
      k = Kind::Bytea;
    } else if (t == "FLOAT4" || t == "FLOAT8") {
      k = Kind::Float;
    }
    kinds_.push_back(k);
  }
}

namespace {
Json bytea_cell(std::string_view t) {
  if (!t.starts_with("\\x")) return text_cell(t);
  t.remove_prefix(2);
  Json j = Json::object();
  std::string hex;
  if (t.size() % 2 == 0) {
    hex.resize(t.size());
    bool ok = true;
    for (std::size_t i = 0; i < t.size(); ++i) {
      int v = hex_digit_value(t[i]);
      if (v < 0) {
        ok = false;
        break;
      }
      hex[i] = "0123456789abcdef"[v];
    }
    if (!ok) hex.clear();
  }
  j["$hex"] = std::move(hex);
  return j;
}

Json pg_cell(PgRowPlan::Kind kind, const RawValue& v) {
  using K = PgRowPlan::Kind;
  if (v.is_null()) return Json(nullptr);
  const std::string_view t = v.bytes();
  if (v.binary) return hex_cell(t);
  switch (kind) {
    case K::Int: {
      if (auto i = parse_i64_plus(t)) return i64_cell(*i);
      if (auto u = parse_u64_plus(t)) return u64_cell(*u);
      return text_cell(t);
    }
    case K::Bool:
      if (t == "t") return Json(true);
      if (t == "f") return Json(false);
      return text_cell(t);
    case K::Bytea:
      return bytea_cell(t);
    case K::Float:
      if (auto d = read_double(t); d && std::isfinite(*d)) return Json(*d);
      return text_cell(t);
    case K::Text:
      return text_cell(t);
  }
  return text_cell(t);
}
}  // namespace

void pg_row_cells(const PgRowPlan& plan, std::span<const RawValue> values, std::vector<Json>& out) {
  const auto kinds = plan.kinds();
  out.clear();
  out.reserve(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i >= values.size())
      out.emplace_back(nullptr);
    else
      out.push_back(pg_cell(kinds[i], values[i]));
  }
}

std::vector<Json> pg_row_cells(std::span<const Column> columns, std::span<const RawValue> values) {
  std::vector<Json> out;
  pg_row_cells(PgRowPlan(columns), values, out);
  return out;
}

// ---- MySQL ----

namespace {
constexpr std::uint32_t kUnsignedFlag = 0x20, kBinaryFlag = 0x80, kEnumFlag = 0x100;
}

std::string mysql_type_name(std::uint8_t type, std::uint32_t flags, std::uint64_t length) {
  const bool uns = flags & kUnsignedFlag;
  const bool bin = flags & kBinaryFlag;
  auto num = [&](const char* base) {
    return uns ? std::string(base) + " UNSIGNED" : std::string(base);
  };
  switch (type) {
    case 0:
    case 246:
      return "DECIMAL";
    case 1:
      return length == 1 ? "BOOLEAN" : num("TINYINT");
    case 2:
      return num("SMALLINT");
    case 3:
      return num("INT");
    case 4:
      return "FLOAT";
    case 5:
      return "DOUBLE";
    case 6:
      return "NULL";
    case 7:
      return "TIMESTAMP";
    case 8:
      return num("BIGINT");
    case 9:
      return num("MEDIUMINT");
    case 10:
      return "DATE";
    case 11:
      return "TIME";
    case 12:
      return "DATETIME";
    case 13:
      return "YEAR";
    case 15:
    case 253:
      return bin ? "VARBINARY" : "VARCHAR";
    case 16:
      return "BIT";
    case 245:
      return "JSON";
    case 247:
      return "ENUM";
    case 248:
      return "SET";
    case 249:
      return bin ? "TINYBLOB" : "TINYTEXT";
    case 250:
      return bin ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case 251:
      return bin ? "LONGBLOB" : "LONGTEXT";
    case 252:
      return bin ? "BLOB" : "TEXT";
    case 254:
      return bin ? "BINARY" : (flags & kEnumFlag) ? "ENUM" : "CHAR";
    case 255:
      return "GEOMETRY";
    default:
      return "?";
  }
}

std::vector<Column> mysql_columns(std::span<const MySqlField> fields) {
  std::vector<Column> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    out.push_back(Column{std::string(f.name), mysql_type_name(f.type, f.flags, f.length)});
  }
  return out;
}

MySqlRowPlan::MySqlRowPlan(std::span<const MySqlField> fields) {
  cols_.reserve(fields.size());
  for (const auto& f : fields) {
    const std::string name = mysql_type_name(f.type, f.flags, f.length);
    const std::string_view base = std::string_view(name).substr(0, name.find(' '));
    Kind k = Kind::Text;
    if (base == "INT" || base == "TINYINT" || base == "SMALLINT" || base == "MEDIUMINT" ||
        base == "BIGINT" || base == "YEAR" || base == "BOOLEAN") {
      k = Kind::Int;
    } else if (base == "FLOAT" || base == "DOUBLE") {
      k = Kind::Float;
    } else if (base == "BIT") {
      k = Kind::Bit;
    } else if (base == "BLOB" || base == "TINYBLOB" || base == "MEDIUMBLOB" || base == "LONGBLOB" ||
               base == "BINARY" || base == "VARBINARY") {
      k = Kind::Bytes;
    } else if (base == "GEOMETRY") {
      k = Kind::Hex;
    } else if (base == "NULL") {
      k = Kind::Null;
    }
    cols_.push_back(Col{k, f.type == 7 || f.type == 10 || f.type == 12});
  }
}

namespace {
Json mysql_cell(const MySqlRowPlan::Col& col, const RawValue& v) {
  using K = MySqlRowPlan::Kind;
  if (v.is_null()) return Json(nullptr);
  const std::string_view b = v.bytes();
  if (col.zero_date_is_null && !b.empty() && b.front() == '\0') return Json(nullptr);
  switch (col.kind) {
    case K::Int:
      if (auto i = parse_i64_plus(b)) return i64_cell(*i);
      if (auto u = parse_u64_plus(b)) return u64_cell(*u);
      return Json(utf8_lossy(b));
    case K::Float:
      if (auto d = read_double(b); d && std::isfinite(*d)) return Json(*d);
      return Json(utf8_lossy(b));
    case K::Bit: {
      if (b.size() > 8) return hex_cell(b);
      std::uint64_t n = 0;
      for (unsigned char c : b) n = (n << 8) | c;
      return u64_cell(n);
    }
    case K::Bytes:
      return bytes_cell(b);
    case K::Hex:
      return hex_cell(b);
    case K::Null:
      return Json(nullptr);
    case K::Text:
      return Json(utf8_lossy(b));
  }
  return Json(nullptr);
}
}  // namespace

void mysql_row_cells(const MySqlRowPlan& plan, std::span<const RawValue> values,
                     std::vector<Json>& out) {
  const auto cols = plan.cols();
  out.clear();
  out.reserve(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i >= values.size())
      out.emplace_back(nullptr);
    else
      out.push_back(mysql_cell(cols[i], values[i]));
  }
}

// ---- relaxed JSON ----

EngineResult<Json> relaxed_to_json(const RelaxedValue& v) {
  using K = RelaxedValue::Kind;
  switch (v.kind) {
    case K::Null:
    case K::Undefined:
      return Json(nullptr);
    case K::Boolean:
      return Json(v.boolean);
    case K::Integer:
      return Json(v.integer);
    case K::Double:
      if (!std::isfinite(v.number))
        return engine_fail(EngineError::parse("NaN / Infinity are not JSON"));
      return Json(v.number);
    case K::String:
      return Json(v.text);
    case K::Regex:
      return Json(v.text);
    case K::Call:
      return engine_fail(EngineError::parse(v.text + "() is not valid in a JSON body"));
    case K::Array: {
      Json a = Json::array();
      for (const auto& e : v.items) {
        auto c = relaxed_to_json(e);
        if (!c) return c;
        a.push_back(std::move(*c));
      }
      return a;
    }
    case K::Object: {
      // ordered_json assignment keeps a repeated key at its first position
      // and gives it the later value.
      Json o = Json::object();
      for (const auto& [key, value] : v.members) {
        auto c = relaxed_to_json(value);
        if (!c) return c;
        o[key] = std::move(*c);
      }
      return o;
    }
  }
  return Json(nullptr);
}

// ---- small text functions ----

std::pair<std::uint32_t, std::uint32_t> parse_version(std::string_view text) {
  text = trim_space(text);
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  std::string_view run = text.substr(0, n);
  std::uint32_t parts[2] = {0, 0};
  int found = 0;
  while (!run.empty() && found < 2) {
    auto dot = run.find('.');
    auto piece = run.substr(0, dot);
    run = dot == std::string_view::npos ? std::string_view{} : run.substr(dot + 1);
    if (piece.empty()) continue;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    parts[found++] = (ec == std::errc() && p == piece.data() + piece.size()) ? v : 0;
  }
  return {parts[0], parts[1]};
}

EngineResult<std::uint32_t> parse_redis_db(std::string_view text, std::uint32_t default_index) {
  auto t = trim_space(text);
  if (t.empty()) return default_index;
  if (auto v = parse_u64_plus(t); v && *v <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(*v);
  }
  return engine_fail(EngineError::query("invalid redis db " + std::string(text)));
}

std::optional<std::string_view> CommandLines::next() {
  while (!done_) {
    auto nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    if (nl == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(nl + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_space(line);
    if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
    return line;
  }
  return std::nullopt;
}

std::optional<std::string_view> next_command_line(CommandLines& lines) { return lines.next(); }

std::string_view strip_explain_prefix(std::string_view statement) {
  auto t = trim_space_start(statement);
  if (t.size() > 7) {
    bool explain = true;
    for (std::size_t i = 0; i < 7; ++i) {
      char c = t[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c != "EXPLAIN"[i]) explain = false;
    }
    if (explain && (t[7] == ' ' || t[7] == '\n')) return trim_space_start(t.substr(7));
  }
  return t;
}

std::string_view key_pattern_segment(std::string_view s) {
  if (s.empty()) return s;
  bool all_digits = true, hexish = true, wordish = true;
  std::size_t digits = 0;
  for (char c : s) {
    const bool d = c >= '0' && c <= '9';
    const bool hx = d || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digits += d;
    all_digits &= d;
    hexish &= hx || c == '-';
    wordish &= letter || d || c == '_' || c == '-';
  }
  if (all_digits) return "*";
  if (s.size() > 7 && hexish && digits >= 1) return "*";
  if (s.size() > 15 && wordish && digits >= 2) return "*";
  return s;
}

EngineResult<std::vector<std::string>> split_value_list(std::string_view text,
                                                        const LiteralMaker& literal) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    auto piece = trim_space(text.substr(0, comma));
    if (!piece.empty()) {
      auto lit = literal(piece);
      if (!lit) return std::unexpected(std::move(lit.error()));
      out.push_back(std::move(*lit));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string encode_userinfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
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

}  // namespace rz
