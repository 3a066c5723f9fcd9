// What a PostgreSQL run leaves on the real test server once it has
// answered: a backend that goes on after the cancel of a passed deadline is
// ended from another connection (and a refusal to end it is logged without
// the connect secrets), a dblink connection that a run opened never
// outlives the run, and a database without dblink keeps its connections
// pooled.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "engines/postgres/pg_execute.h"
#include "engines/postgres/tests/pg_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using testing::PgAdmin;

std::string unique_tag() {
  std::random_device rd;
  return "rz_after_" + std::to_string(rd()) + "_" + std::to_string(rd());
}

// An advisory lock key of this test run.
std::string unique_key() {
  std::random_device rd;
  return std::to_string(rd() % 2000000000u + 1u);
}

RunOptions run_options(bool read_only, Caller caller, std::uint64_t timeout_ms = 10000) {
  RunOptions o;
  o.read_only = read_only;
  o.caller = caller;
  o.timeout_ms = timeout_ms;
  return o;
}

// Goes on through every cancel, as a function that catches query_canceled
// does, while it holds an advisory lock that others wait for.
std::string spin_sql(const std::string& schema) {
  return "CREATE FUNCTION " + schema +
         ".spin(k bigint) RETURNS int LANGUAGE plpgsql AS $$ BEGIN "
         "PERFORM pg_advisory_xact_lock(k); "
         "LOOP BEGIN PERFORM pg_sleep(0.2); EXCEPTION WHEN query_canceled THEN NULL; END; END "
         "LOOP; END $$";
}

// A test works in a schema of its own, in the peers' database or in a
// database of its own: extensions and function privileges are the
// database's, and a dblink extension where sibling tests run would change
// how their connections end. (A database costs more: dropping one waits for
// a checkpoint.)
class PgAfterRun : public ::testing::Test {
  // A read runs through the row-cap cursor, whose FETCH the sibling tests
  // look for on the server.
  testing::PeerLock lock_{"pg-exec"};

 protected:
  void SetUp() override {
    RZ_LOAD_PEERS(peers_);
    admin_.emplace(*peers_);
    ASSERT_TRUE(admin_->ok());
    schema_ = unique_tag();
  }

  void TearDown() override {
    engine_.reset();
    // A backend that a failed check left spinning.
    for (const auto& key : keys_) {
      if (here_)
        here_->exec(
            "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND "
            "objid = " +
            key);
    }
    if (here_ && database_.empty()) here_->exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    here_.reset();
    if (!admin_) return;
    if (!database_.empty()) admin_->exec("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    for (const auto& role : roles_) admin_->exec("DROP ROLE IF EXISTS " + role);
  }

  // Makes the test's schema, with a table t, in the peers' database or in a
  // new database.
  void make_schema(bool own_database) {
    if (own_database) {
      database_ = unique_tag();
      ASSERT_EQ(admin_->exec("CREATE DATABASE " + database_), "");
    }
    here_.emplace(*peers_, database_);
    ASSERT_TRUE(here_->ok());
    ASSERT_EQ(here_->exec("CREATE SCHEMA " + schema_ + "; CREATE TABLE " + schema_ + ".t (a int)"),
              "");
  }

  void connect(ConnectSpec spec) {
    auto connected =
        testing::block_on(rt_.executor(), pg_connect(std::move(spec), rt_.blocking_executor()));
    ASSERT_TRUE(connected) << connected.error();
    engine_ = testing::pg_state(*connected);
  }
  void connect() { connect(testing::pg_spec(*peers_)); }

  EngineResult<std::vector<QueryResult>> run(std::string text, RunOptions options) {
    return testing::block_on(rt_.executor(),
                             pg_execute(engine_, database_, std::move(text), options));
  }
  std::shared_ptr<PgPool> pool(bool read_only) {
    return pg_connect_pool(*engine_, database_, read_only);
  }
  // A run's session is reset (or closed) after its answer; this waits for
  // that.
  void settled(bool read_only) {
    EXPECT_TRUE(testing::eventually([&] { return pool(read_only)->returning_count() == 0; }));
  }

  // The backend that holds advisory lock `key` in this database.
  std::string lock_holder(const std::string& key) const {
    return here_
        ->scalar("SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND objid = " + key +
                 " AND granted")
        .value_or("");
  }
  bool backend_exists(const std::string& pid) const {
    return admin_->scalar("SELECT 1 FROM pg_stat_activity WHERE pid = " + pid).has_value();
  }

  // Starts `SELECT spin(key)` with a short time limit and answers the
  // backend running it, once it holds the lock.
  JoinHandle<EngineResult<std::vector<QueryResult>>> start_spin(const std::string& key,
                                                                bool read_only, std::string* pid) {
    keys_.push_back(key);
    auto handle = spawn(rt_.executor(),
                        pg_execute(engine_, database_, "SELECT " + schema_ + ".spin(" + key + ")",
                                   run_options(read_only, Caller::person, 300)));
    EXPECT_TRUE(testing::eventually([&] {
      *pid = lock_holder(key);
      return !pid->empty();
    })) << "the function never took its lock";
    return handle;
  }
  EngineResult<std::vector<QueryResult>> join(
      const JoinHandle<EngineResult<std::vector<QueryResult>>>& handle) {
    auto joined = testing::block_on(rt_.executor(), handle.join());
    if (!joined) return engine_fail(EngineError::query("the run's task " + joined.error().text));
    return std::move(*joined);
  }

  // The conninfo of a dblink connection to this database, which shows in
  // pg_stat_activity as `app`.
  std::string link_to_here(const std::string& app) const {
    return "host=" + peers_->at("RZ_PG_HOST") + " port=" + peers_->at("RZ_PG_PORT") +
           " user=" + peers_->at("RZ_PG_USER") + " password=" + peers_->at("RZ_PG_PASSWORD") +
           " dbname=" + database_ + " application_name=" + app;
  }
  // Whether another client gets the strongest lock on t within 2 s: no
  // one holds any lock on it.
  bool table_free() const {
    const bool got = here_->exec("SET lock_timeout = '2s'; BEGIN; LOCK TABLE " + schema_ +
                                 ".t IN ACCESS EXCLUSIVE MODE") == "";
    here_->exec("ROLLBACK");
    here_->exec("RESET lock_timeout");
    return got;
  }
  bool app_connected(const std::string& app) const {
    return admin_->scalar("SELECT 1 FROM pg_stat_activity WHERE application_name = '" + app + "'")
        .has_value();
  }
  // The backend a run ran on and the session settings it found, as text.
  std::string run_session(bool read_only, Caller caller) {
    auto got =
        run("SELECT pg_backend_pid() AS pid, current_setting('statement_timeout') AS t, "
            "current_setting('standard_conforming_strings') AS s, "
            "current_setting('default_transaction_read_only') AS ro",
            run_options(read_only, caller));
    EXPECT_TRUE(got) << (got ? EngineError{} : got.error());
    if (!got || got->empty() || got->front().rows.empty()) return "";
    return Json(got->front().rows.front()).dump();
  }

  Runtime rt_{2, 2};
  std::optional<testing::Peers> peers_;
  std::optional<PgAdmin> admin_;
  std::optional<PgAdmin> here_;  // the test's own connection to the test's database
  std::string schema_;
  std::string database_;  // empty: the peers' own
  std::vector<std::string> roles_;
  std::vector<std::string> keys_;  // the advisory locks spin() took
  std::shared_ptr<PgEngine> engine_;
};

TEST_F(PgAfterRun, BackendThatCatchesItsCancelIsEndedAfterTheTimeout) {
  make_schema(false);
  connect();
  ASSERT_EQ(here_->exec(spin_sql(schema_)), "");
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "a person's read" : "a person's write");
    const std::string key = unique_key();
    std::string pid;
    auto handle = start_spin(key, read_only, &pid);
    ASSERT_FALSE(pid.empty());
    auto got = join(handle);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, EngineErrorKind::Timeout) << got.error();
    // The answer came as the deadline passed, not once the backend was
    // ended: that comes a moment after its cancel.
    EXPECT_TRUE(backend_exists(pid)) << "the answer waited for the backend's end";

    // Another client waiting for the function's lock gets it.
    EXPECT_EQ(here_->exec("SET lock_timeout = '5s'; SELECT pg_advisory_lock(" + key +
                          "); SELECT pg_advisory_unlock(" + key + ")"),
              "");
    here_->exec("RESET lock_timeout");
    EXPECT_TRUE(testing::eventually([&] { return !backend_exists(pid); }))
        << "backend " << pid << " still running";
    EXPECT_TRUE(testing::eventually([&] { return pool(read_only)->open_count() == 0; }));
  }
}

TEST_F(PgAfterRun, RefusedEndIsLoggedWithoutSecrets) {
  make_schema(true);
  const std::string role = unique_tag();
  const std::string password = unique_tag();
  roles_.push_back(role);
  ASSERT_EQ(admin_->exec("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'"), "");
  ASSERT_EQ(here_->exec(spin_sql(schema_) + "; GRANT USAGE ON SCHEMA " + schema_ + " TO " + role),
            "");
  // In this database only a superuser may call pg_terminate_backend.
  ASSERT_EQ(here_->exec("REVOKE EXECUTE ON FUNCTION pg_catalog.pg_terminate_backend(integer, "
                        "bigint) FROM PUBLIC"),
            "");
  ConnectSpec spec = testing::pg_spec(*peers_);
  spec.user = role;
  spec.password = password;
  connect(spec);

  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  spdlog::default_logger()->sinks().push_back(log);
  const std::string key = unique_key();
  std::string pid;
  auto handle = start_spin(key, false, &pid);
  auto got = join(handle);
  std::vector<std::string> about;
  const bool logged = testing::eventually([&] {
    about.clear();
    for (auto& line : log->last_formatted())
      if (line.find("backend " + pid + " ") != std::string::npos) about.push_back(line);
    return !about.empty();
  });
  spdlog::default_logger()->sinks().pop_back();

  ASSERT_FALSE(pid.empty());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, EngineErrorKind::Timeout) << got.error();
  ASSERT_TRUE(logged) << "nothing logged about backend " << pid;
  for (const auto& line : about) {
    EXPECT_NE(line.find("[warning]"), std::string::npos) << line;
    EXPECT_NE(line.find("permission denied"), std::string::npos) << line;
    EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
  // Still running: the test ends it itself.
  EXPECT_TRUE(backend_exists(pid));
  admin_->exec("SELECT pg_terminate_backend(" + pid + ")");
}

// Whether a run's connection goes back to the pool is decided as the run
// ends. Without dblink every run's connection does. Once the database has
// dblink, a link that a run opened never outlives the run: its connection
// closes, whether the extension was there before or the run made it, and
// whoever ran it (an agent's read that the catalog judged may still reach a
// policy or a function that opens one).
TEST_F(PgAfterRun, DblinkLinkNeverOutlivesTheRun) {
  make_schema(true);
  connect();
  struct Case {
    bool read_only;
    Caller caller;
  };
  const Case everyone[] = {{true, Caller::person}, {false, Caller::person}, {true, Caller::agent}};
  for (const auto& c : everyone) {
    SCOPED_TRACE(std::string(c.caller == Caller::agent ? "an agent's" : "a person's") +
                 (c.read_only ? " read" : " write") + " without dblink");
    // The reset gave the same connection the settings of a new session.
    const std::string first = run_session(c.read_only, c.caller);
    EXPECT_EQ(run_session(c.read_only, c.caller), first) << "the connection was not reused";
    settled(c.read_only);
    EXPECT_EQ(pool(c.read_only)->open_count(), 1u);
    EXPECT_EQ(pool(c.read_only)->idle_count(), 1u);
  }

  // The run makes the extension itself, on the connection the pool kept,
  // and opens a link that takes t's strongest lock in a transaction left
  // open on the far side.
  const std::string made_app = unique_tag();
  auto made = run("CREATE EXTENSION dblink; SELECT dblink_connect('rz_link', '" +
                      link_to_here(made_app) + "'); SELECT dblink_exec('rz_link', 'BEGIN; LOCK " +
                      schema_ + ".t IN ACCESS EXCLUSIVE MODE')",
                  run_options(false, Caller::person));
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(table_free()) << "the link's lock outlived the run";
  EXPECT_TRUE(testing::eventually([&] { return !app_connected(made_app); }, 2000ms));
  settled(false);
  EXPECT_EQ(pool(false)->open_count(), 0u);

  // Says it only reads, and does the same.
  ASSERT_EQ(here_->exec("CREATE FUNCTION " + schema_ +
                        ".grab(conninfo text) RETURNS int LANGUAGE plpgsql STABLE AS $$ BEGIN "
                        "PERFORM dblink_connect('rz_link', conninfo); "
                        "PERFORM dblink_exec('rz_link', 'BEGIN; LOCK " +
                        schema_ + ".t IN ACCESS EXCLUSIVE MODE'); RETURN 1; END $$"),
            "");
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "a person's read" : "a person's write");
    const std::string app = unique_tag();
    auto got = run("SELECT " + schema_ + ".grab('" + link_to_here(app) + "')",
                   run_options(read_only, Caller::person));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(table_free()) << "the link's lock outlived the run";
    EXPECT_TRUE(testing::eventually([&] { return !app_connected(app); }, 2000ms))
        << "the link's backend outlived the run";
    settled(read_only);
    EXPECT_EQ(pool(read_only)->open_count(), 0u);
  }

  // Beside dblink, every read's connection closes after it, an agent's
  // judged one too.
  for (const Caller caller : {Caller::agent, Caller::person}) {
    const std::string first = run_session(true, caller);
    settled(true);
    EXPECT_EQ(pool(true)->open_count(), 0u);
    EXPECT_NE(run_session(true, caller), first);
  }
}

}  // namespace
}  // namespace rz
