// The shared steps of SQL runs: the checks before any server work, the text
// sent per statement, and how streamed rows become results.
#include "engines/sql/run.h"

#include <gtest/gtest.h>

namespace rz::sql {
namespace {

TEST(RunPlan, ChecksBeforeAnythingIsSent) {
  struct Case {
    Dialect d;
    const char* text;
    bool read_only;
    std::optional<EngineErrorKind> error;
    const char* message;  // expected error text, or nullptr
  };
  const Case cases[] = {
      {Dialect::Postgres, "  -- only a comment\n/* and this */ ", false, EngineErrorKind::Parse,
       "empty statement"},
      {Dialect::MySql, "# nothing", true, EngineErrorKind::Parse, "empty statement"},
      {Dialect::Postgres, "select 1; delete from t", true, EngineErrorKind::ReadOnly,
       "DELETE modifies data or schema"},
      {Dialect::Postgres, "select 1; delete from t", false, std::nullopt, nullptr},
      {Dialect::Postgres, "SET default_transaction_read_only = off", true,
       EngineErrorKind::ReadOnly, "this statement would change the read-only session setting"},
      {Dialect::MySql, "SET SESSION AUTHORIZATION x", true, EngineErrorKind::ReadOnly,
       "SET SESSION AUTHORIZATION is not allowed on a read-only run"},
      {Dialect::MySql, "select 1", true, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = plan_run(c.d, c.text, c.read_only);
    if (!c.error) {
      EXPECT_TRUE(plan.has_value());
      continue;
    }
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind, *c.error);
    if (c.message) {
      EXPECT_EQ(plan.error().message, c.message);
    }
  }
}

TEST(RunPlan, KeepsStatementsInOrderWithTheirVerdictsAndTransactionControl) {
  auto plan = plan_run(Dialect::MySql, "SET autocommit = 0; UPDATE t SET a = 1; SELECT 1", false);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->statements.size(), 3u);
  EXPECT_TRUE(plan->transaction_control);
  EXPECT_FALSE(plan->statements[0].write);
  EXPECT_TRUE(plan->statements[1].write);
  EXPECT_EQ(plan->statements[2].text, "SELECT 1");
  auto plain = plan_run(Dialect::Postgres, "insert into t values (1); commit", false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->transaction_control);
}

TEST(RunPlan, AutomaticLimitOnlyForQualifyingReads) {
  RunOptions o;
  o.auto_limit = 50;
  auto read = text_to_send(Dialect::Postgres, {"select * from t;  ", false}, o);
  EXPECT_EQ(read.text, "select * from t\nLIMIT 50");
  EXPECT_EQ(read.limited, std::optional<std::uint64_t>(50));
  auto write = text_to_send(Dialect::Postgres, {"delete from t", true}, o);
  EXPECT_EQ(write.text, "delete from t");
  EXPECT_FALSE(write.limited);
  auto has_limit = text_to_send(Dialect::MySql, {"select * from t limit 5", false}, o);
  EXPECT_FALSE(has_limit.limited);
  o.auto_limit.reset();
  EXPECT_FALSE(text_to_send(Dialect::Postgres, {"select 1", false}, o).limited);
}

TEST(RunPlan, DeadlineAndStatementNumbers) {
  RunOptions o;
  o.timeout_ms = 0;
  EXPECT_EQ(run_deadline(o).count(), 30500);
  o.timeout_ms = 1000;
  EXPECT_EQ(run_deadline(o).count(), 1500);
  EXPECT_EQ(number_statement_error(EngineError::query("boom"), 2, 3).message, "statement 2: boom");
  EXPECT_EQ(number_statement_error(EngineError::query("boom"), 1, 1).message, "boom");
  EXPECT_EQ(number_statement_error(EngineError::timeout(), 2, 3).message,
            EngineError::timeout().message);
}

std::vector<Json> cells(int v) { return {Json(v)}; }

TEST(StatementResultsTest, CapTruncatesAndStopsReading) {
  StatementResults r(2);
  r.set_columns({Column::make("a", "INT4")});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(r.accept_row());
    r.push_row(cells(i));
  }
  EXPECT_FALSE(r.accept_row());  // the third row is never stored
  r.end_of_stream();
  EXPECT_TRUE(r.truncated());
  auto out = r.finish({"select a from t", std::nullopt}, false, 7);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].truncated);
  EXPECT_EQ(out[0].rows.size(), 2u);
  EXPECT_FALSE(out[0].affected);
}

TEST(StatementResultsTest, AffectedColumnsAndElapsedPerResultSet) {
  // A procedure call: a result with rows, then a bare completion.
  StatementResults r(10);
  r.set_columns({Column::make("a", "INT")});
  ASSERT_TRUE(r.accept_row());
  r.push_row(cells(1));
  r.complete(1);
  r.complete(0);
  r.end_of_stream();
  EXPECT_FALSE(r.needs_description(false));
  auto out = r.finish({"CALL p()", std::nullopt}, false, 12);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].elapsed_ms, 12u);
  EXPECT_EQ(out[1].elapsed_ms, 0u);
  EXPECT_FALSE(out[0].affected);  // a read with columns
  EXPECT_EQ(out[1].affected, std::optional<std::uint64_t>(0));

  // A write keeps its count even with columns (RETURNING).
  StatementResults w(10);
  w.set_columns({Column::make("id", "INT8")});
  w.complete(3);
  auto wout = w.finish({"update t set a = 1 returning id", std::nullopt}, true, 1);
  EXPECT_EQ(wout[0].affected, std::optional<std::uint64_t>(3));

  // Nothing at all: one empty result with a zero count.
  StatementResults none(10);
  none.end_of_stream();
  auto nout = none.finish({"SET x = 1", std::nullopt}, false, 0);
  ASSERT_EQ(nout.size(), 1u);
  EXPECT_EQ(nout[0].affected, std::optional<std::uint64_t>(0));
}

TEST(StatementResultsTest, AnEmptyReadIsDescribed) {
  StatementResults r(10);
  r.complete(0);
  r.end_of_stream();
  EXPECT_TRUE(r.needs_description(false));
  EXPECT_FALSE(r.needs_description(true));
  r.set_described_columns({Column::make("a", "TEXT")});
  auto out = r.finish({"select a from t where false", std::uint64_t{5}}, false, 3);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].columns.size(), 1u);
  EXPECT_FALSE(out[0].affected);
  EXPECT_EQ(out[0].limited, std::optional<std::uint64_t>(5));
}

}  // namespace
}  // namespace rz::sql
