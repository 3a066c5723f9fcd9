// Differential check of the read verdicts against real servers: every
// statement the classification tables mark "read" runs inside a read-only
// transaction on PostgreSQL and on MariaDB, and neither server may refuse it
// as a write. Other errors (a missing object, a statement not allowed inside
// a transaction) say nothing about writing and are accepted. The servers
// come from $RZ_PEERS_DIR/peers.env (scripts/peers); without it the tests
// are skipped (and fail under CI).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engines/sql/classify.h"
#include "engines/sql/split.h"
#include "engines/sql/tests/verdict_table.h"
#include "engines/tests/peers.h"

namespace rz::sql {
namespace {

// Each fixture object lives in its own schema/database so that other
// tests' tables are neither seen nor touched.
constexpr const char* kScratch = "rz_classify_servers";

// Read entries that a server is known to refuse as writes, keyed by server
// and statement text. Each must still be refused: once the table or the
// server changes, the entry has to go.
const std::set<std::pair<std::string, std::string>> kKnownFailures = {
    // MariaDB checks the read-only state before it explains, so the plan
    // of a DELETE cannot be shown in a read-only transaction.
    {"mysql", "EXPLAIN DELETE FROM t"},
};

void check_refusal(const std::string& server, const std::string& text, bool refused,
                   const std::string& where, const std::string& message) {
  if (kKnownFailures.contains({server, text})) {
    EXPECT_TRUE(refused) << where << " is listed as a known failure but ran; remove the entry";
  } else {
    EXPECT_FALSE(refused) << where << " was refused as a write: " << message;
  }
}

// The entries of a table that the classifier is expected to call reads.
std::vector<Entry> read_entries(const std::string& name) {
  std::vector<Entry> out;
  for (auto& e : load_table(name)) {
    if (!e.write) out.push_back(std::move(e));
  }
  return out;
}

// ---- PostgreSQL ----

struct PgConnClose {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnClose>;
using PgResult = std::unique_ptr<PGresult, PgResultClear>;

PgConn pg_connect(const std::map<std::string, std::string>& p) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
  const std::string timeout = "10";
  const char* values[] = {p.at("RZ_PG_HOST").c_str(),
                          p.at("RZ_PG_PORT").c_str(),
                          p.at("RZ_PG_USER").c_str(),
                          p.at("RZ_PG_PASSWORD").c_str(),
                          p.at("RZ_PG_DATABASE").c_str(),
                          timeout.c_str(),
                          nullptr};
  PgConn c(PQconnectdbParams(keys, values, 0));
  // Notices ("no transaction in progress" and the like) are expected here.
  if (c)
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

// Runs one command and drains whatever it returns (including COPY data);
// the SQLSTATE of the first error, empty on success.
std::string pg_run(PGconn* c, const std::string& sql, std::string* message = nullptr) {
  std::string state;
  if (!PQsendQuery(c, sql.c_str())) return "client: " + std::string(PQerrorMessage(c));
  while (PGresult* raw = PQgetResult(c)) {
    PgResult r(raw);
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COPY_OUT) {
      char* buf = nullptr;
      while (PQgetCopyData(c, &buf, 0) > 0) PQfreemem(buf);
    } else if (st == PGRES_COPY_IN) {
      PQputCopyEnd(c, "not sending data");
    } else if ((st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR) && state.empty()) {
      const char* s = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      state = s ? s : "?????";
      if (message) *message = PQresultErrorMessage(r.get());
    }
  }
  return state;
}

TEST(SqlClassifyServerTest, PostgresReadsRunInReadOnlyTransaction) {
  RZ_REQUIRE_PEERS(peers);
  const std::string schema = kScratch;
  {
    PgConn setup = pg_connect(*peers);
    ASSERT_EQ(PQstatus(setup.get()), CONNECTION_OK) << PQerrorMessage(setup.get());
    ASSERT_EQ(pg_run(setup.get(),
                     "DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema +
                         "; CREATE TABLE " + schema + ".t (a int, b text, c int); CREATE TABLE " +
                         schema + ".u (a int, b text); INSERT INTO " + schema +
                         ".t VALUES (1, 'x', 2); INSERT INTO " + schema + ".u VALUES (1, 'x')"),
              "");
  }
  for (const Entry& s : read_entries("classify_postgres.txt")) {
    const std::string where = "classify_postgres.txt:" + std::to_string(s.line) + ": " + s.text;
    EXPECT_FALSE(classify_statement(Dialect::Postgres, s.text).write) << where;
    // A fresh session each time: session settings, cursors and transaction
    // state of one statement must not leak into the next.
    PgConn c = pg_connect(*peers);
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    ASSERT_EQ(pg_run(c.get(), "SET statement_timeout = '5s'"), "");
    ASSERT_EQ(pg_run(c.get(), "SET search_path = " + schema), "");
    ASSERT_EQ(pg_run(c.get(), "BEGIN READ ONLY"), "");
    std::string message;
    const std::string state = pg_run(c.get(), s.text, &message);
    pg_run(c.get(), "ROLLBACK");
    // 25006: read_only_sql_transaction
    check_refusal("postgres", s.text, state == "25006", where, message);
  }
  PgConn cleanup = pg_connect(*peers);
  pg_run(cleanup.get(), "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
}

// ---- MariaDB ----

struct MyClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MyConn = std::unique_ptr<MYSQL, MyClose>;

// Connects; on failure the message is in *error and the result is null.
// `multi`: the session takes several statements in one text, as a client
// running a script may ask for, the worst case for a judged text.
MyConn my_connect(const std::map<std::string, std::string>& p, const char* db, std::string* error,
                  bool multi = false) {
  MyConn m(mysql_init(nullptr));
  if (!m) {
    *error = "mysql_init failed";
    return nullptr;
  }
  const unsigned int timeout = 10;
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
  if (!mysql_real_connect(m.get(), p.at("RZ_MYSQL_HOST").c_str(), p.at("RZ_MYSQL_USER").c_str(),
                          p.at("RZ_MYSQL_PASSWORD").c_str(), db,
                          static_cast<unsigned>(std::stoul(p.at("RZ_MYSQL_PORT"))), nullptr,
                          CLIENT_MULTI_RESULTS | (multi ? CLIENT_MULTI_STATEMENTS : 0))) {
    *error = mysql_error(m.get());
    return nullptr;
  }
  return m;
}

// Runs one statement and drains its results; the error number, 0 on success.
unsigned my_run(MYSQL* m, const std::string& sql, std::string* message = nullptr) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    if (message) *message = mysql_error(m);
    return mysql_errno(m);
  }
  for (;;) {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    const int next = mysql_next_result(m);
    if (next > 0) {
      if (message) *message = mysql_error(m);
      return mysql_errno(m);
    }
    if (next < 0) return 0;
  }
}

TEST(SqlClassifyServerTest, MariaDbReadsRunInReadOnlyTransaction) {
  RZ_REQUIRE_PEERS(peers);
  const std::string db = kScratch;
  std::string error;
  {
    MyConn setup = my_connect(*peers, nullptr, &error);
    ASSERT_TRUE(setup) << error;
    for (const std::string& sql :
         {"DROP DATABASE IF EXISTS " + db, "CREATE DATABASE " + db,
          "CREATE TABLE " + db + ".t (a int, b text, c int)",
          "CREATE TABLE " + db + ".u (a int, b text)", "CREATE SEQUENCE " + db + ".s",
          "INSERT INTO " + db + ".t VALUES (1, 'x', 2)",
          "INSERT INTO " + db + ".u VALUES (1, 'x')"}) {
      ASSERT_EQ(my_run(setup.get(), sql, &error), 0u) << sql << ": " << error;
    }
  }
  for (const Entry& s : read_entries("classify_mysql.txt")) {
    const std::string where = "classify_mysql.txt:" + std::to_string(s.line) + ": " + s.text;
    EXPECT_FALSE(classify_statement(Dialect::MySql, s.text).write) << where;
    MyConn c = my_connect(*peers, db.c_str(), &error);
    ASSERT_TRUE(c) << error;
    for (const char* sql : {"SET SESSION max_statement_time = 5",
                            "SET SESSION TRANSACTION READ ONLY", "START TRANSACTION READ ONLY"}) {
      ASSERT_EQ(my_run(c.get(), sql, &error), 0u) << sql << ": " << error;
    }
    std::string message;
    const unsigned code = my_run(c.get(), s.text, &message);
    my_run(c.get(), "ROLLBACK");
    // 1792: ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION
    check_refusal("mysql", s.text, code == 1792, where, message);
  }
  if (MyConn cleanup = my_connect(*peers, nullptr, &error)) {
    my_run(cleanup.get(), "DROP DATABASE IF EXISTS " + db);
  }
}

// Scripts in the shape of MariaDB's own tests (tests/data/mariadb/), run
// in order as we cut them: the server parses every statement alone, as
// the engine sends them (a cut in the wrong place is a syntax error), and
// each one called a read also runs first on a read-only session. The
// read-only session, and the statement texts that still hold several
// statements (cut with another delimiter), take several statements in
// one text, as a client running a script may ask for.
TEST(SqlClassifyServerTest, MariaDbScriptsCutAndJudged) {
  RZ_REQUIRE_PEERS(peers);
  // Apart from the read table's database: the tests may run side by side.
  const std::string db = "rz_classify_scripts";
  std::vector<std::filesystem::path> scripts;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(RZ_ENGINES_TEST_DATA) + "/mariadb"))
    scripts.push_back(e.path());
  std::sort(scripts.begin(), scripts.end());
  ASSERT_FALSE(scripts.empty());
  std::string error;
  for (const auto& path : scripts) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Classification script = classify_sql_script(Dialect::MySql, text);
    ASSERT_FALSE(script.statements.empty()) << path;
    {
      MyConn setup = my_connect(*peers, nullptr, &error);
      ASSERT_TRUE(setup) << error;
      ASSERT_EQ(my_run(setup.get(), "DROP DATABASE IF EXISTS " + db, &error), 0u) << error;
      ASSERT_EQ(my_run(setup.get(), "CREATE DATABASE " + db, &error), 0u) << error;
    }
    MyConn one = my_connect(*peers, db.c_str(), &error);
    ASSERT_TRUE(one) << error;
    MyConn several = my_connect(*peers, db.c_str(), &error, true);
    ASSERT_TRUE(several) << error;
    for (std::size_t i = 0; i < script.statements.size(); ++i) {
      const ClassifiedStatement& st = script.statements[i];
      const std::string where =
          path.filename().string() + " statement " + std::to_string(i) + ": " + st.text;
      if (!st.write) {
        MyConn ro = my_connect(*peers, db.c_str(), &error, true);
        ASSERT_TRUE(ro) << error;
        for (const char* sql : {"SET SESSION max_statement_time = 5",
                                "SET SESSION TRANSACTION READ ONLY", "START TRANSACTION READ ONLY"})
          ASSERT_EQ(my_run(ro.get(), sql, &error), 0u) << sql << ": " << error;
        std::string message;
        const unsigned code = my_run(ro.get(), st.text, &message);
        my_run(ro.get(), "ROLLBACK");
        check_refusal("mysql", st.text, code == 1792, where, message);
      }
      std::string message;
      MYSQL* rw =
          split_statement_spans(Dialect::MySql, st.text).size() > 1 ? several.get() : one.get();
      // 1064: ER_PARSE_ERROR
      EXPECT_NE(my_run(rw, st.text, &message), 1064u) << where << ": " << message;
    }
  }
  if (MyConn cleanup = my_connect(*peers, nullptr, &error)) {
    my_run(cleanup.get(), "DROP DATABASE IF EXISTS " + db);
  }
}

}  // namespace
}  // namespace rz::sql
