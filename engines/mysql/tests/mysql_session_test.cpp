// MySQL sessions: the set-up statements, the internal fetch, the read-only
// pool, and the cancel of an abandoned session, against the test MariaDB.
#include "engines/mysql/mysql_session.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engines/mysql/tests/mysql_peer.h"
#include "tests/support/eventually.h"

namespace rz {
namespace {

using testing::run_task;
using Clock = std::chrono::steady_clock;

TEST(MySqlTimeLimitStatement, PerFlavourAndClamped) {
  struct Case {
    MySqlFlavor flavor;
    std::uint64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {MySqlFlavor::MySql, 0, "SET SESSION max_execution_time = 0"},
      {MySqlFlavor::MySql, 1500, "SET SESSION max_execution_time = 1500"},
      {MySqlFlavor::MySql, 5000000000ULL, "SET SESSION max_execution_time = 4294967295"},
      {MySqlFlavor::MariaDb, 0, "SET SESSION max_statement_time = 0.000"},
      {MySqlFlavor::MariaDb, 1500, "SET SESSION max_statement_time = 1.500"},
      {MySqlFlavor::MariaDb, 30007, "SET SESSION max_statement_time = 30.007"},
      {MySqlFlavor::MariaDb, 5000000000000ULL, "SET SESSION max_statement_time = 31536000.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql_time_limit_statement(c.flavor, c.ms), c.text);
}

TEST(ShowDatabasesRow, FirstMemberWhateverItsName) {
  EXPECT_EQ(show_databases_row(Json::parse(R"({"Database": "shop", "x": "no"})")), "shop");
  EXPECT_EQ(show_databases_row(Json::parse(R"({"whatever": "shop"})")), "shop");
  EXPECT_EQ(show_databases_row(Json::object()), std::nullopt);
  EXPECT_EQ(show_databases_row(Json::parse(R"({"Database": null})")), std::nullopt);
  EXPECT_EQ(show_databases_row(Json::array()), std::nullopt);
}

// The cells of the first row a statement gives on a session's connection,
// as texts (none for NULL).
std::vector<std::optional<std::string>> first_row(MySqlConn& conn, std::string sql) {
  std::vector<std::optional<std::string>> out;
  auto sent = run_task(conn.query(std::move(sql), MySqlConn::kNoDeadline));
  EXPECT_TRUE(sent) << sent.error().fmt();
  if (!sent) return out;
  for (;;) {
    auto row = run_task(conn.fetch_row(MySqlConn::kNoDeadline));
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    if (!out.empty()) continue;
    for (const RawValue& v : conn.row())
      out.push_back(v.is_null() ? std::nullopt : std::optional<std::string>(v.bytes()));
  }
  return out;
}

class MySqlSessionServer : public ::testing::Test {
  testing::PeerLock lock_{"mysql-session"};  // shares its database with sibling tests

 protected:
  static constexpr const char* kDb = "rz_my_session";

  void SetUp() override {
    RZ_LOAD_PEERS(peers_);
    engine_ = connect(kDb);
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(engine_->mariadb());
  }
  void TearDown() override {
    if (!engine_) return;
    testing::must_run(engine_, "DROP DATABASE IF EXISTS `rz_my``tick`");
    testing::must_run(engine_, "DROP DATABASE IF EXISTS rz_my_session");
  }

  // An engine whose default database exists (created on a database-less
  // engine first).
  std::shared_ptr<MySqlEngine> connect(std::optional<std::string> database) {
    auto bare = testing::connect_mysql(testing::mysql_spec(*peers_));
    EXPECT_TRUE(bare) << bare.error().fmt();
    if (!bare) return nullptr;
    if (!database) return *bare;
    testing::must_run(*bare, "CREATE DATABASE IF NOT EXISTS " + *database);
    testing::must_run(*bare, "CREATE OR REPLACE TABLE " + *database + ".t (id INT)");
    auto engine = testing::connect_mysql(testing::mysql_spec(*peers_, "RZ_MYSQL_PORT", database));
    EXPECT_TRUE(engine) << engine.error().fmt();
    return engine ? *engine : nullptr;
  }

  std::optional<testing::Peers> peers_;
  std::shared_ptr<MySqlEngine> engine_;
};

TEST_F(MySqlSessionServer, SetUpAppliesLimitModeAndDatabase) {
  testing::must_run(engine_, "CREATE DATABASE IF NOT EXISTS `rz_my``tick`");
  struct Case {
    std::uint64_t timeout_ms;
    bool read_only;
    const char* database;
    double limit_seconds;
    const char* read_only_flag;
    const char* current;
  };
  const Case cases[] = {
      {0, false, "", 0.0, "0", kDb},
      {1500, true, "rz_my`tick", 1.5, "1", "rz_my`tick"},
      {5000000000ULL, false, "", 5000000.0, "0", kDb},
      {5000000000000ULL, true, "", 31536000.0, "1", kDb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    auto session = run_task(mysql_session(engine_, c.database, c.timeout_ms, c.read_only));
    ASSERT_TRUE(session) << session.error().fmt();
    EXPECT_EQ(session->pool(), c.read_only ? engine_->read_only_pool : engine_->pool);
    EXPECT_TRUE(session->has_cancel_target());
    auto row =
        first_row(session->connection(), "SELECT @@max_statement_time, @@tx_read_only, DATABASE()");
    ASSERT_EQ(row.size(), 3u);
    EXPECT_DOUBLE_EQ(std::stod(row[0].value_or("-1")), c.limit_seconds);
    EXPECT_EQ(row[1], c.read_only_flag);
    EXPECT_EQ(row[2], c.current);
    session->mark_finished();
  }
}

TEST_F(MySqlSessionServer, WithoutAnyDatabaseNoUseIsSent) {
  auto bare = connect(std::nullopt);
  ASSERT_TRUE(bare);
  auto session = run_task(mysql_session(bare, "", 1000, false));
  ASSERT_TRUE(session) << session.error().fmt();
  auto row = first_row(session->connection(), "SELECT DATABASE()");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], std::nullopt);
  session->mark_finished();
}

TEST_F(MySqlSessionServer, FailedSetUpClosesTheConnection) {
  ASSERT_EQ(engine_->pool->idle_count(), 1u);
  const auto open_before = engine_->pool->open_count();
  auto session = run_task(mysql_session(engine_, "rz_no_such_database", 1000, false));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, EngineErrorKind::Query);
  EXPECT_NE(session.error().message.find("(1049)"), std::string::npos) << session.error().message;
  EXPECT_EQ(engine_->pool->open_count(), open_before - 1);
  EXPECT_EQ(engine_->pool->idle_count(), 0u);
}

TEST_F(MySqlSessionServer, ReadOnlyPoolConnectionsAreRefusedWritesByTheServer) {
  auto session = run_task(mysql_session(engine_, "", 1000, true));
  ASSERT_TRUE(session) << session.error().fmt();
  auto r = run_task(session->connection().exec("INSERT INTO t VALUES (1)"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << r.error().fmt();
  session->mark_finished();
  EXPECT_EQ(testing::scalar(engine_, "SELECT COUNT(*) FROM t"), "0");
}

TEST_F(MySqlSessionServer, FetchKeysRowsByLowerCasedNames) {
  auto rows = run_task(mysql_fetch(
      engine_,
      "SELECT 1 AS A, 'x' AS `TABLE_NAME`, 2 AS a, 3 AS `ÄÖ` UNION ALL SELECT 4, 'y', 5, 6",
      std::nullopt));
  ASSERT_TRUE(rows) << rows.error().fmt();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(to_text((*rows)[0]), R"({"a":2,"table_name":"x","äö":3})");
  EXPECT_EQ(to_text((*rows)[1]), R"({"a":5,"table_name":"y","äö":6})");

  // No database and the empty text both mean the connection's default.
  for (std::optional<std::string> db :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto here = run_task(mysql_fetch(engine_, "SELECT DATABASE() AS d", db));
    ASSERT_TRUE(here);
    EXPECT_EQ(to_text(*here), R"([{"d":"rz_my_session"}])");
  }
  auto there = run_task(mysql_fetch(engine_, "SELECT DATABASE() AS d", "mysql"));
  ASSERT_TRUE(there);
  EXPECT_EQ(to_text(*there), R"([{"d":"mysql"}])");
}

TEST_F(MySqlSessionServer, FetchFailureGivesTheServerError) {
  auto rows = run_task(mysql_fetch(engine_, "SELECT nope FROM t", std::nullopt));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, EngineErrorKind::Query);
  EXPECT_NE(rows.error().message.find("(1054)"), std::string::npos) << rows.error().message;
  // The failed session's connection was not handed back.
  EXPECT_EQ(engine_->read_only_pool->idle_count(), 0u);
  auto again = run_task(mysql_fetch(engine_, "SELECT 1 AS one", std::nullopt));
  ASSERT_TRUE(again);
  EXPECT_EQ(engine_->read_only_pool->idle_count(), 1u);
}

// A column name no other run uses, so that a statement can be told apart
// in the server's process list from those of earlier runs.
std::string unique_alias() {
  std::random_device rd;
  return "rz_" + std::to_string(rd()) + std::to_string(rd());
}

// Rows of the server's process list running exactly `info`.
std::size_t running(const std::shared_ptr<MySqlEngine>& engine, const std::string& info) {
  auto rows = run_task(mysql_fetch(
      engine, "SELECT ID AS id FROM information_schema.PROCESSLIST WHERE INFO = '" + info + "'",
      std::nullopt));
  EXPECT_TRUE(rows) << rows.error().fmt();
  return rows ? rows->size() : 0;
}

// Each look asks the server, so it looks every 50 ms.
constexpr auto kLook = std::chrono::milliseconds(50);

TEST_F(MySqlSessionServer, AbandonedRunIsKilledAndItsConnectionLeavesThePool) {
  const std::string sleep = "SELECT SLEEP(30)";
  RunOptions options;
  options.timeout_ms = 60000;
  auto handle =
      spawn(testing::test_runtime().executor(), mysql_execute(engine_, "", sleep, options));
  ASSERT_TRUE(testing::eventually([&] { return running(engine_, sleep) == 1; },
                                  std::chrono::seconds(5), kLook));
  const auto open_while_running = engine_->read_only_pool->open_count();
  // The server counts KILL statements; closing the connection alone would
  // also end a SLEEP on MariaDB, so the count is what shows the request.
  const auto kills = [&] {
    return std::stoull(
        testing::scalar(engine_,
                        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                        "WHERE VARIABLE_NAME = 'COM_KILL'")
            .value_or("0"));
  };
  const auto kills_before = kills();

  const auto abandoned = Clock::now();
  handle.abort();
  EXPECT_TRUE(testing::eventually([&] { return running(engine_, sleep) == 0; },
                                  std::chrono::seconds(5), kLook))
      << "the statement still runs after its run was abandoned";
  EXPECT_LT(Clock::now() - abandoned, std::chrono::seconds(10));
  EXPECT_TRUE(
      testing::eventually([&] { return kills() > kills_before; }, std::chrono::seconds(5), kLook))
      << "no KILL QUERY was sent";
  // The abandoned connection was taken out; only the fetches' own (idle)
  // connection is left.
  EXPECT_EQ(engine_->read_only_pool->open_count(), open_while_running - 1);
  auto outcome = run_task(handle.join());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().cancelled());
}

// Rows that stream in faster than they are read never leave the reader
// waiting on the socket; a stop must still end the run and its statement.
TEST_F(MySqlSessionServer, AbandonedWhileRowsStreamInIsKilledToo) {
  // MariaDB's sequence tables stream as many rows as they are asked for;
  // reading ten million of them takes seconds.
  const std::string stream = "SELECT seq AS " + unique_alias() + " FROM seq_1_to_1000000000";
  RunOptions options;
  options.timeout_ms = 60000;
  options.max_rows = 10000000;
  auto handle =
      spawn(testing::test_runtime().executor(), mysql_execute(engine_, "", stream, options));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well into the stream

  handle.abort();
  auto outcome = run_task(handle.join());
  ASSERT_FALSE(outcome) << "the run read on to its end";
  EXPECT_TRUE(outcome.error().cancelled());
  EXPECT_TRUE(testing::eventually([&] { return running(engine_, stream) == 0; },
                                  std::chrono::seconds(3), kLook))
      << "the statement still runs after its run was abandoned";
}

// A run that stops at the row cap leaves the rest of a huge result unread;
// the server must not be left writing it into a connection nobody reads.
TEST_F(MySqlSessionServer, RowCapOverAHugeResultEndsTheStatement) {
  const std::string huge = "SELECT seq AS " + unique_alias() + " FROM seq_1_to_1000000000";
  RunOptions options;
  options.max_rows = 3;
  auto r = run_task(mysql_execute(engine_, "", huge, options));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->front().rows.size(), 3u);
  EXPECT_TRUE(r->front().truncated);
  EXPECT_TRUE(testing::eventually([&] { return running(engine_, huge) == 0; },
                                  std::chrono::seconds(3), kLook))
      << "the server still sends the rows after the run";
}

}  // namespace
}  // namespace rz
