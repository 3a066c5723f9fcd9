// PostgreSQL values as cells: type names from OIDs, result columns, and the
// row converter working from a per-result plan.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "engines/cells.h"

namespace rz {

// PostgreSQL result column: the type's OID and, when the session looked it
// up, the type's catalog name (used for types outside the built-in list).
struct PgField {
  std::string_view name;
  std::uint32_t type_oid = 0;
  std::string_view catalog_name;
};

// Upper-case built-in name, "NAME[]" for arrays of them, else the catalog
// name, else "?".
std::string pg_type_name(std::uint32_t oid, std::string_view catalog_name = {});
std::vector<Column> pg_columns(std::span<const PgField> fields);

// The conversion of each column, decided once per result from its typeName.
class PgRowPlan {
 public:
  explicit PgRowPlan(std::span<const Column> columns);
  enum class Kind : std::uint8_t { Int, Bool, Bytea, Float, Text };
  std::span<const Kind> kinds() const { return kinds_; }

 private:
  std::vector<Kind> kinds_;
};

// One cell of a column of the given kind, written through a cell writer
// (CellText or CellList); written here, where a row converter's loop
// takes it in, since it runs for every cell of a result.
template <class Out>
void pg_cell(PgRowPlan::Kind kind, const RawValue& value, Out& out);

// Replaces `out` with one cell per column of the plan (null for columns the
// row holds no value for); or appends that row to result rows.
void pg_row_cells(const PgRowPlan& plan, std::span<const RawValue> values, std::vector<Json>& out);
void pg_row_cells(const PgRowPlan& plan, std::span<const RawValue> values, ResultRows& out);
std::vector<Json> pg_row_cells(std::span<const Column> columns, std::span<const RawValue> values);

// BYTEA in hex output: backslash, x, then two hex digits per byte; odd or
// broken digits give the hex object of no bytes.
template <class Out>
void pg_bytea_cell(std::string_view t, Out& out) {
  if (!t.starts_with("\\x")) return out.text(t);
  t.remove_prefix(2);
  if (t.size() % 2 != 0) return out.hex_digits({});
  for (char c : t) {
    if (hex_digit_value(c) < 0) return out.hex_digits({});
  }
  out.hex_digits(t);
}

template <class Out>
void pg_cell(PgRowPlan::Kind kind, const RawValue& v, Out& out) {
  using K = PgRowPlan::Kind;
  if (v.is_null()) return out.null();
  const std::string_view t = v.bytes();
  if (v.binary) return out.hex(t);
  switch (kind) {
    case K::Int:
      if (int_text_is_safe(t)) return out.int_text(t);
      if (auto i = parse_i64_plus(t)) return out.i64(*i);
      if (auto u = parse_u64_plus(t)) return out.u64(*u);
      return out.text(t);
    case K::Bool:
      if (t == "t") return out.boolean(true);
      if (t == "f") return out.boolean(false);
      return out.text(t);
    case K::Bytea:
      return pg_bytea_cell(t, out);
    case K::Float:
      return out.float_text(t);
    case K::Text:
      return out.text(t);
  }
  out.text(t);
}

}  // namespace rz
