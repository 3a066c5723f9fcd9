// A clause-level reader of MySQL (and MariaDB) statements, with its printer,
// for the rewrites that turn a write into a row count and add a row limit to
// a read.
//
// It does not parse expressions: it finds the clause keywords that stand
// outside all parentheses and prints the token runs between them. Printing
// keeps every token as written, joins tokens that were apart with one space
// (a comment counts as apart), and puts reserved words, which are never
// names, in upper case; the printed text is tokenized again and must give
// the same tokens, so a part can never read differently from the original.
//
// Text that holds an executable comment (/*! … */, /*M! … */) is not read at
// all: the server runs their contents as code, so a reader that saw them as
// comments would misjudge the statement.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rz::sql::mysql {

// UPDATE [LOW_PRIORITY] [IGNORE] tables SET … [WHERE …] [ORDER BY …] [LIMIT …],
// optionally led by a WITH clause.
struct UpdateStatement {
  std::optional<std::string> with;  // the whole WITH clause, printed
  std::vector<std::string> tables;  // the table references, with their joins
  std::optional<std::string> where;
  std::optional<std::string> limit;  // the LIMIT expression as printed
};

// The three DELETE forms. `tables` are the references the deleted rows come
// from: the FROM list of DELETE FROM t …, the FROM list of DELETE t1 FROM …,
// and the USING list of DELETE FROM t1 USING … (whose FROM list only names
// which of those tables lose rows).
struct DeleteStatement {
  std::optional<std::string> with;
  std::vector<std::string> tables;
  std::optional<std::string> where;
  std::optional<std::string> limit;
};

// INSERT or REPLACE, by what supplies the rows.
struct InsertStatement {
  enum class Source { SetList, Values, Query, DefaultValues };
  Source source = Source::Values;
  std::size_t rows = 0;  // Values: the number of rows
  std::string query;     // Query: the source query, printed
};

struct TruncateStatement {
  std::vector<std::string> tables;
};

// DROP [TEMPORARY] TABLE[S] [IF EXISTS] names [RESTRICT | CASCADE].
struct DropTableStatement {
  std::vector<std::string> tables;
};

using WriteStatement = std::variant<UpdateStatement, DeleteStatement, InsertStatement,
                                    TruncateStatement, DropTableStatement>;

// Reads one statement of those kinds; none for any other statement, for
// several statements, and for text it cannot follow. Trailing semicolons
// are allowed.
std::optional<WriteStatement> read_write_statement(std::string_view text);

// The clauses that stand at the top level of a query statement (outside
// every parenthesis), as far as adding a row limit must know them.
struct QueryTail {
  bool limit = false;       // LIMIT
  bool offset = false;      // OFFSET n
  bool fetch = false;       // FETCH FIRST/NEXT …
  bool locking = false;     // FOR UPDATE, FOR SHARE, LOCK IN SHARE MODE
  bool for_clause = false;  // any other FOR (FOR SYSTEM_TIME …)
  bool into = false;        // INTO
  bool procedure = false;   // PROCEDURE ANALYSE(…)
  bool any() const {
    return limit || offset || fetch || locking || for_clause || into || procedure;
  }
};

// None when the text can't be tokenized, has unbalanced parentheses, holds
// an executable comment or more than one statement.
std::optional<QueryTail> read_query_tail(std::string_view text);

}  // namespace rz::sql::mysql
