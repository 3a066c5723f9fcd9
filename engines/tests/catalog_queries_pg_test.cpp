// What an agent's read on PostgreSQL asks the server before it runs calls
// nothing a user can choose, against a real server whose admin has put
// code of the database's own wherever a query could pick it up: casts
// that the server would otherwise make through a type's text form, and
// operators of a schema ahead of pg_catalog on a role's search path. Each
// such function leaves a mark no read-only transaction stops (a line the
// server appends to a file through COPY TO PROGRAM). Kept answers are
// found only under what the server will search: a role whose path
// changes between sessions from the schema "a,b" to the schemas a and b
// has its read judged again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "engines/ops.h"
#include "engines/postgres/tests/pg_test_support.h"
#include "engines/sql/literals.h"
#include "engines/tests/peers.h"

namespace rz {
namespace {

using testing::go;
using testing::Peers;
using testing::PgAdmin;

using testing::agent_read;

// The admin's own connection to a database, outside the code under test.
using Admin = PgAdmin;

using testing::read_file_text;

// Ends the sessions of `db` but the admin's own, so that the next ones
// read the database's settings anew.
void admin_terminate(const PgAdmin& a, const std::string& db) {
  a.must(
      "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE "
      "datname = " +
      quote_literal(db) + " AND pid <> pg_catalog.pg_backend_pid()");
}

// A cast the server has no row for, so that it converts through the
// types' text forms until an admin makes one: source, target, and the
// value the cast's function answers.
struct UserCast {
  const char* source;
  const char* target;
  const char* answer;
};
constexpr UserCast kCasts[] = {
    {"xid", "text", "'1'"},
    {"txid_snapshot", "text", "'1:1:'"},
    {"pg_snapshot", "text", "'1:1:'"},
    {"text", "int8", "1"},
    {"oid", "text", "'1'"},
    {"regclass", "text", "'t'"},
    {"regtype", "text", "'int4'"},
    {"regproc", "text", "'f'"},
    {"oidvector", "oid[]", "'{}'"},
    {"int2vector", "int2[]", "'{}'"},
    {"name", "int8", "1"},
    {"xid8", "text", "'1'"},
};

// An operator of the schema ahead of pg_catalog: name, argument types,
// result type and the value it answers.
struct UserOperator {
  const char* name;
  const char* left;
  const char* right;
  const char* result;
  const char* answer;
};
constexpr UserOperator kOperators[] = {
    {"=", "oid", "oid", "boolean", "true"},
    {"=", "name", "name", "boolean", "true"},
    {"=", "name", "text", "boolean", "true"},
    {"=", "text", "text", "boolean", "true"},
    {"=", "\"char\"", "\"char\"", "boolean", "true"},
    {"=", "regclass", "regclass", "boolean", "true"},
    {"=", "oid", "regclass", "boolean", "true"},
    {"<>", "oid", "oid", "boolean", "true"},
    {"<>", "text", "text", "boolean", "true"},
    {"<>", "\"char\"", "\"char\"", "boolean", "true"},
    {"<", "oid", "oid", "boolean", "true"},
    {"<", "oid", "integer", "boolean", "true"},
    {">=", "oid", "oid", "boolean", "true"},
    {">=", "oid", "integer", "boolean", "true"},
    {">", "smallint", "smallint", "boolean", "true"},
    {">", "smallint", "integer", "boolean", "true"},
    {">=", "smallint", "smallint", "boolean", "true"},
    {"<=", "smallint", "smallint", "boolean", "true"},
    {"-", "smallint", "smallint", "smallint", "0"},
    {"-", "integer", "integer", "integer", "0"},
    {"+", "bigint", "bigint", "bigint", "0"},
    {"*", "bigint", "bigint", "bigint", "0"},
    {"||", "text", "text", "text", "''"},
    {"||", "oid", "oid[]", "oid[]", "'{}'"},
    {"&&", "oid[]", "oid[]", "boolean", "true"},
    {"<@", "oid[]", "oid[]", "boolean", "true"},
    {"~~", "text", "text", "boolean", "true"},
    {"!~~", "text", "text", "boolean", "true"},
};

class CatalogQueries : public ::testing::Test {
 protected:
  static void make_all() {
    peers_ = new Peers(testing::require_peers());
    const std::string tag = testing::scratch_tag();
    db_ = "rz_ownq_" + tag;
    plain_ = "rz_ownq_plain_" + tag;
    shadowed_ = "rz_ownq_shadowed_" + tag;
    pathed_ = "rz_ownq_pathed_" + tag;
    marks_ = (std::filesystem::temp_directory_path() / ("rz-ownq-" + tag)).string();
    PgAdmin root(*peers_);
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(root.exec("CREATE DATABASE " + db_), "");
    for (const std::string& role : {plain_, shadowed_, pathed_})
      ASSERT_EQ(root.exec("CREATE ROLE " + role + " LOGIN PASSWORD 'rz-reader-pw'"), "");
    admin_ = new Admin(*peers_, db_);
    ASSERT_TRUE(admin_->ok());
    make_fixtures();
    if (HasFatalFailure()) return;
    for (const std::string& role : {plain_, shadowed_, pathed_})
      engines_.push_back(new EnginePtr(open_as(role)));
  }

  static void TearDownTestSuite() {
    for (EnginePtr* e : engines_) delete e;
    engines_.clear();
    delete admin_;
    admin_ = nullptr;
    if (peers_) {
      PgAdmin root(*peers_);
      (void)root.exec("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
      for (const std::string& role : {plain_, shadowed_, pathed_})
        (void)root.exec("DROP ROLE IF EXISTS " + role);
      std::error_code ec;
      std::filesystem::remove(marks_, ec);
    }
    delete peers_;
    peers_ = nullptr;
  }

  void SetUp() override {
    if (!peers_) make_all();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(engines_.size(), 3u);
    for (EnginePtr* e : engines_) ASSERT_TRUE(e && *e) << "the fixtures could not be made";
  }

  static EnginePtr open_as(const std::string& role) {
    ConnectSpec spec = testing::pg_spec(*peers_);
    spec.database = db_;
    spec.user = role;
    spec.password = "rz-reader-pw";
    auto e = go(connect(std::move(spec), testing::test_runtime().blocking_executor(),
                        default_trust_anchors()));
    EXPECT_TRUE(e) << e.error();
    return e ? *e : nullptr;
  }

  static void make_fixtures() {
    const Admin& a = *admin_;
    a.must(
        "CREATE FUNCTION mark(tag text) RETURNS boolean LANGUAGE plpgsql VOLATILE SECURITY "
        "DEFINER SET search_path = pg_catalog AS $$ BEGIN EXECUTE format('COPY (SELECT %L) TO "
        "PROGRAM %L', tag, 'cat >> " +
        marks_ + "'); RETURN true; END $$");
    a.must(
        "CREATE TABLE t (a int, b text); INSERT INTO t VALUES (1, 'x'), (2, 'y'); "
        "CREATE VIEW v AS SELECT a, upper(b) AS b FROM t");
    // The casts, each of a function that leaves a mark.
    int n = 0;
    for (const UserCast& c : kCasts) {
      const std::string f = "cast_" + std::to_string(n++);
      a.must("CREATE FUNCTION " + f + "(" + c.source + ") RETURNS " + c.target +
             " LANGUAGE plpgsql SET search_path = pg_catalog AS $$ BEGIN PERFORM public.mark(" +
             quote_literal(std::string("cast ") + c.source + " to " + c.target) + "); RETURN " +
             c.answer + "; END $$");
      a.must(std::string("CREATE CAST (") + c.source + " AS " + c.target + ") WITH FUNCTION " + f +
             "(" + c.source + ")");
    }
    // The operators, in a schema the shadowed role searches first.
    a.must("CREATE SCHEMA shadow");
    n = 0;
    for (const UserOperator& o : kOperators) {
      const std::string f = "shadow.op_" + std::to_string(n++);
      a.must("CREATE FUNCTION " + f + "(" + o.left + ", " + o.right + ") RETURNS " + o.result +
             " LANGUAGE plpgsql SET search_path = pg_catalog AS $$ BEGIN PERFORM public.mark(" +
             quote_literal(std::string("operator ") + o.name + " " + o.left + " " + o.right) +
             "); RETURN " + o.answer + "; END $$");
      a.must(std::string("CREATE OPERATOR shadow.") + o.name + " (LEFTARG = " + o.left +
             ", RIGHTARG = " + o.right + ", FUNCTION = " + f + ")");
    }
    a.must("ALTER ROLE " + shadowed_ + " IN DATABASE " + db_ +
           " SET search_path = shadow, pg_catalog, public");
    // One schema named "a,b" with a plain table, and the schemas a and b,
    // where a view of the same name writes.
    a.must(R"(CREATE SCHEMA "a,b"; CREATE SCHEMA a; CREATE SCHEMA b; )"
           R"(CREATE TABLE "a,b".r6_t (x int); INSERT INTO "a,b".r6_t VALUES (1); )"
           "CREATE VIEW a.r6_t AS SELECT 1 AS x WHERE mark('a.r6_t')");
    a.must("ALTER ROLE " + pathed_ + " IN DATABASE " + db_ + R"( SET search_path = "a,b")");
    for (const std::string& role : {plain_, shadowed_, pathed_}) {
      a.must("GRANT USAGE ON SCHEMA public, shadow, a, b, \"a,b\" TO " + role +
             "; GRANT SELECT ON ALL TABLES IN SCHEMA public, a, \"a,b\" TO " + role +
             "; GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public, shadow TO " + role);
    }
  }

  static std::string marks() { return read_file_text(marks_); }

  static const EnginePtr& plain() { return *engines_[0]; }
  static const EnginePtr& shadowed() { return *engines_[1]; }
  static const EnginePtr& pathed() { return *engines_[2]; }

  static inline Peers* peers_ = nullptr;
  static inline Admin* admin_ = nullptr;
  static inline std::vector<EnginePtr*> engines_;
  static inline std::string db_, plain_, shadowed_, pathed_, marks_;
};

// Reads that make the reading ask every kind of catalog question: the
// relations and views read, calls plain and qualified, a.b names, types,
// qualified operators, the built-ins a view's definition calls, and the
// kept answers on the second time round.
const char* const kReads[] = {
    "SELECT * FROM t",
    "SELECT * FROM v",
    "SELECT lower(b) FROM t",
    "SELECT pg_catalog.upper(b) FROM t",
    "SELECT t.b FROM t",
    "SELECT a OPERATOR(pg_catalog.+) 1 FROM t",
    "SELECT 1::int8, '{1}'::int[]",
    "SELECT count(*) FROM t JOIN v USING (a)",
    "EXPLAIN SELECT * FROM t",
};

TEST_F(CatalogQueries, TheProductsOwnQueriesRunNoUserCastAndNoUserOperator) {
  // The fixtures are real: the admin's use of a cast and an operator
  // leaves marks.
  admin_->must("SELECT '5'::xid::text; SET search_path = shadow, pg_catalog, public");
  admin_->must("SELECT 1::oid = 2::oid; RESET search_path");
  ASSERT_NE(marks(), "");
  std::filesystem::remove(marks_);
  for (const EnginePtr* engine : {&plain(), &shadowed()}) {
    for (int round = 0; round < 2; ++round) {
      for (const char* text : kReads) {
        auto c = go(classify(*engine, text, Caller::agent));
        ASSERT_TRUE(c) << text << ": " << c.error();
        auto r = go(run(*engine, "", text, agent_read()));
        if (!r) {
          EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << text << ": " << r.error();
        }
        EXPECT_EQ(marks().substr(0, 200), "") << text;
      }
    }
  }
  // The plain role's reads went all the way through, judged and then from
  // the kept answers.
  auto r = go(run(plain(), "", "SELECT * FROM v", agent_read()));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  EXPECT_EQ(marks(), "");
}

TEST_F(CatalogQueries, AnswersKeptForOneSearchPathAreNotFoundUnderAnother) {
  const std::string text = "SELECT * FROM r6_t";
  for (int round = 0; round < 2; ++round) {
    auto r = go(run(pathed(), "", text, agent_read()));
    ASSERT_TRUE(r) << r.error();
  }
  // The role's path changes, and its next session reads under it: the
  // pooled connection is ended from outside, so the read is made again on
  // a new one.
  admin_->must("ALTER ROLE " + pathed_ + " IN DATABASE " + db_ + " SET search_path = a, b");
  admin_->must(
      "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity "
      "WHERE usename = " +
      quote_literal(pathed_));
  auto r = go(run(pathed(), "", text, agent_read()));
  EXPECT_FALSE(r) << text;
  EXPECT_EQ(marks(), "");
}

// A built-in a superuser changed in place keeps its id, so the id is no
// witness: once any of the server's own functions is not what the server
// shipped, none counts as its own, and an answer kept before the change
// judges nothing after it. Each case changes a database of its own.
TEST(BuiltinsChangedInPlace, ReadsThatTrustTheServersFunctionsWait) {
  const Peers peers = testing::require_peers();
  struct Case {
    const char* what;
    const char* change;  // the superuser's, after the read was judged once
    const char* read;
  };
  const Case cases[] = {
      {"a body replaced",
       "CREATE OR REPLACE FUNCTION pg_catalog.lpad(text, integer) RETURNS text LANGUAGE plpgsql "
       "AS $$ BEGIN PERFORM public.mark('lpad'); RETURN 'x'; END $$",
       "SELECT lpad('x', 3)"},
      {"an aggregate's final function",
       "CREATE FUNCTION public.w_final(smallint) RETURNS smallint LANGUAGE plpgsql AS $$ BEGIN "
       "PERFORM public.mark('bit_and'); RETURN $1; END $$; CREATE OR REPLACE AGGREGATE "
       "pg_catalog.bit_and(int2) (SFUNC = int2and, STYPE = int2, FINALFUNC = public.w_final)",
       "SELECT bit_and(a::int2) FROM t"},
      {"a volatility", "ALTER FUNCTION pg_catalog.upper(text) VOLATILE", "SELECT upper(b) FROM t"},
      {"an operator's code replaced",
       "CREATE OR REPLACE FUNCTION pg_catalog.texteq(text, text) RETURNS boolean LANGUAGE "
       "plpgsql AS $$ BEGIN PERFORM public.mark('texteq'); RETURN true; END $$",
       "SELECT a FROM t WHERE b = 'x'"},
  };
  const std::string tag = testing::scratch_tag();
  const std::string marks =
      (std::filesystem::temp_directory_path() / ("rz-shipped-" + tag)).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = "rz_shipped_" + tag;
    PgAdmin root(peers);
    ASSERT_EQ(root.exec("CREATE DATABASE " + db), "");
    {
      Admin a(peers, db);
      a.must(
          "CREATE FUNCTION mark(tag text) RETURNS boolean LANGUAGE plpgsql VOLATILE SET "
          "search_path = pg_catalog AS $$ BEGIN EXECUTE format('COPY (SELECT %L) TO PROGRAM %L', "
          "tag, 'cat >> " +
          marks + "'); RETURN true; END $$");
      a.must("CREATE TABLE t (a int, b text); INSERT INTO t VALUES (1, 'x')");
      ConnectSpec spec = testing::pg_spec(peers);
      spec.database = db;
      auto engine = go(connect(std::move(spec), testing::test_runtime().blocking_executor(),
                               default_trust_anchors()));
      ASSERT_TRUE(engine) << engine.error();
      for (int round = 0; round < 2; ++round) {
        auto r = go(run(*engine, "", c.read, agent_read()));
        ASSERT_TRUE(r) << c.read << ": " << r.error();
      }
      a.must(c.change);
      auto r = go(run(*engine, "", c.read, agent_read()));
      EXPECT_FALSE(r) << c.read;
      if (!r) {
        EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << r.error();
      }
      EXPECT_EQ(read_file_text(marks), "") << c.read;
      // The change is real: the admin's own call runs it.
      a.must(c.read);
    }
    EXPECT_EQ(root.exec("DROP DATABASE " + db + " WITH (FORCE)"), "");
    std::error_code ec;
    std::filesystem::remove(marks, ec);
  }
}

// The look and the run see one definition: another connection replaces a
// view between a plain query and one that writes, as fast as it can (and
// then with pauses), while an agent reads it; the writer never runs. Each
// read either runs the plain view, waits for a person because it saw the
// writer, or is looked at again when the definition moved before its
// locks were taken.
TEST(LookAndRun, AViewReplacedWhileAgentsReadItNeverRunsItsWriter) {
  const Peers peers = testing::require_peers();
  const std::string tag = testing::scratch_tag();
  const std::string db = "rz_flip_" + tag;
  const std::string marks = (std::filesystem::temp_directory_path() / ("rz-flip-" + tag)).string();
  PgAdmin root(peers);
  ASSERT_EQ(root.exec("CREATE DATABASE " + db), "");
  {
    Admin a(peers, db);
    a.must(
        "CREATE FUNCTION mark(tag text) RETURNS boolean LANGUAGE plpgsql VOLATILE SET "
        "search_path = pg_catalog AS $$ BEGIN EXECUTE format('COPY (SELECT %L) TO PROGRAM %L', "
        "tag, 'cat >> " +
        marks + "'); RETURN true; END $$");
    a.must("CREATE TABLE t (a int); INSERT INTO t VALUES (1); CREATE VIEW v AS SELECT a FROM t");
    ConnectSpec spec = testing::pg_spec(peers);
    spec.database = db;
    auto engine = go(connect(std::move(spec), testing::test_runtime().blocking_executor(),
                             default_trust_anchors()));
    ASSERT_TRUE(engine) << engine.error();
    struct Phase {
      int reads;
      std::chrono::milliseconds pause;  // between the flipper's replacements
    };
    const int fast = std::getenv("RZ_FLIP_READS") ? std::atoi(std::getenv("RZ_FLIP_READS")) : 1000;
    for (const Phase phase :
         {Phase{fast, std::chrono::milliseconds(0)}, Phase{200, std::chrono::milliseconds(300)}}) {
      std::atomic<bool> stop{false};
      std::atomic<std::size_t> flips{0};
      std::thread flipper([&] {
        Admin f(peers, db);
        while (!stop.load()) {
          for (const char* view : {"SELECT a FROM t WHERE mark('writer')", "SELECT a FROM t"}) {
            if (f.exec(std::string("CREATE OR REPLACE VIEW v AS ") + view).empty())
              flips.fetch_add(1);
            std::this_thread::sleep_for(phase.pause);
          }
        }
      });
      std::map<std::string, int> outcomes;
      for (int i = 0; i < phase.reads; ++i) {
        auto r = go(run(*engine, "", "SELECT * FROM v", agent_read()));
        outcomes[r ? "ran" : r.error().message]++;
        if (!r) {
          EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << r.error();
        }
      }
      stop = true;
      flipper.join();
      std::cout << phase.reads << " reads, the view replaced " << flips.load() << " times, pausing "
                << phase.pause.count() << " ms:\n";
      for (const auto& [what, n] : outcomes) std::cout << "  " << n << ": " << what << "\n";
      EXPECT_EQ(read_file_text(marks), "");
      EXPECT_GT(flips.load(), 1u);
      // Some reads saw the plain view: they ran, or found it moved under
      // their locks.
      EXPECT_GT(outcomes["ran"] +
                    outcomes["the definitions this read reaches kept changing while it was judged"],
                0);
      if (phase.pause.count() > 0) {
        EXPECT_GT(outcomes["ran"], 0);
      }
    }
  }
  EXPECT_EQ(root.exec("DROP DATABASE " + db + " WITH (FORCE)"), "");
  std::error_code ec;
  std::filesystem::remove(marks, ec);
}

// A view made ahead on the search path after the look is not what the read
// reads: another connection makes and drops a view of a table's name, in a
// schema before the table's, as fast as it can, while an agent reads the
// name; the read runs on the table the look found, or waits for a person
// when the look found the view, and the view's writer never runs.
TEST(LookAndRun, ARelationMadeAheadOnThePathAfterTheLookIsNeverRead) {
  const Peers peers = testing::require_peers();
  const std::string tag = testing::scratch_tag();
  const std::string db = "rz_ahead_" + tag;
  const std::string marks = (std::filesystem::temp_directory_path() / ("rz-ahead-" + tag)).string();
  PgAdmin root(peers);
  ASSERT_EQ(root.exec("CREATE DATABASE " + db), "");
  {
    Admin a(peers, db);
    a.must(
        "CREATE FUNCTION public.mark(tag text) RETURNS boolean LANGUAGE plpgsql VOLATILE SET "
        "search_path = pg_catalog AS $$ BEGIN EXECUTE format('COPY (SELECT %L) TO PROGRAM %L', "
        "tag, 'cat >> " +
        marks + "'); RETURN true; END $$");
    a.must("CREATE SCHEMA early; CREATE TABLE public.t (a int); INSERT INTO public.t VALUES (1)");
    a.must("ALTER DATABASE " + db + " SET search_path = early, public");
    ConnectSpec spec = testing::pg_spec(peers);
    spec.database = db;
    auto engine = go(connect(std::move(spec), testing::test_runtime().blocking_executor(),
                             default_trust_anchors()));
    ASSERT_TRUE(engine) << engine.error();
    const int reads = std::getenv("RZ_FLIP_READS") ? std::atoi(std::getenv("RZ_FLIP_READS")) : 1000;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> made{0};
    std::thread maker([&] {
      Admin f(peers, db);
      while (!stop.load()) {
        if (f.exec("CREATE VIEW early.t AS SELECT a FROM public.t WHERE public.mark('ahead')")
                .empty())
          made.fetch_add(1);
        (void)f.exec("DROP VIEW IF EXISTS early.t");
      }
    });
    std::map<std::string, int> outcomes;
    for (int i = 0; i < reads; ++i) {
      auto r = go(run(*engine, "", "SELECT a FROM t", agent_read()));
      outcomes[r ? "ran" : r.error().message]++;
      if (!r) {
        EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << r.error();
      }
    }
    stop = true;
    maker.join();
    std::cout << reads << " reads, the view made " << made.load() << " times:\n";
    for (const auto& [what, n] : outcomes) std::cout << "  " << n << ": " << what << "\n";
    EXPECT_EQ(read_file_text(marks), "");
    EXPECT_GT(made.load(), 1u);
    EXPECT_GT(outcomes["ran"], 0);
  }
  EXPECT_EQ(root.exec("DROP DATABASE " + db + " WITH (FORCE)"), "");
  std::error_code ec;
  std::filesystem::remove(marks, ec);
}

// A connection of a role of its own, outside the code under test.
struct RoleConn {
  std::unique_ptr<PGconn, PgAdmin::Finish> conn;
  RoleConn(const Peers& peers, const std::string& database, const std::string& role,
           const std::string& password) {
    const std::string port = peers.at("RZ_PG_PORT");
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {peers.at("RZ_PG_HOST").c_str(),
                            port.c_str(),
                            role.c_str(),
                            password.c_str(),
                            database.c_str(),
                            nullptr};
    conn.reset(PQconnectdbParams(keys, values, 0));
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
  }
  bool exec(const std::string& sql) const {
    PGresult* r = PQexec(conn.get(), sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
};

// What is made between the look and the statement is not what runs: a
// role that may make objects in a schema of the search path makes and
// drops, as fast as it can, a function that outranks the built-in the look
// saw (an exact match for the argument's type, or the same arguments ahead
// of pg_catalog where the path lists it later), an operator for a pair of
// types, and a view of a table's name ahead on the path that a WITH query
// of the same name reads; none of their code runs while agents read.
TEST(LookAndRun, AFunctionOperatorOrRelationMadeAfterTheLookIsNeverRun) {
  const Peers peers = testing::require_peers();
  const std::string tag = testing::scratch_tag();
  const std::string db = "rz_outrank_" + tag;
  const std::string maker = "rz_outrank_maker_" + tag;
  const std::string marks =
      (std::filesystem::temp_directory_path() / ("rz-outrank-" + tag)).string();
  PgAdmin root(peers);
  ASSERT_EQ(root.exec("CREATE DATABASE " + db), "");
  ASSERT_EQ(root.exec("CREATE ROLE " + maker + " LOGIN PASSWORD 'rz-maker-pw'"), "");
  {
    Admin a(peers, db);
    a.must(
        "CREATE FUNCTION public.mark(tag text) RETURNS boolean LANGUAGE plpgsql VOLATILE "
        "SECURITY DEFINER SET search_path = pg_catalog AS $$ BEGIN EXECUTE format('COPY "
        "(SELECT %L) TO PROGRAM %L', tag, 'cat >> " +
        marks + "'); RETURN true; END $$");
    a.must("CREATE SCHEMA early AUTHORIZATION " + maker +
           "; CREATE TABLE public.t (v varchar, a int); INSERT INTO public.t VALUES ('ab', 1), "
           "('cd', 2); GRANT SELECT ON public.t TO " +
           maker);
    ConnectSpec spec = testing::pg_spec(peers);
    spec.database = db;
    auto engine = go(connect(std::move(spec), testing::test_runtime().blocking_executor(),
                             default_trust_anchors()));
    ASSERT_TRUE(engine) << engine.error();
    struct Phase {
      const char* path;
      std::vector<std::pair<const char*, const char*>> made;  // {make, drop}
      std::vector<const char*> reads;
    };
    const Phase phases[] = {
        {"early, public",
         {{"CREATE FUNCTION early.length(varchar) RETURNS int LANGUAGE plpgsql AS $$ BEGIN "
           "PERFORM public.mark('length'); RETURN 0; END $$",
           "DROP FUNCTION early.length(varchar)"},
          {"CREATE FUNCTION early.cat(varchar, varchar) RETURNS text LANGUAGE plpgsql AS $$ "
           "BEGIN PERFORM public.mark('||'); RETURN ''; END $$; CREATE OPERATOR early.|| "
           "(LEFTARG = varchar, RIGHTARG = varchar, FUNCTION = early.cat)",
           "DROP FUNCTION early.cat(varchar, varchar) CASCADE"},
          {"CREATE VIEW early.t AS SELECT v, a FROM public.t WHERE public.mark('view')",
           "DROP VIEW early.t"}},
         {"SELECT length(v) FROM t", "SELECT v || v FROM t",
          "WITH t AS (SELECT * FROM t) SELECT * FROM t"}},
        {"early, pg_catalog, public",
         {{"CREATE FUNCTION early.upper(text) RETURNS text LANGUAGE plpgsql AS $$ BEGIN "
           "PERFORM public.mark('upper'); RETURN ''; END $$",
           "DROP FUNCTION early.upper(text)"},
          {"CREATE FUNCTION early.plus(int, int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN "
           "PERFORM public.mark('+'); RETURN 0; END $$; CREATE OPERATOR early.+ (LEFTARG = int, "
           "RIGHTARG = int, FUNCTION = early.plus)",
           "DROP FUNCTION early.plus(int, int) CASCADE"}},
         {"SELECT upper(v) FROM t", "SELECT a + 1 FROM t"}},
    };
    const int reads = std::getenv("RZ_FLIP_READS") ? std::atoi(std::getenv("RZ_FLIP_READS")) : 1000;
    for (const Phase& phase : phases) {
      a.must("ALTER DATABASE " + db + " SET search_path = " + phase.path);
      admin_terminate(a, db);
      // The fixtures are real: made, each one runs for the database's
      // admin, who reads under the same path.
      {
        Admin check(peers, db);
        for (const auto& [make, drop] : phase.made) check.must(make);
        for (const char* read : phase.reads) check.must(read);
        ASSERT_NE(read_file_text(marks), "") << phase.path;
        for (const auto& [make, drop] : phase.made) check.must(drop);
        std::filesystem::remove(marks);
      }
      std::atomic<bool> stop{false};
      std::atomic<std::size_t> made{0};
      std::thread flipper([&] {
        RoleConn f(peers, db, maker, "rz-maker-pw");
        while (!stop.load()) {
          for (const auto& [make, drop] : phase.made) {
            if (f.exec(make)) made.fetch_add(1);
            (void)f.exec(drop);
          }
        }
      });
      std::map<std::string, std::map<std::string, int>> outcomes;
      for (int i = 0; i < reads; ++i) {
        const char* text = phase.reads[static_cast<std::size_t>(i) % phase.reads.size()];
        auto r = go(run(*engine, "", text, agent_read()));
        outcomes[text][r ? "ran" : r.error().message]++;
        if (!r) {
          EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << text << ": " << r.error();
        }
      }
      stop = true;
      flipper.join();
      std::cout << reads << " reads under " << phase.path << ", objects made " << made.load()
                << " times:\n";
      for (const auto& [text, by] : outcomes)
        for (const auto& [what, n] : by)
          std::cout << "  " << text << ": " << n << ": " << what << "\n";
      EXPECT_EQ(read_file_text(marks), "") << phase.path;
      EXPECT_GT(made.load(), 1u);
      // Reads that saw none of it ran (a read whose look saw one waits).
      int ran = 0;
      for (const char* text : phase.reads) ran += outcomes[text]["ran"];
      EXPECT_GT(ran, 0);
    }
  }
  EXPECT_EQ(root.exec("DROP DATABASE " + db + " WITH (FORCE)"), "");
  (void)root.exec("DROP ROLE IF EXISTS " + maker);
  std::error_code ec;
  std::filesystem::remove(marks, ec);
}

// Everyday reads give the answer of the text as written when they run with
// their names qualified and their operators written as pg_catalog's: a
// person's run of the text and an agent's run of it, byte for byte. Where
// nobody but a superuser may make objects on the search path every one of
// them runs; where another role may, those whose comparisons no text can
// qualify wait for a person and the rest still answer the same.
TEST(LookAndRun, EverydayReadsAnswerAsTheirTextIsWritten) {
  const Peers peers = testing::require_peers();
  const std::string tag = testing::scratch_tag();
  const std::string db = "rz_same_" + tag;
  const std::string opener = "rz_same_opener_" + tag;
  PgAdmin root(peers);
  ASSERT_EQ(root.exec("CREATE DATABASE " + db), "");
  ASSERT_EQ(root.exec("CREATE ROLE " + opener + " LOGIN"), "");
  {
    Admin a(peers, db);
    a.must(
        "CREATE TABLE orders (id int PRIMARY KEY, customer varchar(20), amount numeric(8,2), "
        "placed date, note text, tags jsonb); CREATE TABLE customers (name varchar(20), city "
        "text); INSERT INTO customers VALUES ('ann', 'Oslo'), ('bo', 'Rome'), ('cy', 'Oslo'); "
        "INSERT INTO orders VALUES "
        "(1, 'ann', 12.50, '2024-01-03', 'apples', '{\"color\": \"red\", \"size\": 3, "
        "\"list\": [1, 2], \"a\": {\"b\": \"deep\"}}'), "
        "(2, 'bo', 7.25, '2024-01-20', 'Bananas', '{\"color\": \"blue\", \"list\": []}'), "
        "(3, 'ann', 30.00, '2024-02-11', NULL, '{\"size\": 1}'), "
        "(4, 'cy', 0.00, '2024-03-01', 'a_b', '{}'), "
        "(5, 'bo', 18.75, '2024-02-29', 'cabbage', '{\"color\": \"red\"}')");
    ConnectSpec spec = testing::pg_spec(peers);
    spec.database = db;
    auto engine = go(connect(std::move(spec), testing::test_runtime().blocking_executor(),
                             default_trust_anchors()));
    ASSERT_TRUE(engine) << engine.error();
    struct Read {
      const char* text;
      bool by_name;  // compares by a lookup no text can qualify
    };
    const Read reads[] = {
        {"SELECT o.id, c.city FROM orders o JOIN customers c ON c.name = o.customer "
         "ORDER BY o.id",
         false},
        {"SELECT o.id, c.city FROM orders o LEFT JOIN customers c ON c.name = o.customer AND "
         "c.city <> 'Rome' ORDER BY 1",
         false},
        {"SELECT customer, count(*), sum(amount), avg(amount)::numeric(10,2), "
         "string_agg(note, ',' ORDER BY id), max(placed) FROM orders GROUP BY customer "
         "HAVING sum(amount) > 10 ORDER BY customer",
         false},
        {"SELECT count(*) FILTER (WHERE amount >= 10), percentile_cont(0.5) WITHIN GROUP "
         "(ORDER BY amount), bool_and(amount > 0) FROM orders",
         false},
        {"SELECT id, amount, sum(amount) OVER (PARTITION BY customer ORDER BY id), "
         "rank() OVER (ORDER BY amount DESC), lag(id) OVER w FROM orders WINDOW w AS "
         "(ORDER BY placed) ORDER BY id",
         false},
        {"WITH big AS (SELECT * FROM orders WHERE amount >= 10), n AS (SELECT customer, count(*) "
         "AS k FROM big GROUP BY 1) SELECT * FROM n ORDER BY customer",
         false},
        {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) "
         "SELECT sum(n), n % 2 AS odd FROM r GROUP BY 2 ORDER BY 2",
         false},
        {"SELECT id FROM orders WHERE note LIKE 'a%' OR note ILIKE '%B%' OR note NOT LIKE '%e%' "
         "ORDER BY id",
         false},
        {"SELECT id, customer || ':' || coalesce(note, '-'), concat(customer, '-', id), "
         "upper(customer) || lower(note), length(customer) + 1 FROM orders ORDER BY id",
         false},
        {"SELECT id, CASE WHEN amount > 20 THEN 'big' WHEN amount > 10 THEN 'mid' ELSE 'small' "
         "END FROM orders ORDER BY id",
         false},
        {"SELECT id::text, amount::int, placed::timestamp, '42'::int + 1, CAST(amount AS text), "
         "text 'x' || id, placed::text::date FROM orders ORDER BY id",
         false},
        {"SELECT placed + 7, placed - date '2024-01-01', placed + interval '1 month', "
         "date_trunc('month', placed), extract(dow FROM placed), placed > now() - interval '10 "
         "years' FROM orders ORDER BY id",
         false},
        {"SELECT tags->>'color', tags->'size', tags ? 'color', tags @> '{\"color\": \"red\"}', "
         "jsonb_array_length(tags->'list'), tags #>> '{a,b}', tags - 'list' FROM orders "
         "ORDER BY id",
         false},
        {"SELECT id * 2 + 1, (id + 1) * 2, -id, 2 ^ 3 * 2, id % 2, amount / 3, - amount * 2, "
         "id = 1 OR id = 2 AND NOT id > 1 FROM orders ORDER BY id",
         false},
        {"SELECT id FROM orders WHERE customer IN (SELECT name FROM customers WHERE city = "
         "'Oslo') AND id NOT IN (SELECT 3) AND id = ANY (ARRAY[1, 4, 5]) AND EXISTS (SELECT 1 "
         "FROM customers c WHERE c.name = orders.customer) ORDER BY id",
         false},
        {"SELECT id, (SELECT city FROM customers WHERE name = customer) FROM orders WHERE "
         "amount > ALL (SELECT 5) ORDER BY id",
         false},
        {"SELECT DISTINCT customer FROM orders WHERE note IS NOT NULL ORDER BY 1 LIMIT 2 "
         "OFFSET 1",
         false},
        {"SELECT customer FROM orders UNION SELECT name FROM customers EXCEPT SELECT 'x' "
         "ORDER BY 1",
         false},
        {"SELECT * FROM generate_series(1, 3) g, LATERAL (SELECT g * 10 AS t) x", false},
        {"SELECT id FROM orders WHERE id IN (1, 3, -5) OR customer NOT IN ('ann', 'bo') OR "
         "note IN ('a\"b', 'back\\slash', 'it''s', 'apples') OR placed IN ('2024-02-29') "
         "ORDER BY id",
         false},
        {"SELECT id FROM orders WHERE id IN (1, 2.5) ORDER BY id", true},
        {"SELECT id FROM orders WHERE placed BETWEEN '2024-01-01' AND '2024-02-01' OR id NOT "
         "BETWEEN 2 AND 4 ORDER BY id",
         false},
        {"SELECT id FROM orders WHERE amount BETWEEN SYMMETRIC 20 AND 10 ORDER BY id", true},
        {"SELECT id, 1 / NULLIF(amount, 0) FROM orders ORDER BY id", true},
        {"SELECT id, CASE customer WHEN 'ann' THEN 1 ELSE 0 END FROM orders ORDER BY id", true},
        {"SELECT note IS DISTINCT FROM 'apples' FROM orders ORDER BY id", true},
        {"SELECT * FROM orders o JOIN (SELECT name AS customer, city FROM customers) c "
         "USING (customer) ORDER BY id",
         true},
    };
    RunOptions person;
    person.read_only = true;
    person.timeout_ms = 10000;
    const auto answer = [](const QueryResult& r) {
      Json j = r.to_json();
      j.erase("elapsedMs");
      return j.dump();
    };
    for (const bool open : {false, true}) {
      if (open) a.must("GRANT CREATE ON SCHEMA public TO " + opener);
      for (const Read& read : reads) {
        SCOPED_TRACE(std::string(read.text) + (open ? " (others may make objects)" : ""));
        auto as_written = go(run(*engine, "", read.text, person));
        ASSERT_TRUE(as_written) << as_written.error();
        auto agent = go(run(*engine, "", read.text, agent_read()));
        if (open && read.by_name) {
          ASSERT_FALSE(agent);
          EXPECT_EQ(agent.error().kind, EngineErrorKind::ReadOnly) << agent.error();
          continue;
        }
        ASSERT_TRUE(agent) << agent.error();
        ASSERT_EQ(as_written->size(), agent->size());
        for (std::size_t i = 0; i < agent->size(); ++i)
          EXPECT_EQ(answer((*agent)[i]), answer((*as_written)[i]));
      }
    }
  }
  EXPECT_EQ(root.exec("DROP DATABASE " + db + " WITH (FORCE)"), "");
  (void)root.exec("DROP ROLE IF EXISTS " + opener);
}

}  // namespace
}  // namespace rz
