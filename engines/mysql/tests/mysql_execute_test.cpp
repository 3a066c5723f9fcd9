// Statement runs on MySQL: checks before the server, results and their
// fields, the row cap, time limits, several result sets, the trailing
// ROLLBACK and the clean hand-back of the connection, against the test
// MariaDB.
#include "engines/mysql/mysql_execute.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/stop_request.h"
#include "engines/mysql/tests/mysql_peer.h"
#include "tests/support/eventually.h"

namespace rz {
namespace {

using testing::must_run;
using testing::run_task;
using testing::scalar;
using Clock = std::chrono::steady_clock;

RunOptions read_run() { return RunOptions{}; }

TEST(MySqlExecute, RefusedTextsNeverReachTheServer) {
  // An engine whose pools count connection attempts and never connect.
  auto attempts = std::make_shared<std::atomic<int>>(0);
  MySqlEngine::ConnPool::ConnectFn never = [attempts](sql::Clock::time_point) {
    ++*attempts;
    return [](std::shared_ptr<std::atomic<int>>) -> Task<EngineResult<std::unique_ptr<MySqlConn>>> {
      co_return std::unexpected(EngineError::connect("no server here"));
    }(attempts);
  };
  auto engine = std::make_shared<MySqlEngine>();
  const Executor ex = testing::test_runtime().executor();
  engine->pool = MySqlEngine::ConnPool::create(ex, PoolOptions{}, never);
  engine->read_only_pool = MySqlEngine::ConnPool::create(ex, PoolOptions{}, never);

  struct Case {
    const char* text;
    EngineErrorKind kind;
  };
  for (const Case c : {Case{"-- nothing\n/* at all */", EngineErrorKind::Parse},
                       Case{"SELECT 1; DELETE FROM t", EngineErrorKind::ReadOnly},
                       Case{"SET SESSION TRANSACTION READ WRITE", EngineErrorKind::ReadOnly}}) {
    SCOPED_TRACE(c.text);
    auto r = run_task(mysql_execute(engine, "", c.text, read_run()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  EXPECT_EQ(*attempts, 0);
  // A text that passes does try to connect.
  auto r = run_task(mysql_execute(engine, "", "SELECT 1", read_run()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::Connect);
  EXPECT_EQ(*attempts, 1);
}

class MySqlExecuteServer : public ::testing::Test {
  testing::PeerLock lock_{"mysql-exec"};  // shares its database with sibling tests

 protected:
  void SetUp() override {
    RZ_LOAD_PEERS(peers_);
    auto bare = testing::connect_mysql(testing::mysql_spec(*peers_));
    ASSERT_TRUE(bare) << bare.error().fmt();
    bare_ = *bare;
    must_run(bare_, "CREATE DATABASE IF NOT EXISTS rz_my_exec");
    must_run(bare_, "CREATE DATABASE IF NOT EXISTS rz_my_exec_other");
    must_run(bare_, "CREATE OR REPLACE TABLE rz_my_exec.t (id INT PRIMARY KEY, v TEXT)");
    must_run(bare_, "INSERT INTO rz_my_exec.t VALUES (1,'a'),(2,'b'),(3,'c'),(4,'d'),(5,'e')");
    must_run(bare_, "CREATE OR REPLACE TABLE rz_my_exec.w (id INT)");
    auto engine =
        testing::connect_mysql(testing::mysql_spec(*peers_, "RZ_MYSQL_PORT", "rz_my_exec"));
    ASSERT_TRUE(engine) << engine.error().fmt();
    engine_ = *engine;
  }
  void TearDown() override {
    if (!bare_) return;
    must_run(bare_, "DROP DATABASE IF EXISTS rz_my_exec");
    must_run(bare_, "DROP DATABASE IF EXISTS rz_my_exec_other");
  }

  EngineResult<std::vector<QueryResult>> run(const std::string& text, RunOptions options,
                                             const std::string& database = "") {
    return run_task(mysql_execute(engine_, database, text, options));
  }

  std::optional<testing::Peers> peers_;
  std::shared_ptr<MySqlEngine> bare_;
  std::shared_ptr<MySqlEngine> engine_;
};

TEST_F(MySqlExecuteServer, ReadsAndWritesCarryTheirFields) {
  auto r = run("SELECT id, v FROM t WHERE id <= 2 ORDER BY id", read_run());
  ASSERT_TRUE(r) << r.error().fmt();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(to_text((*r)[0].to_json()["columns"]),
            R"([{"name":"id","typeName":"INT"},{"name":"v","typeName":"TEXT"}])");
  EXPECT_EQ(to_text((*r)[0].to_json()["rows"]), R"([[1,"a"],[2,"b"]])");
  EXPECT_FALSE((*r)[0].affected);
  EXPECT_FALSE((*r)[0].write);

  // A read without rows still has its columns and no count.
  r = run("SELECT id FROM t WHERE 1 = 0", read_run());
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ((*r)[0].columns, std::vector<Column>{Column::make("id", "INT")});
  EXPECT_TRUE((*r)[0].rows.empty());
  EXPECT_FALSE((*r)[0].affected);

  r = run("UPDATE t SET v = 'z' WHERE id >= 4", testing::write_run());
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_TRUE((*r)[0].columns.empty());
  EXPECT_EQ((*r)[0].affected, 2u);
  EXPECT_TRUE((*r)[0].write);
}

TEST_F(MySqlExecuteServer, AutomaticLimitOnReadsOnly) {
  RunOptions options = testing::write_run();
  options.auto_limit = 2;
  auto r = run("SELECT id FROM t ORDER BY id; UPDATE t SET v = 'y' WHERE id = 1", options);
  ASSERT_TRUE(r) << r.error().fmt();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].statement, "SELECT id FROM t ORDER BY id\nLIMIT 2");
  EXPECT_EQ((*r)[0].limited, 2u);
  EXPECT_EQ((*r)[0].rows.size(), 2u);
  EXPECT_EQ((*r)[1].statement, "UPDATE t SET v = 'y' WHERE id = 1");
  EXPECT_FALSE((*r)[1].limited);
}

TEST_F(MySqlExecuteServer, RowCapTruncatesStopsTheRunAndClosesTheConnection) {
  struct Case {
    std::uint64_t max_rows;
    bool truncated;
    std::size_t rows;
  };
  for (const Case c : {Case{5, false, 5}, Case{3, true, 3}}) {
    SCOPED_TRACE(c.max_rows);
    RunOptions options = testing::write_run();
    options.max_rows = c.max_rows;
    const auto open_before = engine_->pool->open_count();
    auto r = run("SELECT id FROM t ORDER BY id; INSERT INTO w VALUES (1)", options);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ((*r)[0].truncated, c.truncated);
    EXPECT_EQ((*r)[0].rows.size(), c.rows);
    // Truncation ends the run: the INSERT never ran, and the connection
    // with unread rows was closed rather than reused.
    EXPECT_EQ(r->size(), c.truncated ? 1u : 2u);
    EXPECT_EQ(engine_->pool->open_count(), c.truncated ? open_before - 1 : open_before);
  }
  EXPECT_EQ(scalar(engine_, "SELECT COUNT(*) FROM w"), "1");
}

// In a read-only run the server itself stops a SELECT a row past the cap:
// the caller gets the same rows and flag, the connection goes back to the
// pool, and the session's own select limit is as it was.
TEST_F(MySqlExecuteServer, CappedReadStopsOnTheServerAndKeepsTheConnection) {
  RunOptions options = read_run();
  options.max_rows = 3;
  auto r = run("SELECT id FROM t ORDER BY id; SELECT 2", options);
  ASSERT_TRUE(r) << r.error().fmt();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].truncated);
  ASSERT_EQ((*r)[0].rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*r)[0].rows[i][0], Json(static_cast<int>(i + 1)));
  EXPECT_EQ((*r)[0].columns, std::vector<Column>{Column::make("id", "INT")});
  const auto open = engine_->read_only_pool->open_count();
  EXPECT_TRUE(testing::eventually([&] { return engine_->read_only_pool->idle_count() == open; }));

  r =
      run("SELECT id FROM t ORDER BY id LIMIT 2; SELECT @@session.sql_select_limit AS l; "
          "SET SESSION sql_select_limit = 2; SELECT id FROM t ORDER BY id",
          options);
  ASSERT_TRUE(r) << r.error().fmt();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_FALSE((*r)[0].truncated);
  EXPECT_EQ((*r)[1].rows[0][0], Json("18446744073709551615"));
  // The session's own lower limit holds.
  EXPECT_EQ((*r)[3].rows.size(), 2u);
  EXPECT_FALSE((*r)[3].truncated);
}

TEST_F(MySqlExecuteServer, ServerTimeLimitEndsALongStatement) {
  RunOptions options;
  options.timeout_ms = 400;
  const auto started = Clock::now();
  auto r = run("SELECT SLEEP(5)", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::Timeout) << r.error().fmt();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  // The server stopped it, so the connection is still good and is reused
  // (once its clean-up, which follows the answer, is done).
  EXPECT_TRUE(testing::eventually([&] { return engine_->read_only_pool->idle_count() == 1u; }));
  options.timeout_ms = 5000;
  auto next = run("SELECT SLEEP(0.01) AS s", options);
  ASSERT_TRUE(next) << next.error().fmt();
}

TEST_F(MySqlExecuteServer, ProcedureResultsEachBecomeAResult) {
  must_run(engine_,
           "CREATE OR REPLACE PROCEDURE two_sets() BEGIN DO SLEEP(0.2); SELECT 1 AS a; "
           "SELECT 2 AS b, 3 AS c; END");
  auto r = run("CALL two_sets()", testing::write_run());
  ASSERT_TRUE(r) << r.error().fmt();
  ASSERT_EQ(r->size(), 3u) << "two result sets and the call's own completion";
  EXPECT_EQ(to_text((*r)[0].to_json()["rows"]), "[[1]]");
  EXPECT_EQ(to_text((*r)[1].to_json()["rows"]), "[[2,3]]");
  EXPECT_TRUE((*r)[2].columns.empty());
  EXPECT_GE((*r)[0].elapsed_ms, 200u);
  EXPECT_EQ((*r)[1].elapsed_ms, 0u);
  EXPECT_EQ((*r)[2].elapsed_ms, 0u);
}

TEST_F(MySqlExecuteServer, TransactionControlEndsInRollback) {
  struct Case {
    const char* text;
    bool kept;
    bool rolled_back;
  };
  const Case cases[] = {
      {"BEGIN; INSERT INTO w VALUES (1)", false, true},
      {"SET autocommit = 0; INSERT INTO w VALUES (1)", false, true},
      {"START TRANSACTION; INSERT INTO w VALUES (1); COMMIT", true, false},
      // Transaction control with nothing open at the end: not marked.
      {"SET autocommit = 0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    must_run(engine_, "DELETE FROM w");
    auto r = run(c.text, testing::write_run());
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->back().rolled_back, c.rolled_back);
    for (std::size_t i = 0; i + 1 < r->size(); ++i) EXPECT_FALSE((*r)[i].rolled_back);
    EXPECT_EQ(scalar(engine_, "SELECT COUNT(*) FROM w"), c.kept ? "1" : "0");
    EXPECT_EQ(scalar(engine_, "SELECT @@autocommit"), "1");
  }
}

TEST_F(MySqlExecuteServer, FailingStatementIsNumberedAndEarlierOnesStay) {
  auto r = run("INSERT INTO w VALUES (7); INSERT INTO nope VALUES (1)", testing::write_run());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::Query);
  EXPECT_TRUE(r.error().message.starts_with("statement 2: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("(1146)"), std::string::npos);
  EXPECT_EQ(scalar(engine_, "SELECT COUNT(*) FROM w WHERE id = 7"), "1");

  // A single statement keeps its bare message; a failure inside a
  // transaction is rolled back with it.
  r = run("INSERT INTO nope VALUES (1)", testing::write_run());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.starts_with("statement"));
  r = run("BEGIN; INSERT INTO w VALUES (8); INSERT INTO nope VALUES (1)", testing::write_run());
  ASSERT_FALSE(r);
  EXPECT_EQ(scalar(engine_, "SELECT COUNT(*) FROM w WHERE id = 8"), "0");
}

TEST_F(MySqlExecuteServer, LoadDataLocalIsRefused) {
  auto r = run("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE w", testing::write_run());
  ASSERT_FALSE(r);
  EXPECT_EQ(scalar(engine_, "SELECT COUNT(*) FROM w"), "0");
}

// What one run changes in its session must not reach the next caller of
// the same (reused) connection.
TEST_F(MySqlExecuteServer, SessionChangesDoNotReachTheNextRun) {
  const auto before = scalar(engine_, "SELECT CONNECTION_ID()");
  const auto mode = scalar(engine_, "SELECT @@sql_mode");
  auto r =
      run("USE rz_my_exec_other; SET @left_over = 5; SET SESSION sql_mode = 'ANSI'; "
          "CREATE TEMPORARY TABLE tmp (x INT)",
          testing::write_run());
  ASSERT_TRUE(r) << r.error().fmt();
  auto after = must_run(engine_,
                        "SELECT CONNECTION_ID(), DATABASE(), @left_over, @@sql_mode, "
                        "(SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_NAME = 'tmp' "
                        "AND TABLE_TYPE LIKE '%TEMPORARY%')");
  ASSERT_EQ(after.size(), 1u);
  ASSERT_EQ(after[0].rows.size(), 1u);
  const auto& row = after[0].rows[0];
  EXPECT_EQ(row[0].dump(), *before) << "the test needs the same connection back";
  EXPECT_EQ(row[1], "rz_my_exec");
  EXPECT_TRUE(row[2].is_null());
  EXPECT_EQ(row[3], *mode);
  EXPECT_EQ(row[4], 0);

  // Without a database to go back to, a connection a run moved is closed.
  const auto open_before = bare_->pool->open_count();
  auto moved = run_task(mysql_execute(bare_, "", "USE rz_my_exec", testing::write_run()));
  ASSERT_TRUE(moved) << moved.error().fmt();
  // The clean-up that finds it so follows the answer.
  EXPECT_TRUE(testing::eventually([&] { return bare_->pool->open_count() == open_before - 1; }));
  EXPECT_EQ(scalar(bare_, "SELECT DATABASE()"), std::nullopt);
}

TEST_F(MySqlExecuteServer, ReadOnlyRunsStayReadOnlyAfterReuse) {
  // Each run ends with a reset of its session, which also clears the
  // read-only mode: the mode must be back for the next run.
  for (int i = 0; i < 2; ++i) {
    auto r = run("SELECT @@tx_read_only AS ro", read_run());
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(to_text((*r)[0].to_json()["rows"]), "[[1]]");
  }
  EXPECT_EQ(engine_->read_only_pool->open_count(), 1u);
}

// The clean-up runs after the answer; the next lease of the same
// connection must still find none of what the run left in its session.
TEST_F(MySqlExecuteServer, CleanUpAfterTheAnswerLeavesNothingForTheNextLease) {
  struct Case {
    const char* left;   // what a run leaves in its session
    const char* probe;  // what the next lease sees, as one value
    const char* clean;  // that value in a clean session
    bool read_only;
  };
  const Case cases[] = {
      {"SET @rz_left = 7", "@rz_left IS NULL", "1", false},
      // An empty temporary table in front of the five-row one.
      {"CREATE TEMPORARY TABLE t (x INT)", "(SELECT COUNT(*) FROM t)", "5", false},
      {"START TRANSACTION; INSERT INTO w VALUES (1)", "@@in_transaction + (SELECT COUNT(*) FROM w)",
       "0", false},
      {"SET SESSION sql_select_limit = 1", "@@session.sql_select_limit", "18446744073709551615",
       false},
      {"SET @rz_left = 7", "@rz_left IS NULL", "1", true},
      // The reset ends a lock the run took: a table it did not lock reads.
      {"LOCK TABLES t READ", "(SELECT COUNT(*) FROM w)", "0", false},
      {"SET SESSION TRANSACTION READ ONLY", "@@tx_read_only", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    // An engine of its own: its pool holds the one connection both runs get.
    auto fresh =
        testing::connect_mysql(testing::mysql_spec(*peers_, "RZ_MYSQL_PORT", "rz_my_exec"));
    ASSERT_TRUE(fresh) << fresh.error().fmt();
    RunOptions options = c.read_only ? read_run() : testing::write_run();
    auto first = run_task(
        mysql_execute(*fresh, "", std::string("SELECT CONNECTION_ID(); ") + c.left, options));
    ASSERT_TRUE(first) << first.error().fmt();
    auto next = run_task(
        mysql_execute(*fresh, "", std::string("SELECT CONNECTION_ID(), ") + c.probe, options));
    ASSERT_TRUE(next) << next.error().fmt();
    ASSERT_EQ(next->front().rows.size(), 1u);
    EXPECT_EQ(next->front().rows[0][0], first->front().rows[0][0])
        << "the test needs the same connection back";
    const Json value = next->front().rows[0][1];
    EXPECT_EQ(value.is_string() ? value.get<std::string>() : value.dump(), c.clean);
  }
  EXPECT_EQ(scalar(engine_, "SELECT COUNT(*) FROM w"), "0");
}

// The clean-up sets the run's time limit again, so that the next run with
// the same one need not send it: each run still runs under its own, after
// a run with another one, after a text that set one of its own, and after
// the catalog's fetch with its limit.
TEST_F(MySqlExecuteServer, EachRunRunsUnderItsOwnTimeLimit) {
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    auto fresh =
        testing::connect_mysql(testing::mysql_spec(*peers_, "RZ_MYSQL_PORT", "rz_my_exec"));
    ASSERT_TRUE(fresh) << fresh.error().fmt();
    struct Step {
      std::uint64_t timeout_ms;
      const char* before;  // statements of the same run ahead of the probe
      double seen;         // the limit the probe sees, in seconds
      bool fetch = false;  // the catalog's fetch instead of a run
    };
    const Step steps[] = {
        {1500, "", 1.5},
        {1500, "", 1.5},
        {2500, "", 2.5},
        {1500, "", 1.5},
        {1500, read_only ? "" : "SET SESSION max_statement_time = 7; ", read_only ? 1.5 : 7},
        {1500, "", 1.5},
        {1500, "", 30, true},
        {1500, "", 1.5},
        {4000, "", 4},
        {4000, "", 4},
        {2500, "", 2.5},
    };
    std::optional<Json> id;
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.before) + std::to_string(step.timeout_ms));
      Json limit, conn;
      if (step.fetch) {
        auto rows = run_task(mysql_fetch(
            *fresh, "SELECT @@max_statement_time AS v, CONNECTION_ID() AS id", std::nullopt));
        ASSERT_TRUE(rows) << rows.error().fmt();
        ASSERT_EQ(rows->size(), 1u);
        limit = (*rows)[0]["v"];
        conn = (*rows)[0]["id"];
      } else {
        RunOptions options = read_only ? read_run() : testing::write_run();
        options.timeout_ms = step.timeout_ms;
        auto r = run_task(mysql_execute(
            *fresh, "", std::string(step.before) + "SELECT @@max_statement_time, CONNECTION_ID()",
            options));
        ASSERT_TRUE(r) << r.error().fmt();
        ASSERT_EQ(r->back().rows.size(), 1u);
        limit = r->back().rows[0][0];
        conn = r->back().rows[0][1];
      }
      EXPECT_DOUBLE_EQ(std::stod(limit.is_string() ? limit.get<std::string>() : limit.dump()),
                       step.seen);
      // The fetch and the runs of one kind share the pool's one connection.
      if (read_only || !step.fetch) {
        if (!id) id = conn;
        EXPECT_EQ(conn, *id) << "the test needs the same connection back";
      }
    }
  }
}

// A person's read-only statement runs under the session's read-only mode,
// alone or after another statement in the run's read-only transaction: a
// write it would make through a function is refused by the server and
// changes nothing.
TEST_F(MySqlExecuteServer, AReadOnlyRunWritesNothingThroughAFunction) {
  must_run(bare_,
           "CREATE OR REPLACE FUNCTION rz_my_exec.rz_writes() RETURNS INT MODIFIES SQL DATA "
           "BEGIN INSERT INTO rz_my_exec.w VALUES (9); RETURN 1; END");
  for (const char* text : {"SELECT rz_writes()", "SELECT 1; SELECT rz_writes()",
                           "SELECT id FROM t WHERE rz_writes() = 1"}) {
    SCOPED_TRACE(text);
    auto r = run(text, read_run());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("READ ONLY transaction"), std::string::npos)
        << r.error().fmt();
  }
  EXPECT_EQ(scalar(bare_, "SELECT COUNT(*) FROM rz_my_exec.w"), "0");
}

// The clean-up's replies are read when the connection is next borrowed: a
// connection the server ends before that (here as soon as the answer is
// in) is not handed on, and the next run answers from a session of its
// own, as it does after a run that was stopped.
TEST_F(MySqlExecuteServer, TheNextRunStartsCleanWhenTheCleanUpCannotEnd) {
  // The cells after the connection's id, as text.
  auto left_over = [](const std::vector<QueryResult>& r) {
    std::string out;
    for (std::size_t i = 1; i < r.front().rows[0].size(); ++i) {
      const Json& v = r.front().rows[0][i];
      out += (v.is_string() ? v.get<std::string>() : v.dump()) + ";";
    }
    return out;
  };
  const char* probe = "SELECT CONNECTION_ID(), @rz_left IS NULL, @@in_transaction";
  auto first =
      run("SET @rz_left = 7; START TRANSACTION; SELECT CONNECTION_ID()", testing::write_run());
  ASSERT_TRUE(first) << first.error().fmt();
  const Json id = first->back().rows[0][0];
  must_run(bare_, "KILL " + id.dump());
  auto next = run(probe, testing::write_run());
  ASSERT_TRUE(next) << next.error().fmt();
  EXPECT_NE(next->front().rows[0][0], id);
  EXPECT_EQ(left_over(*next), "1;0;");

  // A stopped run's connection is closed, and the next one is clean too.
  RunOptions options = testing::write_run();
  options.timeout_ms = 60000;
  options.stop = std::make_shared<StopRequest>();
  auto handle = spawn(testing::test_runtime().executor(),
                      mysql_execute(engine_, "", "SET @rz_left = 7; SELECT SLEEP(30)", options));
  ASSERT_TRUE(testing::eventually(
      [&] {
        return scalar(bare_,
                      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = "
                      "'SELECT SLEEP(30)'") == "1";
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20)));
  options.stop->request();
  (void)run_task(handle.join());
  auto after = run(probe, testing::write_run());
  ASSERT_TRUE(after) << after.error().fmt();
  EXPECT_EQ(left_over(*after), "1;0;");
}

// A connection the server killed while it sat in the pool: a read finds
// out on its first exchange and runs again, once, on a new connection; a
// write pings the connection before it is used.
TEST_F(MySqlExecuteServer, AConnectionTheServerKilledIsReplacedForReadsAndWrites) {
  struct Case {
    const char* text;
    bool read_only;
  };
  for (const Case c : {Case{"SELECT CONNECTION_ID()", true}, Case{"SELECT CONNECTION_ID()", false},
                       Case{"INSERT INTO w VALUES (1); SELECT CONNECTION_ID()", false}}) {
    SCOPED_TRACE(c.text);
    RunOptions options = c.read_only ? read_run() : testing::write_run();
    const auto& pool = c.read_only ? engine_->read_only_pool : engine_->pool;
    auto first = run(c.text, options);
    ASSERT_TRUE(first) << first.error().fmt();
    ASSERT_EQ(first->back().rows.size(), 1u);
    const Json id = first->back().rows[0][0];
    ASSERT_TRUE(testing::eventually([&] { return pool->idle_count() == pool->open_count(); }))
        << "the clean-up did not end";
    must_run(bare_, "KILL " + id.dump());
    auto again = run(c.text, options);
    ASSERT_TRUE(again) << again.error().fmt();
    ASSERT_EQ(again->back().rows.size(), 1u);
    EXPECT_NE(again->back().rows[0][0], id);
  }
  EXPECT_EQ(scalar(engine_, "SELECT COUNT(*) FROM w"), "2");
}

// A stop while the statement runs kills it from another connection, also
// on a connection whose settings went ahead of the statement in one
// exchange; that connection is closed, not handed on.
TEST_F(MySqlExecuteServer, StopDuringARunKillsTheStatement) {
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    RunOptions options = read_only ? read_run() : testing::write_run();
    ASSERT_TRUE(run("SELECT 1", options));  // the connection is the pool's already
    const std::string sleep = read_only ? "SELECT SLEEP(30) AS ro" : "SELECT SLEEP(30) AS rw";
    options.timeout_ms = 60000;
    options.stop = std::make_shared<StopRequest>();
    auto handle =
        spawn(testing::test_runtime().executor(), mysql_execute(engine_, "", sleep, options));
    const std::string look =
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = '" + sleep + "'";
    ASSERT_TRUE(testing::eventually([&] { return scalar(bare_, look) == "1"; },
                                    std::chrono::seconds(5), std::chrono::milliseconds(20)));
    const auto id =
        scalar(bare_, "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = '" + sleep + "'");
    ASSERT_TRUE(id);
    const auto stopped = Clock::now();
    options.stop->request();
    auto outcome = run_task(handle.join());
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
    EXPECT_FALSE(outcome && *outcome && !(*outcome)->empty() &&
                 (*outcome)->front().rows.size() == 1 && (*outcome)->front().rows[0][0] == Json(0))
        << "the statement ran to its end";
    EXPECT_EQ(scalar(bare_, look), "0");
    EXPECT_TRUE(testing::eventually([&] {
      return scalar(bare_,
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + *id) == "0";
    })) << "the killed statement's connection is still open";
  }
}

}  // namespace
}  // namespace rz
