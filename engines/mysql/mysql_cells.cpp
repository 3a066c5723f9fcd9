// MySQL type names and row conversion.
#include "engines/mysql/mysql_cells.h"

#include <cmath>

#include "base/text.h"

namespace rz {

namespace {
// Turns MySQL column definitions into type names and raw row values into cells. The type name is
// the pivot: result columns show it, and the row plan derives each column's conversion kind from
// it, so label and conversion cannot disagree. A plan is built from a result's fields and then
// applied to its rows, which spares each cell the string comparisons. Both row converters run the
// same templates and differ only in the sink that receives the cells.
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
      // Length is tested before the unsigned flag, so an unsigned column of length 1 is also
      // BOOLEAN; its values still convert as integers.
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
      // The binary flag wins over the enum flag when both are set.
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
    // The name is copied out of the field's view, so the columns may outlive the fields.
    out.push_back(Column{std::string(f.name), mysql_type_name(f.type, f.flags, f.length)});
  }
  return out;
}

MySqlRowPlan::MySqlRowPlan(std::span<const MySqlField> fields) {
  cols_.reserve(fields.size());
  for (const auto& f : fields) {
    const std::string name = mysql_type_name(f.type, f.flags, f.length);
    // Cuts the suffix: "BIGINT UNSIGNED" gives "BIGINT". Without a space, find returns npos and
    // the whole name stays.
    const std::string_view base = std::string_view(name).substr(0, name.find(' '));
    // Names matched by no branch below stay text, DECIMAL among them, so its digits never pass
    // through a double. A type name changed above must be changed here too, or its column silently
    // becomes text.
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

// Makes exactly one call on the sink per cell, which keeps cells aligned with columns.
template <class Out>
void mysql_cell_to(const MySqlRowPlan::Col& col, const RawValue& v, Out& out) {
  using K = MySqlRowPlan::Kind;
  if (v.is_null()) return out.null();
  const std::string_view b = v.bytes();
  // The emptiness test must come first, since front() on an empty view is undefined.
  if (col.zero_date_is_null && !b.empty() && b.front() == '\0') return out.null();
  switch (col.kind) {
    case K::Int:
      // Signed is tried first; 18446744073709551615 does not fit and goes on to the unsigned
      // parse. What neither accepts is kept as text.
      if (auto i = parse_i64_plus(b)) return out.i64(*i);
      if (auto u = parse_u64_plus(b)) return out.u64(*u);
      return out.lossy(b);
    case K::Float:
      // Infinity and NaN have no JSON number form, so they go out as text.
      if (auto d = read_double(b); d && std::isfinite(*d)) return out.number(*d);
      return out.lossy(b);
    case K::Bit: {
      // More than 8 bytes would overflow the 64-bit value built below.
      if (b.size() > 8) return out.hex(b);
      std::uint64_t n = 0;
      // Big-endian: bytes 01 02 give 1 * 256 + 2 = 258. An empty value gives 0.
      for (unsigned char c : b) n = (n << 8) | c;
      return out.u64(n);
    }
    case K::Bytes:
      return out.bytes(b);
    case K::Hex:
      return out.hex(b);
    case K::Null:
      return out.null();
    case K::Text:
      return out.lossy(b);
  }
  out.null();
}

template <class Out>
void mysql_row_to(const MySqlRowPlan& plan, std::span<const RawValue> values, Out& out) {
  const auto cols = plan.cols();
  // The plan sets the row's width: missing values become null, surplus ones are ignored.
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i >= values.size())
      out.null();
    else
      mysql_cell_to(cols[i], values[i], out);
  }
  out.finish();
}

}  // namespace

void mysql_row_cells(const MySqlRowPlan& plan, std::span<const RawValue> values,
                     std::vector<Json>& out) {
  out.reserve(plan.cols().size());
  CellList cells(out);
  mysql_row_to(plan, values, cells);
}

void mysql_row_cells(const MySqlRowPlan& plan, std::span<const RawValue> values, ResultRows& out) {
  CellText cells(out);
  mysql_row_to(plan, values, cells);
}

}  // namespace rz
