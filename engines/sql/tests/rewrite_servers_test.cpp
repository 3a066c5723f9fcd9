// The rewritten texts on real servers: every count query and every limited
// read that the rewrite tables give runs in a read-only transaction on
// PostgreSQL and on MariaDB, over scratch tables a, t, u, v, x, t1 and t2. A
// text may fail only because it names an object the scratch database
// lacks (a schema-qualified name, say); a syntax error, a refusal as a
// write or any other error means the printing went wrong. The servers come
// from $RZ_PEERS_DIR/peers.env (scripts/peers); without it the tests are
// skipped (and fail under CI).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engines/sql/rewrite.h"
#include "engines/sql/tests/rewrite_table.h"
#include "engines/tests/peers.h"

namespace rz::sql {
namespace {

constexpr const char* kScratch = "rz_rewrite_servers";
constexpr const char* kTables[] = {"a", "t", "u", "v", "x", "t1", "t2"};
constexpr const char* kColumns = "(id int, a int, b int, c int, v int, s text)";

// The texts of a table to try: the count queries and the limited reads.
std::vector<std::pair<std::string, std::string>> texts_of(Dialect d, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const RewriteEntry& e : load_rewrite_table(name)) {
    if (e.kind == "limit") {
      if (auto limited = limit_read_query(d, e.statement, 1000))
        out.emplace_back(e.where, std::move(*limited));
      continue;
    }
    const WriteEstimatePlan plan = count_query_for_write(d, e.statement);
    if (const auto* c = std::get_if<CountQuery>(&plan)) out.emplace_back(e.where, c->sql);
  }
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// ---- PostgreSQL ----

struct PgClose {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgClose>;

// The SQLSTATE of a failed command, empty on success; the message in *message.
std::string pg_exec(PGconn* c, const std::string& sql, std::string* message = nullptr) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql.c_str()), &PQclear);
  const ExecStatusType st = PQresultStatus(r.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return "";
  if (message) *message = PQresultErrorMessage(r.get());
  const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
  return state ? state : "?????";
}

TEST(RewriteServerTest, PostgresRunsEveryRewrittenText) {
  RZ_REQUIRE_PEERS(peers);
  const auto& p = *peers;
  const std::string conninfo = "host=" + p.at("RZ_PG_HOST") + " port=" + p.at("RZ_PG_PORT") +
                               " user=" + p.at("RZ_PG_USER") +
                               " password=" + p.at("RZ_PG_PASSWORD") +
                               " dbname=" + p.at("RZ_PG_DATABASE") + " connect_timeout=10";
  PgConn c(PQconnectdb(conninfo.c_str()));
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  std::string setup = std::string("DROP SCHEMA IF EXISTS ") + kScratch +
                      " CASCADE; CREATE SCHEMA " + kScratch + "; SET search_path = " + kScratch +
                      "; SET statement_timeout = '5s'";
  for (const char* t : kTables) setup += std::string("; CREATE TABLE ") + t + " " + kColumns;
  ASSERT_EQ(pg_exec(c.get(), setup), "");
  // undefined_table, undefined_column, invalid_schema_name
  const std::set<std::string> missing = {"42P01", "42703", "3F000"};
  for (const auto& [where, sql] : texts_of(Dialect::Postgres, "rewrite_postgres.txt")) {
    ASSERT_EQ(pg_exec(c.get(), "BEGIN READ ONLY"), "");
    std::string message;
    const std::string state = pg_exec(c.get(), sql, &message);
    pg_exec(c.get(), "ROLLBACK");
    EXPECT_TRUE(state.empty() || missing.contains(state)) << where << ": " << sql << "\n"
                                                          << state << " " << message;
  }
  pg_exec(c.get(), std::string("DROP SCHEMA IF EXISTS ") + kScratch + " CASCADE");
}

// ---- MariaDB ----

struct MyClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MyConn = std::unique_ptr<MYSQL, MyClose>;

// The error number of a failed statement, 0 on success; the message in *message.
unsigned my_exec(MYSQL* m, const std::string& sql, std::string* message = nullptr) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    if (message) *message = mysql_error(m);
    return mysql_errno(m);
  }
  if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  return mysql_errno(m);
}

TEST(RewriteServerTest, MariaDbRunsEveryRewrittenText) {
  RZ_REQUIRE_PEERS(peers);
  const auto& p = *peers;
  MyConn m(mysql_init(nullptr));
  ASSERT_TRUE(m);
  const unsigned int timeout = 10;
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
  ASSERT_TRUE(mysql_real_connect(m.get(), p.at("RZ_MYSQL_HOST").c_str(),
                                 p.at("RZ_MYSQL_USER").c_str(), p.at("RZ_MYSQL_PASSWORD").c_str(),
                                 nullptr, static_cast<unsigned>(std::stoul(p.at("RZ_MYSQL_PORT"))),
                                 nullptr, 0))
      << mysql_error(m.get());
  const std::string db = kScratch;
  std::vector<std::string> setup = {"DROP DATABASE IF EXISTS " + db, "CREATE DATABASE " + db,
                                    "USE " + db, "SET SESSION max_statement_time = 5"};
  for (const char* t : kTables) setup.push_back(std::string("CREATE TABLE ") + t + " " + kColumns);
  for (const auto& sql : setup) {
    std::string error;
    ASSERT_EQ(my_exec(m.get(), sql, &error), 0u) << sql << ": " << error;
  }
  // ER_BAD_DB_ERROR, ER_BAD_FIELD_ERROR, ER_NO_SUCH_TABLE
  const std::set<unsigned> missing = {1049, 1054, 1146};
  for (const auto& [where, sql] : texts_of(Dialect::MySql, "rewrite_mysql.txt")) {
    ASSERT_EQ(my_exec(m.get(), "START TRANSACTION READ ONLY"), 0u);
    std::string message;
    const unsigned code = my_exec(m.get(), sql, &message);
    my_exec(m.get(), "ROLLBACK");
    EXPECT_TRUE(code == 0 || missing.contains(code)) << where << ": " << sql << "\n"
                                                     << code << " " << message;
  }
  my_exec(m.get(), "DROP DATABASE IF EXISTS " + db);
}

}  // namespace
}  // namespace rz::sql
