// PostgreSQL sessions and the internal fetch against the real test server:
// the settings a session starts with, the pools it comes from, the row
// objects of a fetch, what a failing fetch does to its connection, and the
// connection's own guarantees (one statement per extended-protocol message,
// descriptions without execution, rows handed over as they come).
#include "engines/postgres/pg_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/postgres/tests/pg_test_support.h"

namespace rz {
namespace {

TEST(PgSessionSettings, OneTextWithTheClampedLimit) {
  EXPECT_EQ(pg_session_settings(0, false),
            "SET statement_timeout = 0; SET standard_conforming_strings = on");
  EXPECT_EQ(pg_session_settings(5000000000, true),
            "SET statement_timeout = 2147483647; SET standard_conforming_strings = on; "
            "SET default_transaction_read_only = on");
}

TEST(PgDatabaseRow, ReadsDatname) {
  EXPECT_EQ(pg_database_row(Json::parse(R"({"datname":"shop"})")), "shop");
  EXPECT_EQ(pg_database_row(Json::parse(R"({"name":"shop"})")), std::nullopt);
  EXPECT_EQ(pg_database_row(Json::parse(R"({"datname":null})")), std::nullopt);
}

class PgSessionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_LOAD_PEERS(peers_);
    auto connected = testing::block_on(
        rt_.executor(), pg_connect(testing::pg_spec(*peers_), rt_.blocking_executor()));
    ASSERT_TRUE(connected) << connected.error();
    engine_ = testing::pg_state(*connected);
  }

  template <typename T>
  T wait(Task<T> task) {
    return testing::block_on(rt_.executor(), std::move(task));
  }
  std::string show(PgSession& s, const std::string& name) {
    auto rows = wait(pg_fetch_rows(s.conn(), "SHOW " + name));
    EXPECT_TRUE(rows) << rows.error();
    return rows && !rows->empty() ? (*rows)[0][name].get<std::string>() : "";
  }

  Runtime rt_{2, 2};
  std::optional<testing::Peers> peers_;
  std::shared_ptr<PgEngine> engine_;
};

TEST_F(PgSessionServer, SettingsOfANewSession) {
  struct Case {
    std::uint64_t timeout_ms;
    bool read_only;
    const char* timeout;
    const char* read_only_default;
  };
  const Case cases[] = {
      {0, true, "0", "on"},
      {1500, false, "1500ms", "off"},
      {5000000000, false, "2147483647ms", "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    auto s = wait(pg_session(engine_, "", c.timeout_ms, c.read_only));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(show(*s, "statement_timeout"), c.timeout);
    EXPECT_EQ(show(*s, "default_transaction_read_only"), c.read_only_default);
    EXPECT_EQ(show(*s, "standard_conforming_strings"), "on");
    EXPECT_EQ(show(*s, "application_name"), "Rozuzover");
    EXPECT_EQ(s->backend_pid, s->conn().server_pid());
    // The empty database is the connection's own, for the session's pool
    // and for the read-write pool it keeps while it works.
    EXPECT_EQ(s->session.pool(), pg_connect_pool(*engine_, engine_->database, c.read_only));
    EXPECT_EQ(s->cancel_pool, pg_connect_pool(*engine_, std::nullopt, false));
  }
}

TEST_F(PgSessionServer, FetchGivesRowObjects) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT 1 AS a, 'x'::text AS b, 3 AS a", R"([{"a":3,"b":"x"}])"},
      {"SELECT 1 AS a WHERE false", "[]"},
      {"SELECT n, n % 2 = 0 AS even, NULL::int AS nothing FROM generate_series(1, 2) n",
       R"([{"n":1,"even":false,"nothing":null},{"n":2,"even":true,"nothing":null}])"},
      // A fetch runs read-only with a 30 s limit on the server.
      {"SELECT current_setting('statement_timeout') AS t, "
       "current_setting('default_transaction_read_only') AS ro",
       R"([{"t":"30s","ro":"on"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = wait(pg_fetch(engine_, "", c.sql));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(Json(*rows).dump(), Json::parse(c.rows).dump());
  }
  // Each fetch returned its connection: one was enough for all of them.
  auto pool = pg_connect_pool(*engine_, std::nullopt, true);
  EXPECT_EQ(pool->open_count(), 1u);
  EXPECT_EQ(pool->idle_count(), 1u);
}

TEST_F(PgSessionServer, FailingFetchClosesItsConnection) {
  auto pool = pg_connect_pool(*engine_, std::nullopt, true);
  ASSERT_TRUE(wait(pg_fetch(engine_, "", "SELECT 1")));
  ASSERT_EQ(pool->open_count(), 1u);

  struct Case {
    const char* sql;
    EngineErrorKind kind;
  };
  const Case cases[] = {
      {"SELECT * FROM rz_no_such_table", EngineErrorKind::Query},
      // The fetch is read-only on the server, whatever the text says.
      {"CREATE TABLE rz_fetch_must_not_create (a int)", EngineErrorKind::ReadOnly},
      // One statement per message.
      {"SELECT 1; SELECT 2", EngineErrorKind::Query},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = wait(pg_fetch(engine_, "", c.sql));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, c.kind) << rows.error();
    EXPECT_TRUE(testing::eventually([&] { return pool->open_count() == 0; }));
    ASSERT_TRUE(wait(pg_fetch(engine_, "", "SELECT 1")));  // the pool opens another
  }
}

TEST_F(PgSessionServer, DescribeRunsNothing) {
  auto s = wait(pg_session(engine_, "", 0, false));
  ASSERT_TRUE(s) << s.error();
  auto columns = wait(s->conn().describe("SELECT 1::int8 AS n, 'x'::varchar AS t, pg_sleep(30)"));
  ASSERT_TRUE(columns) << columns.error();
  EXPECT_EQ(*columns, (std::vector<Column>{Column::make("n", "INT8"), Column::make("t", "VARCHAR"),
                                           Column::make("pg_sleep", "VOID")}));
  EXPECT_TRUE(s->conn().reusable());
}

// Counts how a reply's rows reach it; stops taking rows after `stop_after`.
class RowCounter : public PgResultSink {
 public:
  RowCounter(bool one_by_one, int stop_after) : one_by_one_(one_by_one), stop_after_(stop_after) {}
  bool rows_as_they_come() const override { return one_by_one_; }
  bool on_row(const PGresult*) override { return ++single < stop_after_; }
  void on_rows(const PGresult* result) override {
    whole += PQntuples(const_cast<PGresult*>(result));
  }
  void on_complete(const PGresult* result) override {
    ++completed;
    tag = PQcmdTuples(const_cast<PGresult*>(result));
  }
  int single = 0, whole = 0, completed = 0;
  std::string tag;

 private:
  bool one_by_one_;
  int stop_after_;
};

// A reply read whole reaches a sink that asks for it row by row as the rows
// come, and one that stops taking them stops nothing: the reply is read to
// its end, so what follows it in the pipeline (or the next statement)
// reaches its own sink, and the connection stays fit.
TEST_F(PgSessionServer, WholeRepliesReachARowSinkRowByRow) {
  struct Case {
    bool one_by_one;
    int stop_after;
    int single, whole;
  } cases[] = {{true, 1000000, 5000, 0}, {true, 3, 3, 0}, {false, 3, 0, 5000}};
  const std::string query = "SELECT g, repeat('x', 100) FROM generate_series(1, 5000) AS g";
  auto s = wait(pg_session(engine_, "", 0, false));
  ASSERT_TRUE(s) << s.error();
  PgConn& conn = s->conn();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.one_by_one) + " " + std::to_string(c.stop_after));
    RowCounter rows(c.one_by_one, c.stop_after), after(c.one_by_one, 1000000);
    ASSERT_TRUE(conn.pipeline_query(query));
    ASSERT_TRUE(conn.pipeline_query("SELECT 42 UNION ALL SELECT 43"));
    ASSERT_TRUE(conn.pipeline_sync());
    ASSERT_TRUE(wait(conn.pipeline_flush()));
    PgResultSink* sinks[] = {&rows, &after};
    auto read = wait(conn.pipeline_read(sinks));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(rows.single, c.single);
    EXPECT_EQ(rows.whole, c.whole);
    EXPECT_EQ(rows.completed, 1);
    EXPECT_EQ(rows.tag, "5000");
    EXPECT_EQ(after.single + after.whole, 2);
    EXPECT_TRUE(conn.reusable());

    RowCounter streamed(c.one_by_one, c.stop_after);
    auto end = wait(conn.stream(query, streamed, false));
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(*end, PgStreamEnd::Done);
    EXPECT_EQ(streamed.single, c.single);
    EXPECT_EQ(streamed.whole, c.whole);
    EXPECT_EQ(streamed.tag, "5000");
    EXPECT_TRUE(conn.reusable());
    auto next = wait(pg_fetch_rows(conn, "SELECT 7 AS n"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, std::vector<Json>{Json::parse(R"({"n":7})")});
  }
}

}  // namespace
}  // namespace rz
