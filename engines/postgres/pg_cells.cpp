// PostgreSQL type names and row conversion.
#include "engines/postgres/pg_cells.h"

#include "base/text.h"

namespace rz {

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

// The built-in list is searched first, so a catalog name counts only for an OID that is in neither
// column of it: 23 gives "INT4" and 1007 gives "INT4[]", whatever the catalog says.
std::string pg_type_name(std::uint32_t oid, std::string_view catalog_name) {
  for (const auto& t : kPgTypes) {
    if (t.oid == oid) return std::string(t.name);
    // Without the zero check, OID 0 (the default in PgField) would match the first entry that has
    // no array form and come out as "UNKNOWN[]".
    if (t.array_oid != 0 && t.array_oid == oid) return std::string(t.name) + "[]";
  }
  if (!catalog_name.empty()) return std::string(catalog_name);
  return "?";
}

// The names stored here also choose the conversion: PgRowPlan compares them as text, so a changed
// spelling in the list changes how cells are written.
std::vector<Column> pg_columns(std::span<const PgField> fields) {
  std::vector<Column> out;
  out.reserve(fields.size());
  for (const auto& f : fields)
    out.push_back(Column{std::string(f.name), pg_type_name(f.type_oid, f.catalog_name)});
  return out;
}

// Keeps one kind per column, in column order, so that index i means the same column in the plan
// and in a row's values.
PgRowPlan::PgRowPlan(std::span<const Column> columns) {
  kinds_.reserve(columns.size());
  for (const auto& c : columns) {
    const auto& t = c.type_name;
    Kind k = Kind::Text;
    // The match is exact and case-sensitive. XID and CID are not in the built-in list, so they get
    // here only as catalog names; "INT4[]", "NUMERIC" and "?" match no branch and stay Text.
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

template <class Out>
void pg_row_to(const PgRowPlan& plan, std::span<const RawValue> values, Out& out) {
  const auto kinds = plan.kinds();
  // The plan sets the row's width, not the values: three kinds with two values give two converted
  // cells and a null, and surplus values are ignored.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i >= values.size())
      out.null();
    else
      pg_cell(kinds[i], values[i], out);
  }
  out.finish();
}

}  // namespace

void pg_row_cells(const PgRowPlan& plan, std::span<const RawValue> values, std::vector<Json>& out) {
  out.reserve(plan.kinds().size());
  CellList cells(out);
  pg_row_to(plan, values, cells);
}

void pg_row_cells(const PgRowPlan& plan, std::span<const RawValue> values, ResultRows& out) {
  CellText cells(out);
  pg_row_to(plan, values, cells);
}

// Builds a plan on each call; for many rows of one result, make the PgRowPlan once and use the
// overloads that take it.
std::vector<Json> pg_row_cells(std::span<const Column> columns, std::span<const RawValue> values) {
  std::vector<Json> out;
  pg_row_cells(PgRowPlan(columns), values, out);
  return out;
}

}  // namespace rz
