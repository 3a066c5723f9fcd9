// Cells and values: how every engine's values become JSON cells, the result
// record of one statement (`QueryResult`) and its JSON text, the readers that
// catalog code uses to read cells back, and the small text functions that
// several engines share.
//
// Rules every cell follows: integers a double holds exactly (|n| <= 2^53-1)
// are numbers, larger ones decimal text; non-finite floats are text; bytes
// are a string only when they are printable UTF-8, otherwise {"$hex": ...}.
//
// The row converters are on the hot path of every result. They work from a
// per-result plan (the column kinds decided once, not per cell) and write
// into a caller's vector, so a row costs one vector plus whatever each cell
// itself needs; no temporary text is built per cell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engines/errors.h"

namespace rz {

struct RespReply;
struct RelaxedValue;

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
  std::vector<std::vector<Json>> rows;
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

// Appends the compact JSON text of `r` to `out`, byte for byte what
// to_text(r.to_json()) gives, without building the JSON tree first: large
// results go to text at a fraction of the memory and time.
void write_query_result_json(const QueryResult& r, std::string& out);
std::string query_result_json_text(const QueryResult& r);
// Appends the compact JSON text of one value (the writer the above uses).
void write_json_value(const Json& v, std::string& out);

// ---- cell makers ----
Json int_text_to_json(std::string_view text);
Json i64_cell(std::int64_t v);
Json u64_cell(std::uint64_t v);
Json float_text_cell(std::string_view text);
Json double_cell(double v);
Json bytes_cell(std::string_view bytes);
Json hex_cell(std::string_view bytes);
Json json_safe_number(const Json& value);
Json resp_cell(const RespReply& reply);
std::optional<std::string> resp_as_text(const RespReply& reply);

// True when the bytes are UTF-8 whose every character is printable (tab, line
// feed, carriage return, or U+0020 and above outside U+007F..U+009F; U+FFFD
// is not printable).
bool is_printable_utf8(std::string_view bytes);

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

// Replaces `out` with one cell per column of the plan (null for columns the
// row holds no value for).
void pg_row_cells(const PgRowPlan& plan, std::span<const RawValue> values, std::vector<Json>& out);
std::vector<Json> pg_row_cells(std::span<const Column> columns, std::span<const RawValue> values);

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

void mysql_row_cells(const MySqlRowPlan& plan, std::span<const RawValue> values,
                     std::vector<Json>& out);

// ---- relaxed JSON ----
// Strict JSON of a relaxed value, or Parse for NaN/Infinity and constructor calls.
EngineResult<Json> relaxed_to_json(const RelaxedValue& value);

// ---- small text functions ----
// (major, minor) from the leading digits-and-dots run of a version text.
std::pair<std::uint32_t, std::uint32_t> parse_version(std::string_view text);
// A Redis database index; blank gives `default_index`; bad text gives
// Query "invalid redis db {}".
EngineResult<std::uint32_t> parse_redis_db(std::string_view text, std::uint32_t default_index);

// Reader over the lines of a command text: each call gives the next line
// that, trimmed, is neither empty nor a "#" or "//" comment.
class CommandLines {
 public:
  explicit CommandLines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};
std::optional<std::string_view> next_command_line(CommandLines& lines);

std::string_view strip_explain_prefix(std::string_view statement);
std::string_view key_pattern_segment(std::string_view segment);

// The IN-list literals of a comma-separated value: pieces trimmed, empty
// pieces skipped, each made into a literal by `literal`; the first failure
// ends the list.
using LiteralMaker = std::function<EngineResult<std::string>(std::string_view)>;
EngineResult<std::vector<std::string>> split_value_list(std::string_view text,
                                                        const LiteralMaker& literal);

// Percent-encoding of a user name or password for a connection string.
std::string encode_userinfo(std::string_view text);

}  // namespace rz
