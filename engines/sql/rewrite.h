// SQL text that the engines make from a statement: the automatic row limit
// of a read, and the count query that estimates how many rows a write would
// touch. Identifier quoting (`quote_ident`) lives with the tokenizer.
//
// PostgreSQL statements are read with PostgreSQL's own parser and their
// parts printed back by its deparser; MySQL statements with the clause
// reader of mysql_clauses.h. Both functions are pure and never fail: text
// they can't read gives no limit and no estimate.
//
// The count query runs without anyone's approval, so it is only given when
// it is itself exactly one statement that the classifier judges a read and
// that holds no data-modifying, locking or INTO part anywhere; a write
// whose count would not be that gets no estimate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engines/sql/tokenizer.h"

namespace rz::sql {

// The statement with "\nLIMIT {limit}" appended, when it is one plain read
// query without a limit, offset, fetch, locking, FOR or INTO clause of its
// own: a SELECT, a set operation or a parenthesised query (not VALUES, not
// TABLE). The statement's trailing semicolons, comments and white space
// are cut first; its leading text stays as written. None otherwise.
std::optional<std::string> limit_read_query(Dialect dialect, std::string_view statement,
                                            std::uint64_t limit);
inline std::optional<std::string> apply_auto_limit(Dialect dialect, std::string_view statement,
                                                   std::uint64_t limit) {
  return limit_read_query(dialect, statement, limit);
}

// A SELECT COUNT(*) over the rows a write would touch; the estimate is the
// count, capped by `limit` (the write's own LIMIT) when there is one.
struct CountQuery {
  std::string sql;
  std::optional<std::uint64_t> limit;
  bool operator==(const CountQuery&) const = default;
};
// The number of rows is known from the text (INSERT … VALUES, INSERT … SET).
struct ExactRows {
  std::uint64_t rows = 0;
  bool operator==(const ExactRows&) const = default;
};
struct NoEstimate {
  bool operator==(const NoEstimate&) const = default;
};
using WriteEstimatePlan = std::variant<CountQuery, ExactRows, NoEstimate>;

// How to estimate one write statement: UPDATE and DELETE count the rows of
// their tables under their condition, INSERT counts its VALUES rows (or a
// SET list as one row) or the rows of its source query, TRUNCATE counts its
// first table and DROP TABLE its only table. Anything else, several
// statements and unreadable text give NoEstimate.
WriteEstimatePlan count_query_for_write(Dialect dialect, std::string_view statement);

}  // namespace rz::sql
