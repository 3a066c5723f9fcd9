// MySQL values as cells: type names from the protocol's column definitions,
// result columns, and the row converter working from a per-result plan.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engines/cells.h"

namespace rz {

// MySQL result column as the protocol's column definition gives it.
struct MySqlField {
  std::string_view name;
  std::uint8_t type = 0;     // protocol type code
  std::uint32_t flags = 0;   // unsigned 0x20, binary 0x80, enum 0x100
  std::uint64_t length = 0;  // column length
};

std::string mysql_type_name(std::uint8_t type, std::uint32_t flags, std::uint64_t length);
std::vector<Column> mysql_columns(std::span<const MySqlField> fields);

class MySqlRowPlan {
 public:
  explicit MySqlRowPlan(std::span<const MySqlField> fields);
  enum class Kind : std::uint8_t { Int, Float, Bit, Bytes, Hex, Null, Text };
  struct Col {
    Kind kind;
    bool zero_date_is_null;  // TIMESTAMP, DATE, DATETIME
  };
  std::span<const Col> cols() const { return cols_; }

 private:
  std::vector<Col> cols_;
};

// Replaces `out` with one cell per column of the plan (null for columns the
// row holds no value for); or appends that row to result rows.
void mysql_row_cells(const MySqlRowPlan& plan, std::span<const RawValue> values,
                     std::vector<Json>& out);
void mysql_row_cells(const MySqlRowPlan& plan, std::span<const RawValue> values, ResultRows& out);

}  // namespace rz
