// Statement runs against the real PostgreSQL test server: what a run
// refuses before sending anything, what the server refuses on read-only
// sessions, both time limits, a run that its caller abandons, the row cap,
// the trailing ROLLBACK of a transaction script, errors in texts of several
// statements, the columns of an empty read, the automatic limit, and that
// session state set by one run never reaches the next one.
#include "engines/postgres/pg_execute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engines/postgres/pg_session.h"
#include "engines/postgres/tests/pg_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using testing::PgAdmin;

constexpr const char* kSchema = "rz_pg_exec";

RunOptions run_options(bool read_only, std::uint64_t timeout_ms = 10000,
                       std::uint64_t max_rows = 0) {
  RunOptions o;
  o.read_only = read_only;
  o.timeout_ms = timeout_ms;
  o.max_rows = max_rows;
  return o;
}

std::string unique_tag() {
  std::random_device rd;
  return "rz_tag_" + std::to_string(rd()) + std::to_string(rd());
}

class PgExecute : public ::testing::Test {
  testing::PeerLock lock_{"pg-exec"};  // shares its schema with sibling tests

 protected:
  void SetUp() override {
    RZ_LOAD_PEERS(peers_);
    admin_.emplace(*peers_);
    ASSERT_TRUE(admin_->ok());
    const std::string schema = kSchema;
    ASSERT_EQ(admin_->exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE"), "");
    ASSERT_EQ(admin_->exec("CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
                           ".items (id int PRIMARY KEY, v int NOT NULL);"
                           "INSERT INTO " +
                           schema + ".items VALUES (1, 1)"),
              "");
    admin_->exec(
        "DO $$BEGIN CREATE ROLE rz_pg_exec_role NOLOGIN; "
        "EXCEPTION WHEN duplicate_object THEN NULL; END$$");
    auto connected = testing::block_on(
        rt_.executor(), pg_connect(testing::pg_spec(*peers_), rt_.blocking_executor()));
    ASSERT_TRUE(connected) << connected.error();
    engine_ = testing::pg_state(*connected);
  }

  void TearDown() override {
    if (admin_) admin_->exec(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
  }

  EngineResult<std::vector<QueryResult>> run(std::string text, RunOptions options) {
    return testing::block_on(rt_.executor(), pg_execute(engine_, "", std::move(text), options));
  }
  std::vector<QueryResult> must_run(std::string text, RunOptions options) {
    auto got = run(text, options);
    EXPECT_TRUE(got) << text << ": " << (got ? EngineError{} : got.error());
    return got ? std::move(*got) : std::vector<QueryResult>{};
  }
  std::string item_value() const {
    return admin_->scalar(std::string("SELECT v FROM ") + kSchema + ".items WHERE id = 1")
        .value_or("?");
  }
  std::shared_ptr<PgPool> pool(bool read_only) { return pg_connect_pool(*engine_, "", read_only); }
  // A run's session is reset after its answer; this waits for that.
  void settled(bool read_only) {
    EXPECT_TRUE(testing::eventually([&] { return pool(read_only)->returning_count() == 0; }));
  }
  // The last result's first row, as text, of a run that must succeed.
  std::vector<std::string> last_row(std::string text, RunOptions options) {
    auto got = must_run(std::move(text), options);
    std::vector<std::string> out;
    if (got.empty() || got.back().rows.empty()) return out;
    for (const auto& cell : got.back().rows[0])
      out.push_back(cell.is_string() ? cell.get<std::string>() : cell.dump());
    return out;
  }

  Runtime rt_{2, 2};
  std::optional<testing::Peers> peers_;
  std::optional<PgAdmin> admin_;
  std::shared_ptr<PgEngine> engine_;
};

TEST_F(PgExecute, ReadOnlyRunsRefuseWritesBeforeAndOnTheServer) {
  const std::string table = std::string(kSchema) + ".items";
  // Refused by the checks: nothing reaches the server, not even the read
  // in front of the write.
  auto refused = run("SELECT pg_sleep(0); UPDATE " + table + " SET v = 9", run_options(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::ReadOnly);
  EXPECT_EQ(item_value(), "1");
  EXPECT_EQ(pool(true)->open_count(), 0u) << "a refused run leased a connection";

  // What the checks let through (a function whose body writes) still meets
  // the read-only session.
  ASSERT_EQ(admin_->exec(std::string("CREATE FUNCTION ") + kSchema +
                         ".bump() RETURNS int LANGUAGE sql AS 'UPDATE " + table +
                         " SET v = v + 1 RETURNING v'"),
            "");
  auto on_server = run(std::string("SELECT ") + kSchema + ".bump()", run_options(true));
  ASSERT_FALSE(on_server);
  EXPECT_EQ(on_server.error().kind, EngineErrorKind::ReadOnly) << on_server.error();
  EXPECT_EQ(item_value(), "1");
}

TEST_F(PgExecute, TimeLimits) {
  // The server's own limit ends the statement; the connection stays good.
  auto start = std::chrono::steady_clock::now();
  auto server = run("SELECT pg_sleep(5)", run_options(true, 300));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().kind, EngineErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  settled(true);
  EXPECT_EQ(pool(true)->open_count(), 1u);
  EXPECT_EQ(pool(true)->idle_count(), 1u);

  // Statements each within the server's limit but together past the run's
  // deadline (limit + 500 ms): the run is cut off and its connection closed.
  start = std::chrono::steady_clock::now();
  auto client = run("SELECT pg_sleep(0.4); SELECT pg_sleep(0.4); SELECT pg_sleep(0.4)",
                    run_options(true, 500));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, EngineErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(pool(true)->open_count(), 0u);
}

TEST_F(PgExecute, AbandonedRunCancelsItsOwnBackendAndLeavesThePool) {
  const std::string tag = unique_tag();
  auto handle = spawn(rt_.executor(), pg_execute(engine_, "", "SELECT pg_sleep(60) AS " + tag,
                                                 run_options(true, 120000)));
  std::string pid;
  // A read-only run's query goes with the cap's LIMIT.
  ASSERT_TRUE(testing::eventually([&] {
    pid = admin_
              ->scalar(
                  "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                  "'%AS " +
                  tag + "%' AND pid <> pg_backend_pid()")
              .value_or("");
    return !pid.empty();
  })) << "the run never started";
  ASSERT_EQ(pool(true)->open_count(), 1u);

  handle.abort();
  // The backend sleeps on after a mere close, so only the cancel request
  // ends it this soon.
  EXPECT_TRUE(testing::eventually(
      [&] { return !admin_->scalar("SELECT 1 FROM pg_stat_activity WHERE pid = " + pid); }, 3000ms))
      << "backend " << pid << " still running";
  EXPECT_TRUE(testing::eventually([&] { return pool(true)->open_count() == 0; }));
}

// Rows that stream in faster than they are read never leave the reader
// waiting on the socket; a stop must still end the run and its statement.
TEST_F(PgExecute, AbandonedWhileRowsStreamInCancelsToo) {
  const std::string tag = unique_tag();
  auto handle = spawn(rt_.executor(),
                      pg_execute(engine_, "", "SELECT generate_series(1, 1000000000) AS " + tag,
                                 run_options(true, 120000, 10000000)));
  std::string pid;
  ASSERT_TRUE(testing::eventually([&] {
    pid = admin_
              ->scalar(
                  "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                  "'%AS " +
                  tag + "%' AND pid <> pg_backend_pid()")
              .value_or("");
    return !pid.empty();
  })) << "the run never started";
  std::this_thread::sleep_for(200ms);  // well into the stream

  handle.abort();
  EXPECT_TRUE(testing::eventually(
      [&] { return !admin_->scalar("SELECT 1 FROM pg_stat_activity WHERE pid = " + pid); }, 3000ms))
      << "backend " << pid << " still running";
  EXPECT_TRUE(testing::eventually([&] { return pool(true)->open_count() == 0; }, 3000ms));
}

// A read-only run reads a query through a cursor that stops at the cap, and
// its connection goes back to the pool; any other run stops reading and
// closes the connection. Either way the caller gets the same rows, columns
// and flag.
TEST_F(PgExecute, RowCapStopsReadingOnTheServerOrClosesTheConnection) {
  struct Case {
    const char* sql;
    bool read_only;
    std::uint64_t cap;
    std::size_t rows;
    bool truncated;
  };
  const Case cases[] = {
      {"SELECT generate_series(1, 3) AS n", true, 3, 3, false},
      {"SELECT generate_series(1, 3) AS n", false, 3, 3, false},
      // Far more rows than memory could take at once if they were read.
      {"SELECT generate_series(1, 100000000) AS n", true, 3, 3, true},
      {"SELECT generate_series(1, 100000000) AS n", false, 3, 3, true},
      {"WITH s AS (SELECT generate_series(1, 100000000) AS n) SELECT n FROM s", true, 3, 3, true},
      // A LIMIT of its own within the cap, and one beyond it.
      {"SELECT generate_series(1, 100000000) AS n LIMIT 3", true, 3, 3, false},
      {"SELECT generate_series(1, 100000000) AS n LIMIT 50000000", true, 3, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + (c.read_only ? " (read-only)" : ""));
    const auto before = pool(c.read_only)->open_count();
    const auto start = std::chrono::steady_clock::now();
    auto got = must_run(std::string(c.sql) + "; SELECT 2 AS after",
                        run_options(c.read_only, 30000, c.cap));
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got[0].rows.size(), c.rows);
    for (std::size_t i = 0; i < c.rows; ++i)
      EXPECT_EQ(got[0].rows[i][0], Json(static_cast<int>(i + 1)));
    ASSERT_EQ(got[0].columns.size(), 1u);
    EXPECT_EQ(got[0].columns[0].name, "n");
    EXPECT_EQ(got[0].truncated, c.truncated);
    // A truncated statement ends the run; otherwise the next one runs.
    EXPECT_EQ(got.size(), c.truncated ? 1u : 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (c.truncated && !c.read_only) {
      EXPECT_TRUE(
          testing::eventually([&] { return pool(c.read_only)->open_count() == before - 1; }));
    } else {
      settled(c.read_only);
      EXPECT_EQ(pool(c.read_only)->idle_count(), 1u);
    }
  }
}

// Through the cursor a query fails as it fails alone, and the plan setting
// the cursor changes for its declaration is as before afterwards.
TEST_F(PgExecute, CappedReadThroughTheCursorKeepsErrorsAndSettings) {
  auto failed =
      run("SELECT 1 / (n - 2) AS q FROM generate_series(1, 5) AS n", run_options(true, 30000, 3));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "division by zero (22012)");
  auto missing = run("SELECT * FROM rz_no_such_table", run_options(true, 30000, 3));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "relation \"rz_no_such_table\" does not exist (42P01)");
  auto got = must_run(
      "SELECT n FROM generate_series(1, 10) AS n; "
      "SELECT current_setting('cursor_tuple_fraction') AS f",
      run_options(true, 30000, 3));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].truncated);
  auto setting = must_run(
      "SELECT current_setting('cursor_tuple_fraction') AS f, n FROM generate_series(1, 2) AS n",
      run_options(true, 30000, 1));
  ASSERT_EQ(setting.size(), 1u);
  ASSERT_EQ(setting[0].rows.size(), 1u);
  EXPECT_EQ(setting[0].rows[0][0], Json("0.1"));
  // Caps past one chunk of the cursor's rows: one result set, every row
  // once and in order, and an error in a later chunk is the run's error.
  for (std::uint64_t cap : {2500u, 6000u}) {
    auto chunks = must_run("SELECT n FROM generate_series(1, 5000) AS n; SELECT 2 AS after",
                           run_options(true, 30000, cap));
    const bool cut = cap < 5000;
    ASSERT_EQ(chunks.size(), cut ? 1u : 2u) << cap;
    ASSERT_EQ(chunks[0].rows.size(), std::min<std::uint64_t>(cap, 5000)) << cap;
    EXPECT_EQ(chunks[0].truncated, cut);
    for (std::size_t i = 0; i < chunks[0].rows.size(); ++i)
      ASSERT_EQ(chunks[0].rows[i][0], Json(static_cast<int>(i + 1))) << cap;
  }
  auto late = run("SELECT 1 / (n - 1500) AS q FROM generate_series(1, 5000) AS n",
                  run_options(true, 30000, 3000));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "division by zero (22012)");
}

// The rest of a huge result stays unread at the cap; the server must not be
// left sending it into a connection nobody reads.
TEST_F(PgExecute, RowCapOverAHugeResultEndsTheStatement) {
  const std::string tag = unique_tag();
  auto got =
      must_run("SELECT generate_series(1, 1000000000) AS " + tag, run_options(true, 30000, 3));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].truncated);
  EXPECT_TRUE(testing::eventually(
      [&] {
        return !admin_->scalar("SELECT 1 FROM pg_stat_activity WHERE query LIKE '%AS " + tag + "'");
      },
      3000ms))
      << "the server still sends the rows after the run";
}

TEST_F(PgExecute, TransactionScriptsEndInRollback) {
  const std::string update = std::string("UPDATE ") + kSchema + ".items SET v = v + 1 WHERE id = 1";
  struct Case {
    std::string text;
    const char* value_after;
    bool rolled_back;
  };
  const Case cases[] = {
      {"BEGIN; " + update, "1", true},
      {"BEGIN; " + update + "; COMMIT", "2", false},
      {"START TRANSACTION; " + update + "; SELECT 1 / 0", "2",
       false},  // fails: rolled back, no results
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = run(c.text, run_options(false));
    EXPECT_EQ(item_value(), c.value_after);
    if (!got) {
      EXPECT_FALSE(c.rolled_back);
      continue;
    }
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(got->back().rolled_back, c.rolled_back);
    EXPECT_EQ(got->back().to_json().contains("rolledBack"), c.rolled_back);
    for (std::size_t i = 0; i + 1 < got->size(); ++i) EXPECT_FALSE((*got)[i].rolled_back);
  }
  // The connection went back clean and is reused.
  settled(false);
  EXPECT_EQ(pool(false)->open_count(), 1u);
  EXPECT_EQ(pool(false)->idle_count(), 1u);
}

TEST_F(PgExecute, ErrorsNameTheStatementOfSeveral) {
  const std::string table = std::string(kSchema) + ".items";
  auto several = run(
      "INSERT INTO " + table + " VALUES (10, 10); INSERT INTO " + kSchema + ".missing VALUES (1)",
      run_options(false));
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().kind, EngineErrorKind::Query);
  EXPECT_EQ(several.error().message, std::string("statement 2: relation \"") + kSchema +
                                         ".missing\" does not exist (42P01)");
  // Without transaction control the first statement stays committed.
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM " + table + " WHERE id = 10").value_or(""), "1");

  auto single = run("SELECT * FROM " + std::string(kSchema) + ".missing", run_options(true));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message.rfind("relation", 0), 0u) << single.error().message;
}

TEST_F(PgExecute, ResultShapes) {
  const std::string table = std::string(kSchema) + ".items";
  auto empty_read =
      must_run("SELECT id, v::text AS label FROM " + table + " WHERE false", run_options(true));
  ASSERT_EQ(empty_read.size(), 1u);
  EXPECT_EQ(empty_read[0].columns,
            (std::vector<Column>{Column::make("id", "INT4"), Column::make("label", "TEXT")}));
  EXPECT_TRUE(empty_read[0].rows.empty());
  EXPECT_FALSE(empty_read[0].affected);

  auto write = must_run("UPDATE " + table + " SET v = v WHERE id = 1", run_options(false));
  ASSERT_EQ(write.size(), 1u);
  EXPECT_TRUE(write[0].columns.empty());
  EXPECT_EQ(write[0].affected, 1u);
  EXPECT_TRUE(write[0].write);

  auto returning =
      must_run("UPDATE " + table + " SET v = v WHERE id = 1 RETURNING id", run_options(false));
  ASSERT_EQ(returning.size(), 1u);
  EXPECT_EQ(returning[0].rows, (std::vector<std::vector<Json>>{{Json(1)}}));
  EXPECT_EQ(returning[0].affected, 1u);
}

// A read the cap bounds comes as one result and an unbounded one row by
// row, through the cursor in chunks: each way gives the same cells, byte
// for byte, over every kind of cell and across many blocks of rows, also
// where a large result is converted in parts and where the cap drops its
// last row.
TEST_F(PgExecute, EveryWayOfReadingGivesTheSameCells) {
  const std::string query =
      "SELECT g AS n, (g * 7919)::int8 * 1000000007 AS big, g % 3 = 0 AS flag, "
      "CASE WHEN g % 5 = 0 THEN NULL ELSE 'x' || repeat('é\"\\\n', g % 7) END AS t, "
      "decode(lpad(to_hex(g), 8, '0'), 'hex') AS b, "
      "CASE g % 4 WHEN 0 THEN 'NaN'::float8 WHEN 1 THEN 'Infinity'::float8 "
      "ELSE g / 3.0::float8 END AS f, (g / 7.0)::numeric(20, 9) AS num, "
      "ARRAY[g, NULL] AS arr, json_build_object('g', g, 's', E'\\u0001') AS j, "
      "repeat(md5(g::text), g % 40) AS long_text "
      "FROM generate_series(1, 12001) AS g ORDER BY g";
  struct Way {
    const char* name;
    bool read_only;
    std::string text;
    std::uint64_t cap;
  };
  const Way ways[] = {
      // Under the cap's own LIMIT: sent whole, its rows taken as they come.
      {"whole", true, query, 20000},
      // Outside the read-only transaction: row by row.
      {"row by row", false, query, 20000},
      // A LIMIT of its own beyond the cap: through the cursor.
      {"cursor", true, query + " LIMIT 100000", 20000},
      // Stopped at the cap, whole.
      {"whole, capped", true, query, 10000},
      {"whole, capped small", true, query, 2500},
  };
  std::optional<std::vector<QueryResult>> first;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    auto got = must_run(w.text, run_options(w.read_only, 30000, w.cap));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].rows.size(), std::min<std::size_t>(12001, w.cap));
    EXPECT_EQ(got[0].truncated, w.cap < 12001);
    if (!first) {
      first = std::move(got);
      continue;
    }
    EXPECT_EQ(got[0].columns, (*first)[0].columns);
    for (std::size_t i = 0; i < got[0].rows.size(); ++i)
      ASSERT_EQ(got[0].rows.row_text(i), (*first)[0].rows.row_text(i)) << "row " << i;
  }
}

// The cells of each kind of value as the answer carries them, byte for
// byte, whether the rows come whole or one by one: text that needs escapes
// and text that needs none (on both sides of eight bytes), integers at the
// safe-integer edge, numeric, booleans, floats, json and jsonb, bytea,
// arrays, NULLs beside empty values, and timestamps.
TEST_F(PgExecute, CellsOfEveryKindAreTheAnswersBytes) {
  const std::string query =
      "SELECT 'plain text'::text AS t, E'q\"b\\\\c\\n\\t\\x01 \u00e9'::text AS esc, "
      "'abcdefg\"'::varchar AS edge, 42::int2 AS i2, '-2147483648'::int4 AS i4, "
      "9007199254740991::int8 AS safe, 9007199254740992::int8 AS unsafe, "
      "0::int8 AS zero, 12.50::numeric(6,2) AS num, true AS yes, false AS no, "
      "0.1::float8 AS f8, 'NaN'::float8 AS nan, 1.5::float4 AS f4, "
      "'{\"a\": [1, \"x\"]}'::json AS j, '{\"b\": null}'::jsonb AS jb, "
      "'\\x00ff41'::bytea AS bin, ARRAY[1, NULL, 3] AS arr, ARRAY['a\"', NULL] AS tarr, "
      "NULL::text AS nothing, NULL::int4 AS no_int, ''::text AS blank, ''::bytea AS no_bytes, "
      "NULL::bool AS no_bool, "
      "'2024-05-01 12:34:56.789+00'::timestamptz AT TIME ZONE 'UTC' AS ts, "
      "'2024-05-01'::date AS d";
  const std::string want =
      R"(["plain text","q\"b\\c\n\t\u0001 )"
      "\u00e9"
      R"(","abcdefg\"",42,-2147483648,)"
      R"(9007199254740991,"9007199254740992",0,"12.50",true,false,0.1,"NaN",1.5,)"
      R"("{\"a\": [1, \"x\"]}","{\"b\": null}",{"$hex":"00ff41"},"{1,NULL,3}",)"
      R"("{\"a\\\"\",NULL}",null,null,"",{"$hex":""},null,"2024-05-01 12:34:56.789",)"
      R"("2024-05-01"])";
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "whole" : "row by row");
    auto got = must_run(query, run_options(read_only));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].rows.size(), 1u);
    EXPECT_EQ(got[0].rows.row_text(0), want);
  }
}

TEST_F(PgExecute, AutomaticLimitOnReadsOnly) {
  const std::string table = std::string(kSchema) + ".items";
  RunOptions limited = run_options(false);
  limited.auto_limit = 2;
  auto got = must_run("SELECT generate_series(1, 5) AS n; INSERT INTO " + table +
                          " SELECT g, g FROM generate_series(20, 24) g",
                      limited);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rows.size(), 2u);
  EXPECT_EQ(got[0].limited, 2u);
  EXPECT_EQ(got[0].statement, "SELECT generate_series(1, 5) AS n\nLIMIT 2");
  EXPECT_FALSE(got[1].limited);
  EXPECT_EQ(got[1].affected, 5u);
}

TEST_F(PgExecute, SessionStateNeverReachesTheNextRun) {
  struct Case {
    bool read_only;
    const char* set;
    const char* show;
    const char* expected;
  };
  const Case cases[] = {
      {false, "SET search_path = rz_pg_exec", "SHOW search_path", "\"$user\", public"},
      {true, "SET search_path = rz_pg_exec", "SHOW search_path", "\"$user\", public"},
      {false, "SET ROLE rz_pg_exec_role", "SELECT current_user::text", nullptr},
      {true, "SET ROLE rz_pg_exec_role", "SELECT current_user::text", nullptr},
      {false, "PREPARE rz_kept AS SELECT 1", "SELECT count(*)::text FROM pg_prepared_statements",
       "0"},
      {false, "SET statement_timeout = 1234", "SHOW statement_timeout", "10s"},
      {true, "SET statement_timeout = 1234", "SHOW statement_timeout", "10s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    const std::string expected = c.expected ? c.expected : peers_->at("RZ_PG_USER");
    auto first =
        must_run(std::string(c.set) + "; SELECT pg_backend_pid() AS pid", run_options(c.read_only));
    auto second = must_run(std::string(c.show) + "; SELECT pg_backend_pid() AS pid",
                           run_options(c.read_only));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    // The same connection served both runs.
    EXPECT_EQ(first[1].rows, second[1].rows);
    ASSERT_EQ(second[0].rows.size(), 1u);
    EXPECT_EQ(second[0].rows[0][0], expected);
  }
  // A connection reset after one run keeps that run's settings, which the
  // next run with the same settings takes as they are; a run with other
  // settings sets its own.
  for (std::uint64_t timeout : {20000u, 20000u, 10000u}) {
    auto shown = must_run("SHOW statement_timeout", run_options(true, timeout));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rows[0][0], std::to_string(timeout / 1000) + "s");
  }
  // After the reset, a read-only pool's idle connection is read-only again
  // on its own, before any session set-up.
  settled(true);
  auto lease = testing::block_on(rt_.executor(), pool(true)->acquire());
  ASSERT_TRUE(lease);
  auto shown = testing::block_on(rt_.executor(),
                                 pg_fetch_rows(**lease, "SHOW default_transaction_read_only"));
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)[0]["default_transaction_read_only"], "on");
}

// The session is cleaned after the answer has gone, and a run that comes
// straight after it waits for that clean-up on the same connection rather
// than meeting what the first run left behind.
TEST_F(PgExecute, CleanUpAfterTheAnswerNeverReachesTheNextLease) {
  struct Case {
    bool read_only;
    std::string first;   // its last result: any value, then the backend
    std::string second;  // its last result: what it sees, then the backend
    std::string seen;    // empty: anything but what the first run saw
  };
  // A function a person's read may call, which changes the session.
  ASSERT_EQ(admin_->exec("CREATE FUNCTION rz_pg_exec.leave(name text, value text) RETURNS text "
                         "LANGUAGE sql AS 'SELECT set_config(name, value, false)'"),
            "");
  const Case cases[] = {
      // One read alone goes out together with its clean-up.
      {true, "SELECT rz_pg_exec.leave('search_path', 'rz_pg_exec') AS s, pg_backend_pid() AS p",
       "SELECT current_setting('search_path') AS s, pg_backend_pid() AS p", "\"$user\", public"},
      {true, "SELECT rz_pg_exec.leave('statement_timeout', '1234') AS s, pg_backend_pid() AS p",
       "SELECT current_setting('statement_timeout') AS s, pg_backend_pid() AS p", "10s"},
      {false, "CREATE TEMP TABLE rz_left_behind (x int); SELECT 1 AS s, pg_backend_pid() AS p",
       "SELECT to_regclass('pg_temp.rz_left_behind') IS NULL AS s, pg_backend_pid() AS p", "true"},
      // A transaction the text leaves open is not the next run's: its
      // transaction's time is its own (none: not the first run's value).
      {false, "BEGIN; SELECT now()::text AS s, pg_backend_pid() AS p",
       "SELECT now()::text AS s, pg_backend_pid() AS p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    settled(c.read_only);
    const auto first = last_row(c.first, run_options(c.read_only));
    const auto second = last_row(c.second, run_options(c.read_only));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    if (c.seen.empty())
      EXPECT_NE(second[0], first[0]);
    else
      EXPECT_EQ(second[0], c.seen);
    EXPECT_EQ(second[1], first[1]) << "the second run did not wait for the first's connection";
    settled(c.read_only);
    EXPECT_EQ(pool(c.read_only)->open_count(), 1u);
    // Once clean, no backend of ours is left inside a transaction.
    EXPECT_EQ(admin_->scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + second[1] +
                             " AND state <> 'idle'"),
              "0");
  }
}

// A read is not pinged before its lease: when the server closed the idle
// connection meanwhile, the read is made once more on a new connection,
// whether its first exchange is the session's set-up (other settings than
// the connection's) or the read itself.
TEST_F(PgExecute, ReadOnAConnectionTheServerClosedIsRetriedOnce) {
  for (std::uint64_t timeout : {10000u, 10000u, 20000u}) {
    SCOPED_TRACE(timeout);
    const auto before = last_row("SELECT pg_backend_pid()::text AS p", run_options(true, 10000));
    ASSERT_EQ(before.size(), 1u);
    settled(true);
    ASSERT_EQ(admin_->scalar("SELECT pg_terminate_backend(" + before[0] + ")"), "t");
    ASSERT_TRUE(testing::eventually([&] {
      return !admin_->scalar("SELECT 1 FROM pg_stat_activity WHERE pid = " + before[0]);
    }));
    const auto after = last_row("SELECT pg_backend_pid()::text AS p", run_options(true, timeout));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
    settled(true);
    EXPECT_EQ(pool(true)->open_count(), 1u);
  }
  // A write keeps the ping, which finds the closed connection first.
  const std::string table = std::string(kSchema) + ".items";
  const auto writer =
      last_row("UPDATE " + table + " SET v = v WHERE id = 1 RETURNING pg_backend_pid()::text",
               run_options(false));
  ASSERT_EQ(writer.size(), 1u);
  settled(false);
  ASSERT_EQ(admin_->scalar("SELECT pg_terminate_backend(" + writer[0] + ")"), "t");
  ASSERT_TRUE(testing::eventually(
      [&] { return !admin_->scalar("SELECT 1 FROM pg_stat_activity WHERE pid = " + writer[0]); }));
  auto wrote = run("UPDATE " + table + " SET v = 5 WHERE id = 1", run_options(false));
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(item_value(), "5");
}

// A capped read is planned as the LIMIT it is, and answers as before: the
// cap's rows in the query's order, truncated when one more exists, and its
// text as written.
TEST_F(PgExecute, CappedReadWithOrderByAnswersTheCapAndTruncated) {
  const std::string table = std::string(kSchema) + ".items";
  ASSERT_EQ(admin_->exec("INSERT INTO " + table +
                         " SELECT g, (g * 37) % 101 FROM generate_series(2, 60) g"),
            "");
  struct Case {
    std::string sql;
    std::uint64_t cap;
    std::size_t rows;
    bool truncated;
  };
  const std::string by_v = "SELECT v FROM " + table + " ORDER BY v DESC, id";
  const Case cases[] = {
      {by_v, 5, 5, true},
      {by_v, 60, 60, false},
      {by_v, 59, 59, true},
      {"SELECT v FROM " + table + " UNION SELECT 1000 ORDER BY 1 DESC", 3, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql + " cap " + std::to_string(c.cap));
    const std::string all =
        admin_->scalar("SELECT string_agg(v::text, ',') FROM (" + c.sql + ") AS q(v)").value_or("");
    auto got = must_run(c.sql, run_options(true, 10000, c.cap));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].rows.size(), c.rows);
    std::string seen;
    for (std::size_t i = 0; i < c.rows; ++i) seen += (i ? "," : "") + got[0].rows[i][0].dump();
    EXPECT_EQ(all.substr(0, seen.size()), seen);
    EXPECT_EQ(got[0].truncated, c.truncated);
    EXPECT_EQ(got[0].statement, c.sql);
    EXPECT_FALSE(got[0].limited);
    settled(true);
    EXPECT_EQ(pool(true)->idle_count(), 1u) << "the capped read's connection was not reused";
  }
}

// A stop asked while a read runs cancels its statement on the server, the
// run answers the cancel, and the connection is closed, never reused.
TEST_F(PgExecute, StopDuringARunCancelsItsStatement) {
  for (const char* sql : {"SELECT pg_sleep(60) AS rz_stop_one",
                          "SELECT 1 AS rz_stop_first; SELECT pg_sleep(60) AS rz_stop_two"}) {
    SCOPED_TRACE(sql);
    settled(true);
    auto options = run_options(true, 120000);
    options.stop = std::make_shared<StopRequest>();
    auto handle = spawn(rt_.executor(), pg_execute(engine_, "", sql, options));
    std::string pid;
    ASSERT_TRUE(testing::eventually([&] {
      pid = admin_
                ->scalar(
                    "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                    "'%pg_sleep(60)%' AND pid <> pg_backend_pid()")
                .value_or("");
      return !pid.empty();
    })) << "the run never started";
    const auto start = std::chrono::steady_clock::now();
    options.stop->request();
    auto joined = testing::block_on(rt_.executor(), handle.join());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(joined.has_value());
    const auto& got = *joined;
    ASSERT_FALSE(got.has_value());
    // The server's cancel reads as the statement's time-out.
    EXPECT_EQ(got.error().kind, EngineErrorKind::Timeout) << got.error();
    EXPECT_TRUE(testing::eventually(
        [&] { return !admin_->scalar("SELECT 1 FROM pg_stat_activity WHERE pid = " + pid); }));
    EXPECT_TRUE(testing::eventually([&] { return pool(true)->open_count() == 0; }));
  }
}

// An agent's read whose catalog answers are kept goes out in one exchange
// behind the guard of their fingerprint's mark. Once another transaction
// has ended the guard fails, the server skips the statement, and the read
// is judged and run the usual way on a clean session: each read answers
// what it would have answered alone, and a statement's own error is the
// run's, whichever way it went.
TEST_F(PgExecute, AnAgentsReadBehindAFailedGuardAnswersAsAlone) {
  const std::string items = std::string(kSchema) + ".items";
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t cap;
    const char* error;  // a part of the statement's own error, or empty
  };
  const Case cases[] = {
      {"one statement", "SELECT v FROM " + items + " WHERE id = 1", 0, ""},
      {"two statements", "SELECT 0 AS z; SELECT v FROM " + items + " WHERE id = 1", 0, ""},
      {"past the cap", "SELECT v FROM " + items + ", generate_series(1, 5000) AS n", 2500, ""},
      {"the statement's error", "SELECT v::text::date FROM " + items, 0, "type date"},
  };
  int value = 1;
  for (const Case& c : cases) {
    RunOptions agent = run_options(true, 10000, c.cap);
    agent.caller = Caller::agent;
    // Judged and kept; then behind the guard; then behind a guard that
    // fails, since the update ended a transaction.
    for (int round = 0; round < 3; ++round) {
      if (round == 2) {
        ASSERT_EQ(admin_->exec("UPDATE " + items + " SET v = v + 1"), "");
        ++value;
      }
      auto got = run(c.text, agent);
      if (*c.error) {
        ASSERT_FALSE(got) << c.what << " " << round;
        EXPECT_NE(got.error().message.find(c.error), std::string::npos)
            << c.what << " " << round << ": " << got.error();
        continue;
      }
      ASSERT_TRUE(got) << c.what << " " << round << ": " << got.error();
      ASSERT_FALSE(got->empty()) << c.what;
      const QueryResult& last = got->back();
      ASSERT_FALSE(last.rows.empty()) << c.what << " " << round;
      EXPECT_EQ(last.rows[0][0], Json(value)) << c.what << " " << round;
      EXPECT_EQ(last.truncated, c.cap != 0) << c.what << " " << round;
      if (c.cap) {
        EXPECT_EQ(last.rows.size(), c.cap) << c.what << " " << round;
      }
    }
  }
  // No session was left in the read's transaction or holding its rows.
  settled(true);
  EXPECT_EQ(item_value(), std::to_string(value));
}

}  // namespace
}  // namespace rz
