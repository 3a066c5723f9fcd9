// Read/write classification of SQL statements, MySQL and PostgreSQL.
//
// Every statement is judged from its text alone, before it runs: a read
// only reads, a write may change data, schema or server state. The verdict
// leans to "write": an unknown first keyword, a statement without a word,
// or a query the readers cannot follow falls to word-level heuristics that
// prefer a write. Queries (SELECT, WITH, VALUES, TABLE) are read into a
// small clause tree: by PostgreSQL's own parser on PostgreSQL, by a
// clause-level reader over the tokenizer on MySQL.
//
// Reasons are short English texts that callers show or record unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engines/sql/tokenizer.h"

namespace rz::sql {

// The verdict on one statement.
struct StatementVerdict {
  std::string kind;  // first word in lower case, or "unknown"
  bool write = false;
  std::optional<std::string> reason;  // present on every write verdict
};

struct Query;

// The body of a query, as far as the classification needs it.
struct QueryBody {
  enum class Kind { Select, Parens, SetOp, Values, Table, Modify };
  Kind kind = Kind::Select;
  bool into = false;                       // Select: has an INTO clause
  std::unique_ptr<Query> inner;            // Parens
  std::unique_ptr<QueryBody> left, right;  // SetOp
};

struct CommonTableExpr {
  std::string name;  // as written, without quotes
  std::unique_ptr<Query> query;
};

// A parsed query: its WITH clause, whether it has locking clauses, its body,
// and on PostgreSQL the most rows it can give when its own LIMIT (or FETCH
// FIRST) is an integer constant.
struct Query {
  std::vector<CommonTableExpr> with;
  bool locking = false;
  std::optional<std::uint64_t> row_limit;
  std::unique_ptr<QueryBody> body;
};

// Reads a text holding exactly one query (SELECT, WITH, VALUES, TABLE, or a
// data-modifying statement led by WITH); none when the text is not that or
// can't be read.
std::optional<Query> parse_query(Dialect dialect, std::string_view text);

// PostgreSQL's parse tree of a text in libpg_query's JSON form, or none
// when the parser refuses the text.
std::optional<Json> pg_parse_tree(std::string_view text);

// Why a parsed query writes, or none when it only reads.
std::optional<std::string> check_query(const Query& query);
std::optional<std::string> check_query_body(const QueryBody& body);

// The statement an EXPLAIN statement explains, from its first keyword to
// the end of the text, or none.
std::optional<std::string> explained_statement(Dialect dialect, std::string_view text);

StatementVerdict classify_statement(Dialect dialect, std::string_view text);

// One statement of a classified script.
struct ClassifiedStatement {
  std::string text;
  std::string kind;
  bool write = false;
};

// The verdict on a whole script: its statements in order, write when any
// of them writes, and their reasons with adjacent duplicates removed,
// joined by "; " (none when no statement gave one).
struct Classification {
  std::vector<ClassifiedStatement> statements;
  std::optional<std::string> reason;
  bool write = false;
};

// The verdict from per-statement entries and their reasons in order (the
// Redis classifier shares it).
Classification summarize_classification(std::vector<ClassifiedStatement> statements,
                                        const std::vector<std::string>& reasons);

// Splits the script and judges each statement alone. An empty or
// comment-only script is a read with no statements.
Classification classify_sql_script(Dialect dialect, std::string_view script);

// One statement of a script with its own verdict, as classify_sql_script
// judges it; the text is a view into the script.
struct JudgedStatement {
  std::string_view text;
  StatementVerdict verdict;
};

// The statements of a script, each judged alone, in order: what
// classify_sql_script sums up.
std::vector<JudgedStatement> judge_sql_script(Dialect dialect, std::string_view script);

// Why a statement cannot be read as the server would read it, for the
// message of a statement that was judged a write for that reason alone:
// on PostgreSQL the parser's own refusal ("syntax error at or near ..."),
// on MySQL a first word that begins no statement of MySQL or MariaDB.
// None when the statement reads (or when nothing certain can be said); it
// changes no verdict.
std::optional<std::string> unreadable_reason(Dialect dialect, std::string_view statement);

// The text after a leading EXPLAIN keyword (any letter case, followed by a
// space or line feed), or the text itself, leading white space trimmed.
std::string_view strip_explain_prefix(std::string_view statement);

}  // namespace rz::sql
