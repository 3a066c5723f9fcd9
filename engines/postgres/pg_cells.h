// PostgreSQL values as cells: type names from OIDs, result columns, and the
// row converter working from a per-result plan.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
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

// One cell of a column of the given kind, written through a cell writer.
void pg_cell(PgRowPlan::Kind kind, const RawValue& value, CellText& out);
void pg_cell(PgRowPlan::Kind kind, const RawValue& value, CellList& out);

// Replaces `out` with one cell per column of the plan (null for columns the
// row holds no value for); or appends that row to result rows.
void pg_row_cells(const PgRowPlan& plan, std::span<const RawValue> values, std::vector<Json>& out);
void pg_row_cells(const PgRowPlan& plan, std::span<const RawValue> values, ResultRows& out);
std::vector<Json> pg_row_cells(std::span<const Column> columns, std::span<const RawValue> values);

}  // namespace rz
