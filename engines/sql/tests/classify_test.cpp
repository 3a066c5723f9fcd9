// Read/write classification: per-dialect tables of statements and their
// verdicts (tests/data/classify_*.txt), plus the query readers and the
// pieces the row limit shares.
#include "engines/sql/classify.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "engines/sql/tests/verdict_table.h"
#include "tests/support/turkish_locale.h"

namespace rz::sql {
namespace {

// Runs every entry of the named table through classify_statement. The checks are EXPECT, not
// ASSERT, so one wrong entry does not hide the ones after it, and the label built from table name,
// line and text leads from a failure back to the data.
void check_table(Dialect d, const std::string& name) {
  for (const Entry& e : load_table(name)) {
    const StatementVerdict v = classify_statement(d, e.text);
    const std::string where = name + ":" + std::to_string(e.line) + ": " + e.text;
    EXPECT_EQ(v.write, e.write) << where << " (reason: " << v.reason.value_or("none") << ")";
    // Every write carries a reason; reads carry none.
    EXPECT_EQ(v.reason.has_value(), v.write) << where;
    // A table entry may leave its reason out, and then only the verdict is checked. Reads are
    // skipped here because the check above already demands that they carry none.
    if (e.reason && e.write) {
      EXPECT_EQ(v.reason.value_or(""), *e.reason) << where;
    }
  }
}

TEST(SqlClassifyTest, PostgresTable) { check_table(Dialect::Postgres, "classify_postgres.txt"); }
TEST(SqlClassifyTest, MySqlTable) { check_table(Dialect::MySql, "classify_mysql.txt"); }
// Runs both tables a second time with the locale switched first, so a verdict that leans on the
// process's case mapping shows up as a difference from the two plain runs.
TEST(SqlClassifyTest, TablesUnderATurkishLocale) {
  RZ_UNDER_TURKISH_LOCALE(turkish);
  check_table(Dialect::Postgres, "classify_postgres.txt");
  check_table(Dialect::MySql, "classify_mysql.txt");
}

TEST(SqlClassifyTest, KindIsTheFirstWordInLowerCase) {
  struct Case {
    Dialect d;
    const char* text;
    const char* kind;
  };
  const Case cases[] = {
      {Dialect::Postgres, "select 1", "select"},
      {Dialect::Postgres, "(SELECT 1) UNION (SELECT 2)", "select"},
      {Dialect::Postgres, "EXPLAIN ANALYZE DELETE FROM t", "explain"},
      {Dialect::Postgres, "DECLARE c CURSOR FOR SELECT 1", "declare"},
      {Dialect::Postgres, "'x'", "unknown"},
      {Dialect::MySql, "/*!40101 SET NAMES utf8 */", "set"},
      {Dialect::MySql, "Update t SET a = 1", "update"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_statement(c.d, c.text).kind, c.kind) << c.text;
}

// Both readers give the same clause tree for the same query, and refuse
// what is not exactly one query.
TEST(SqlClassifyTest, QueryReadersAgree) {
  // Each text must be valid in both dialects, since the loop below hands it to both readers.
  const char* queries[] = {
      "WITH a AS (SELECT 1), b AS (SELECT 2) SELECT * FROM a UNION SELECT * FROM b",
      "(SELECT 1) UNION (SELECT a FROM t FOR UPDATE)",
      "SELECT 1 FOR SHARE",
      "VALUES (1)",
      "TABLE t",
  };
  for (const char* q : queries) {
    for (Dialect d : {Dialect::Postgres, Dialect::MySql}) {
      auto parsed = parse_query(d, q);
      // This has to be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(parsed.has_value()) << q;
      // The right-hand side dereferences a fresh Postgres reading without a check. That holds
      // because Postgres comes first in the dialect list, so its parse of the same text has
      // already been asserted. The Postgres round compares the reader with itself; the MySQL round
      // is the one that compares the two readers.
      EXPECT_EQ(check_query(*parsed), check_query(*parse_query(Dialect::Postgres, q))) << q;
    }
  }
  auto with = parse_query(Dialect::MySql, "WITH a AS (SELECT 1), `b c` AS (SELECT 2) SELECT 3");
  ASSERT_TRUE(with.has_value());
  ASSERT_EQ(with->with.size(), 2u);
  // The backquotes are removed from the name and the space inside them stays.
  EXPECT_EQ(with->with[1].name, "b c");
  for (Dialect d : {Dialect::Postgres, Dialect::MySql}) {
    // Three ways of not being one query: two statements, an unclosed parenthesis, and a statement
    // that is not a query at all.
    EXPECT_FALSE(parse_query(d, "SELECT 1; SELECT 2").has_value());
    EXPECT_FALSE(parse_query(d, "SELECT (1").has_value());
    EXPECT_FALSE(parse_query(d, "DELETE FROM t").has_value());
  }
  EXPECT_FALSE(parse_query(Dialect::Postgres, "SELECT FROM WHERE").has_value());
}

// A PostgreSQL query's own constant LIMIT bounds its rows; anything the
// reading cannot be sure of bounds nothing.
TEST(SqlClassifyTest, PostgresRowLimit) {
  // No limit and a limit of 0 are different answers: LIMIT 0 is a real bound, nullopt means
  // unbounded. FETCH FIRST ROW without a count means 1, while WITH TIES can return more than its 7
  // rows and so bounds nothing. The twenty nines exceed the largest 64-bit value,
  // 18446744073709551615, and must give nullopt, not a wrapped number. A LIMIT inside a subquery
  // does not count as the query's own.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"SELECT * FROM t ORDER BY id LIMIT 10000", 10000},
      {"SELECT 1 LIMIT 0", 0},
      {"SELECT a FROM t UNION SELECT b FROM u LIMIT 5", 5},
      {"SELECT 1 FETCH FIRST ROW ONLY", 1},
      {"SELECT 1 FETCH FIRST 7 ROWS ONLY", 7},
      {"SELECT a FROM t ORDER BY a FETCH FIRST 7 ROWS WITH TIES", std::nullopt},
      {"SELECT * FROM t", std::nullopt},
      {"SELECT 1 LIMIT ALL", std::nullopt},
      {"SELECT 1 LIMIT 1 + 1", std::nullopt},
      {"SELECT 1 LIMIT $1", std::nullopt},
      {"SELECT 1 LIMIT 99999999999999999999", std::nullopt},
      {"SELECT * FROM (SELECT * FROM t LIMIT 3) s", std::nullopt},
  };
  for (const auto& [text, limit] : cases) {
    auto parsed = parse_query(Dialect::Postgres, text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->row_limit, limit) << text;
  }
}

TEST(SqlClassifyTest, CheckQueryReasons) {
  // One query that holds three reasons at once: a writing WITH entry, a locking clause and an
  // INTO. The steps below take them away one by one, so each reason appears only when those ahead
  // of it are gone.
  auto q = parse_query(Dialect::Postgres,
                       "WITH a AS (SELECT 1), moved AS (DELETE FROM t RETURNING *) "
                       "SELECT * INTO x FROM moved FOR UPDATE");
  ASSERT_TRUE(q.has_value());
  // The expressions come first, then locking, then the body.
  EXPECT_EQ(check_query(*q), "WITH moved: data-modifying statement inside the query");
  // check_query judges the tree as it stands and not the original text, which is why editing the
  // fields is enough to reach the next reason.
  q->with.clear();
  EXPECT_EQ(check_query(*q), "locking read (FOR UPDATE / FOR SHARE)");
  q->locking = false;
  EXPECT_EQ(check_query(*q), "SELECT … INTO writes");
  // The body is tested before it is dereferenced; judged on its own it must give the same reason
  // as the whole query did.
  ASSERT_TRUE(q->body);
  EXPECT_EQ(check_query_body(*q->body), "SELECT … INTO writes");
}

TEST(SqlClassifyTest, ExplainedStatement) {
  struct Case {
    Dialect d;
    const char* text;
    std::optional<std::string> want;
  };
  // The result is a piece of the original text with its case kept, so "delete" stays in lower
  // case. Options are stepped over whether written as words, in parentheses or as FORMAT=TREE, and
  // a keyword inside a comment is not taken for the statement. With nothing left to explain the
  // answer is nullopt.
  const Case cases[] = {
      {Dialect::Postgres, "EXPLAIN ANALYZE delete FROM t", "delete FROM t"},
      {Dialect::Postgres, "EXPLAIN (ANALYZE, FORMAT JSON)\n  SELECT 1", "SELECT 1"},
      {Dialect::Postgres, "EXPLAIN /* select */ ANALYZE UPDATE t SET a = 1", "UPDATE t SET a = 1"},
      {Dialect::Postgres, "EXPLAIN ANALYZE", std::nullopt},
      {Dialect::MySql, "EXPLAIN FORMAT=TREE TABLE t", "TABLE t"},
  };
  for (const auto& c : cases) EXPECT_EQ(explained_statement(c.d, c.text), c.want) << c.text;
}

// Keywords and function names are compared in ASCII case whatever the
// process locale is; a desktop toolkit sets it from the user's settings,
// and a Turkish one upper-cases i to something other than I.
TEST(SqlClassifyTest, VerdictsIgnoreTheProcessLocale) {
  RZ_UNDER_TURKISH_LOCALE(turkish);
  struct Case {
    Dialect d;
    const char* text;
    const char* kind;
    const char* reason;
  };
  // Each text has a lower-case i in a word the verdict depends on: into, pg_file_write, insert,
  // explain. Under Turkish rules "into" would not upper-case to "INTO", and the INTO write would
  // be missed.
  const Case cases[] = {
      {Dialect::MySql, "select a into @x from t", "select", "SELECT … INTO writes"},
      {Dialect::Postgres, "select pg_file_write('f', 'x', false)", "select",
       "calls pg_file_write()"},
      {Dialect::Postgres, "insert into t values (1)", "insert", "INSERT modifies data or schema"},
      {Dialect::MySql, "explain analyze delete from t", "explain",
       "EXPLAIN ANALYZE executes: DELETE modifies data or schema"},
  };
  for (const auto& c : cases) {
    const StatementVerdict v = classify_statement(c.d, c.text);
    EXPECT_EQ(v.kind, c.kind) << c.text;
    // A missing reason is compared as "read", which no case expects, so it fails with a plain
    // message.
    EXPECT_EQ(v.reason.value_or("read"), c.reason) << c.text;
  }
}

// Text that the tokenizer cannot close still gets a verdict.
TEST(SqlClassifyTest, UnfinishedTextNeverFails) {
  EXPECT_TRUE(classify_statement(Dialect::Postgres, "'unterminated").write);
  EXPECT_TRUE(classify_statement(Dialect::MySql, "/*! DELETE FROM t").write);
  EXPECT_TRUE(classify_statement(Dialect::Postgres, "DELETE FROM t WHERE a = 'x").write);
  // A single empty statement counts as a write, whereas an empty script, tested further down, has
  // no statements and counts as a read.
  EXPECT_TRUE(classify_statement(Dialect::Postgres, "").write);
  EXPECT_EQ(classify_statement(Dialect::Postgres, "SELECT 'x").write, false);
  // Deep nesting is judged without exhausting the stack.
  const std::string deep = std::string(20000, '(') + "SELECT 1" + std::string(20000, ')');
  for (Dialect d : {Dialect::Postgres, Dialect::MySql}) {
    EXPECT_FALSE(classify_statement(d, deep).write);
    // The locking clause stands after 20000 closing parentheses, so the judging has to get through
    // the whole nest and still see what follows it.
    EXPECT_TRUE(classify_statement(d, deep + " FOR UPDATE").write);
  }
}

// A script is a write as soon as one of its statements is. Reasons are joined with "; " in
// statement order, and only neighbouring equal ones are merged: INSERT, SELECT, INSERT gives one
// reason, but INSERT, UPDATE, INSERT gives three.
TEST(SqlClassifyTest, ScriptFoldsVerdictsAndReasons) {
  struct Case {
    const char* script;
    bool write;
    std::size_t statements;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      // Reads add no reason, so the two equal reasons stand side by side.
      {"SELECT 1; INSERT INTO t VALUES (1); SELECT 2; INSERT INTO t VALUES (2)", true, 4,
       "INSERT modifies data or schema"},
      {"INSERT INTO t VALUES (1); UPDATE t SET a = 1; INSERT INTO t VALUES (2)", true, 3,
       "INSERT modifies data or schema; UPDATE modifies data or schema; INSERT modifies data or "
       "schema"},
      {"SELECT 1; SELECT 2", false, 2, std::nullopt},
      {"  -- nothing\n/* here */ ", false, 0, std::nullopt},
      {"", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string script = c.script;
    for (Dialect d : {Dialect::Postgres, Dialect::MySql}) {
      const Classification got = classify_sql_script(d, script);
      EXPECT_EQ(got.write, c.write) << script;
      EXPECT_EQ(got.statements.size(), c.statements) << script;
      EXPECT_EQ(got.reason, c.reason) << script;
    }
  }
  const Classification two = classify_sql_script(Dialect::Postgres, "select 1;\nDELETE FROM t");
  ASSERT_EQ(two.statements.size(), 2u);
  // The piece is cut without the separator and the line break before it.
  EXPECT_EQ(two.statements[1].text, "DELETE FROM t");
  EXPECT_EQ(two.statements[1].kind, "delete");
  EXPECT_TRUE(two.statements[1].write);
  EXPECT_FALSE(two.statements[0].write);
}

// Only a statement the server could not read either is called unreadable:
// the verdict stays a write, and the message must not blame a real
// statement's spelling.
TEST(SqlClassifyTest, AStatementIsUnreadableOnlyWhereTheServerCouldNotReadIt) {
  // In why, nullopt means the statement is not called unreadable. For Postgres the message is a
  // syntax error; for MySQL it names the first word, which is also looked for inside an executable
  // comment. A label such as outer_loop: and an opening parenthesis are accepted as beginnings
  // too.
  struct Case {
    Dialect dialect;
    const char* statement;
    std::optional<std::string> why;
  } cases[] = {
      {Dialect::Postgres, "SELEC 1", "syntax error at or near \"SELEC\""},
      {Dialect::Postgres, "INSERT INTO t VALUES (1", "syntax error at end of input"},
      {Dialect::Postgres, "MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE",
       std::nullopt},
      {Dialect::Postgres, "VACUUM t", std::nullopt},
      {Dialect::MySql, "SELEC 1", "SELEC begins no statement"},
      {Dialect::MySql, "/*!50000 SELEC */ 1", "SELEC begins no statement"},
      {Dialect::MySql, "REPLACE INTO t VALUES (1)", std::nullopt},
      {Dialect::MySql, "HANDLER t OPEN", std::nullopt},
      {Dialect::MySql, "BACKUP STAGE START", std::nullopt},
      {Dialect::MySql, "XA START 'x'", std::nullopt},
      {Dialect::MySql, "outer_loop: LOOP LEAVE outer_loop; END LOOP", std::nullopt},
      {Dialect::MySql, "BEGIN NOT ATOMIC SELECT 1; END", std::nullopt},
      {Dialect::MySql, "(SELECT 1) UNION (SELECT 2)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unreadable_reason(c.dialect, c.statement), c.why) << c.statement;
  }
}

}  // namespace
}  // namespace rz::sql
