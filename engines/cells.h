// Cells and values: the rules by which every engine's values become JSON
// cells, the result record of one statement (`QueryResult`), the readers
// that catalog code uses to read cells back, and the driver value and number
// text readers the engines' row converters share. The converters themselves
// live with their engines (postgres/pg_cells.h, mysql/mysql_cells.h,
// redis/redis_cells.h); the streaming JSON writer in result_json.h.
//
// Rules every cell follows: integers a double holds exactly (|n| <= 2^53-1)
// are numbers, larger ones decimal text; non-finite floats are text; bytes
// are a string only when they are printable UTF-8, otherwise {"$hex": ...}.
//
// The engines' row converters are on the hot path of every result. They work
// from a per-result plan (the column kinds decided once, not per cell) and
// write through a cell writer (result_rows.h): straight into a result's row
// text while rows arrive, or into a caller's vector of values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engines/errors.h"
#include "engines/result_rows.h"

namespace rz {

inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

struct Column {
  std::string name;
  std::string type_name;

  static Column make(std::string_view name, std::string_view type_name) {
    return Column{std::string(name), std::string(type_name)};
  }
  // {"name", "typeName"}.
  Json to_json() const;
  bool operator==(const Column&) const = default;
};

// The result of one statement, command line or console request.
struct QueryResult {
  std::vector<Column> columns;
  ResultRows rows;
  std::optional<std::vector<Json>> docs;
  std::optional<std::string> text;
  std::optional<std::uint64_t> affected;
  std::optional<std::uint64_t> total;
  bool truncated = false;
  std::uint64_t elapsed_ms = 0;
  std::string statement;
  bool write = false;
  std::optional<std::uint64_t> limited;
  // The run ended in the ROLLBACK that follows a script of transaction
  // control: what its statements changed was undone. Written as
  // "rolledBack": true, and only then.
  bool rolled_back = false;

  // A result whose body is a list of documents (explain plans, MongoDB
  // command and collection results).
  static QueryResult from_docs(std::string statement, bool write, std::vector<Json> docs,
                               std::uint64_t elapsed_ms);

  // Every key always present, absent values as null: columns, rows, docs,
  // text, affected, total, truncated, elapsedMs, statement, write, limited;
  // then "rolledBack" when set.
  Json to_json() const;
};

// ---- cell makers ----
Json int_text_to_json(std::string_view text);
Json i64_cell(std::int64_t v);
Json u64_cell(std::uint64_t v);
Json float_text_cell(std::string_view text);
Json double_cell(double v);
Json bytes_cell(std::string_view bytes);
Json hex_cell(std::string_view bytes);
Json json_safe_number(const Json& value);

// True when the bytes are UTF-8 whose every character is printable (tab, line
// feed, carriage return, or U+0020 and above outside U+007F..U+009F; U+FFFD
// is not printable).
bool is_printable_utf8(std::string_view bytes);

// ---- driver number text ----
// Decimal digits with an optional leading "+" that fit 64 bits.
std::optional<std::uint64_t> parse_u64_plus(std::string_view text);
std::optional<std::int64_t> parse_i64_plus(std::string_view text);
// A double in decimal or exponent form with an optional sign, or the words
// for NaN and infinity in any letter case. Out-of-range magnitudes read as
// the infinity or zero they round to.
std::optional<double> read_double(std::string_view text);
// A text-format value: the text when it is valid UTF-8, else {"$hex": ...}.
Json text_cell(std::string_view bytes);

// ---- readers ----
std::optional<std::uint64_t> cell_as_u64(const Json& cell);
bool cell_as_bool(const Json& cell);
std::optional<std::string> cell_text(const Json& cell);

// ---- driver values ----
// One value of a result row as a driver hands it over: a null `data` is SQL
// NULL. `binary` marks PostgreSQL's binary transfer format.
struct RawValue {
  const char* data = nullptr;
  std::size_t size = 0;
  bool binary = false;

  static RawValue null() { return {}; }
  static RawValue of(std::string_view s, bool binary = false) {
    return RawValue{s.data() ? s.data() : "", s.size(), binary};
  }
  bool is_null() const { return data == nullptr; }
  std::string_view bytes() const { return {data, size}; }
};

}  // namespace rz
