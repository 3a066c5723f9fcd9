// A call's one reading of a SQL text says what reading the text afresh
// would say: the classifier's verdict on the script and on each statement,
// how each touches a transaction, the run's plan and the redaction.
#include "engines/sql/script_reading.h"

#include <gtest/gtest.h>

#include "engines/redact.h"
#include "engines/sql/guard.h"
#include "engines/sql/read_counts.h"
#include "engines/sql/run.h"
#include "engines/sql/split.h"

namespace rz::sql {
namespace {

struct Script {
  Dialect d;
  const char* text;
};

// Scripts whose statements the first word settles and ones it does not,
// delimiters inside strings, comments and dollar quotes, transaction
// statements, MySQL's DELIMITER and executable comments, and nothing at all.
const Script kScripts[] = {
    {Dialect::Postgres, "SELECT 1"},
    {Dialect::Postgres, "select 'a;b' as x; -- pw: s3cret\nselect /* ; */ 2"},
    {Dialect::Postgres, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d; SELECT 1"},
    {Dialect::Postgres, "BEGIN; UPDATE t SET v = 'x' WHERE id = 1; COMMIT"},
    {Dialect::Postgres, "SET TRANSACTION READ WRITE; SELECT nextval('s')"},
    {Dialect::Postgres, "DO $$ BEGIN PERFORM 1; END $$; SELECT $q$;$q$"},
    {Dialect::Postgres, "EXPLAIN ANALYZE DELETE FROM t; SELECT 'unclosed"},
    {Dialect::Postgres, "  -- only a comment\n"},
    {Dialect::Postgres, "SET default_transaction_read_only = off; SELECT 1"},
    {Dialect::MySql, "SET SESSION transaction_read_only = 0"},
    {Dialect::MySql, "SELECT 1 # note\n; SELECT \"a;b\""},
    {Dialect::MySql, "SET autocommit = 0; UPDATE t SET a = 1; SELECT 1 FOR UPDATE"},
    {Dialect::MySql, "DELIMITER |\nSELECT 1; DELETE FROM t|\nDELIMITER ;\nSELECT 2"},
    {Dialect::MySql, "SELECT /*!50000 1; DROP TABLE t */ 2"},
    {Dialect::MySql, "START TRANSACTION READ ONLY; SELECT * FROM t LOCK IN SHARE MODE; XA END 'x'"},
    {Dialect::MySql, ""},
};

TEST(ScriptReading, GivesTheVerdictsOfReadingTheTextAfresh) {
  for (const Script& s : kScripts) {
    SCOPED_TRACE(s.text);
    const auto reading = ScriptReading::read(s.d, s.text);
    const Classification whole = classify_sql_script(s.d, s.text);
    const Classification read = reading->classification();
    EXPECT_EQ(read.write, whole.write);
    EXPECT_EQ(read.reason, whole.reason);
    ASSERT_EQ(read.statements.size(), whole.statements.size());
    const std::vector<std::string> texts = split_statements(s.d, s.text);
    ASSERT_EQ(reading->statements().size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const ReadStatement& one = reading->statements()[i];
      EXPECT_EQ(one.text, texts[i]);
      EXPECT_EQ(read.statements[i].text, whole.statements[i].text);
      EXPECT_EQ(read.statements[i].kind, whole.statements[i].kind);
      const StatementVerdict alone = classify_statement(s.d, texts[i]);
      EXPECT_EQ(one.verdict.kind, alone.kind) << texts[i];
      EXPECT_EQ(one.verdict.write, alone.write) << texts[i];
      EXPECT_EQ(one.verdict.reason, alone.reason) << texts[i];
      EXPECT_EQ(one.touches_transaction, touches_transaction(s.d, texts[i])) << texts[i];
      EXPECT_EQ(one.transaction_control, is_transaction_control(s.d, texts[i])) << texts[i];
      if (!alone.write) {
        EXPECT_EQ(one.read_only_refusal, read_only_guard(s.d, texts[i])) << texts[i];
      }
    }
    EXPECT_EQ(redact_sql(*reading), redact_sql(s.d, s.text));
    for (const bool read_only : {true, false}) {
      for (const Caller caller : {Caller::person, Caller::agent}) {
        const auto from_reading = plan_run(*reading, read_only, caller);
        const auto afresh = plan_run(s.d, s.text, read_only, caller);
        ASSERT_EQ(from_reading.has_value(), afresh.has_value());
        if (!afresh) {
          EXPECT_EQ(from_reading.error().kind, afresh.error().kind);
          EXPECT_EQ(from_reading.error().message, afresh.error().message);
          continue;
        }
        EXPECT_EQ(from_reading->read_transaction, afresh->read_transaction);
        EXPECT_EQ(from_reading->transaction_control, afresh->transaction_control);
        EXPECT_EQ(from_reading->catalog_checks.size(), afresh->catalog_checks.size());
        ASSERT_EQ(from_reading->statements.size(), afresh->statements.size());
        for (std::size_t i = 0; i < afresh->statements.size(); ++i) {
          EXPECT_EQ(from_reading->statements[i].text, afresh->statements[i].text);
          EXPECT_EQ(from_reading->statements[i].write, afresh->statements[i].write);
          EXPECT_EQ(from_reading->statements[i].kind, afresh->statements[i].kind);
        }
      }
    }
  }
}

// A run handed the reading of another text (or dialect) plans its own
// text: a read's reading never lets a write through.
TEST(ScriptReading, ARunPlansFromTheReadingOnlyOfItsOwnText) {
  RunOptions options;
  options.read_only = true;
  options.reading = ScriptReading::read(Dialect::Postgres, "SELECT 1");
  auto other = plan_run(Dialect::Postgres, "DELETE FROM t", options);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, EngineErrorKind::ReadOnly);
  EXPECT_EQ(other.error().message, "DELETE modifies data or schema");
  // PostgreSQL's RESET only reads; MySQL's changes the server's state.
  options.reading = ScriptReading::read(Dialect::Postgres, "RESET search_path");
  auto dialect = plan_run(Dialect::MySql, "RESET search_path", options);
  ASSERT_FALSE(dialect);
  EXPECT_EQ(dialect.error().message, "RESET changes server state");
  options.reading = ScriptReading::read(Dialect::Postgres, "SELECT 1; SELECT 2");
  auto own = plan_run(Dialect::Postgres, "SELECT 1; SELECT 2", options);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->statements.size(), 2u);
}

// A text read again is handed the reading kept for it without being read
// again, and only the same text in the same dialect is: PostgreSQL's RESET
// only reads where MySQL's changes the server's state, and a text that
// differs by a letter's case or a blank is read on its own. Texts read in
// between, more than are kept, never leave one text with another's
// reading.
TEST(ScriptReading, ATextReadAgainIsHandedItsOwnKeptReading) {
  const auto first = ScriptReading::read(Dialect::Postgres, "RESET search_path");
  const ReadCounts before = read_counts();
  const auto again = ScriptReading::read(Dialect::Postgres, "RESET search_path");
  EXPECT_EQ(again, first);
  EXPECT_EQ(read_counts() - before, ReadCounts{});

  const auto mysql = ScriptReading::read(Dialect::MySql, "RESET search_path");
  EXPECT_NE(mysql, first);
  EXPECT_TRUE(mysql->reads(Dialect::MySql, "RESET search_path"));
  EXPECT_FALSE(first->classification().write);
  EXPECT_TRUE(mysql->classification().write);

  for (const char* other : {"reset search_path", "RESET search_path ", "RESET  search_path"}) {
    SCOPED_TRACE(other);
    const auto reading = ScriptReading::read(Dialect::Postgres, other);
    EXPECT_NE(reading, first);
    EXPECT_TRUE(reading->reads(Dialect::Postgres, other));
  }

  (void)ScriptReading::read(Dialect::Postgres, "DELETE FROM t WHERE id = 1");
  for (int i = 0; i < 100; ++i)
    (void)ScriptReading::read(Dialect::Postgres, "SELECT " + std::to_string(i));
  for (const auto& [text, is_write] : std::vector<std::pair<std::string, bool>>{
           {"DELETE FROM t WHERE id = 1", true}, {"SELECT 7", false}, {"SELECT 99", false}}) {
    SCOPED_TRACE(text);
    const auto reading = ScriptReading::read(Dialect::Postgres, text);
    EXPECT_TRUE(reading->reads(Dialect::Postgres, text));
    ASSERT_EQ(reading->statements().size(), 1u);
    EXPECT_EQ(reading->statements()[0].text, text);
    EXPECT_EQ(reading->classification().write, is_write);
  }
}

}  // namespace
}  // namespace rz::sql
