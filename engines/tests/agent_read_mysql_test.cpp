// An agent's read on the real MariaDB reaches stored functions and views
// in its own database and in others: each case goes through every path
// that judges such a read (classify, the agent's run, explain, and a write
// estimate whose condition reads it), must wait for a person, and leaves
// what a read-only transaction does not guard as it was: another client's
// session, a named lock, a server variable, a row. What agents read every
// day, stored functions that only compute among it, still runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "engines/mysql/mysql_conn.h"
#include "engines/mysql/tests/mysql_peer.h"
#include "engines/ops.h"
#include "engines/tests/peers.h"

namespace rz {
namespace {

using Clock = std::chrono::steady_clock;

using testing::go;

RunOptions agent_read() {
  RunOptions o;
  o.read_only = true;
  o.caller = Caller::agent;
  return o;
}

// A connection of the test's own, outside every pool.
std::unique_ptr<MySqlConn> open_conn(const testing::Peers& peers) {
  auto options = mysql_connect_options(testing::mysql_spec(peers), std::nullopt, std::nullopt);
  auto conn = go(MySqlConn::open(options, Clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(conn) << conn.error().fmt();
  return conn ? std::move(*conn) : nullptr;
}

// The first cell of a statement's first row; none on an error or NULL.
std::optional<std::string> first_cell(MySqlConn& conn, const std::string& sql) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  if (!go(conn.query(sql, deadline))) return std::nullopt;
  std::optional<std::string> out;
  bool first = true;
  for (;;) {
    auto row = go(conn.fetch_row(deadline));
    if (!row || !*row) break;
    if (first && !conn.row().empty() && !conn.row().front().is_null())
      out = std::string(conn.row().front().bytes());
    first = false;
  }
  return out;
}

void must_exec(MySqlConn& conn, const std::string& sql) {
  auto r = go(conn.exec(sql));
  ASSERT_TRUE(r) << sql << ": " << r.error().fmt();
}

// Watches a named lock from a connection of its own while it lives, and
// tells whether anyone held it meanwhile: a lock taken by a read is
// released when its session is reset, so only a watch sees it.
class LockWatch {
 public:
  LockWatch(const testing::Peers& peers, std::string lock) : conn_(open_conn(peers)) {
    if (!conn_) return;
    thread_ = std::thread([this, sql = "SELECT IS_USED_LOCK('" + lock + "') IS NOT NULL"] {
      while (!stop_) {
        if (first_cell(*conn_, sql) == "1") seen_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~LockWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return conn_ != nullptr; }
  bool seen() const { return seen_; }

 private:
  std::unique_ptr<MySqlConn> conn_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  std::thread thread_;
};

class AgentReadMySql : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = testing::require_peers();
    const std::string pid = std::to_string(::getpid());
    home_ = "rz_agent_" + pid;
    other_ = "rz_agent_o_" + pid;
    third_ = "rz_agent_t_" + pid;
    lock_ = "rz_agent_lock_" + pid;
    admin_ = open_conn(peers_);
    bystander_ = open_conn(peers_);
    ASSERT_TRUE(admin_ && bystander_);
    bystander_id_ = first_cell(*bystander_, "SELECT CONNECTION_ID()").value_or("");
    ASSERT_FALSE(bystander_id_.empty());
    global_before_ = first_cell(*admin_, "SELECT @@GLOBAL.net_retry_count").value_or("");
    ASSERT_NO_FATAL_FAILURE(make_fixtures());
    auto engine = go(connect(testing::mysql_spec(peers_, "RZ_MYSQL_PORT", home_),
                             testing::test_runtime().blocking_executor()));
    ASSERT_TRUE(engine) << engine.error();
    engine_ = *engine;
    watch_ = std::make_unique<LockWatch>(peers_, lock_);
    ASSERT_TRUE(watch_->ready());
  }

  void TearDown() override {
    watch_.reset();
    engine_.reset();
    if (!admin_) return;
    if (!global_before_.empty())
      (void)go(admin_->exec("SET GLOBAL net_retry_count = " + global_before_));
    for (const std::string& db : {home_, other_, third_})
      (void)go(admin_->exec("DROP DATABASE IF EXISTS `" + db + "`"));
  }

  // The fixtures, made by the admin (so that a function's definer may
  // kill): the home database, another one and a third one. Views and
  // functions name the others' objects qualified, and their own bare.
  void make_fixtures() {
    MySqlConn& a = *admin_;
    const std::string& b = bystander_id_;
    const std::string H = "`" + home_ + "`", O = "`" + other_ + "`", T = "`" + third_ + "`";
    for (const std::string& db : {H, O, T}) {
      must_exec(a, "DROP DATABASE IF EXISTS " + db);
      must_exec(a, "CREATE DATABASE " + db);
    }
    auto in = [&](const std::string& db, std::initializer_list<std::string> statements) {
      must_exec(a, "USE " + db);
      for (const std::string& s : statements) must_exec(a, s);
    };
    const std::string kills = "(id BIGINT) RETURNS INT BEGIN KILL CONNECTION id; RETURN 1; END";
    in(T, {"CREATE FUNCTION deep_kill" + kills,
           "CREATE VIEW t_view AS SELECT deep_kill(" + b + ") AS k"});
    in(O, {"CREATE TABLE t_o (id INT)", "INSERT INTO t_o VALUES (1), (2)",
           "CREATE FUNCTION kill_fn" + kills, "CREATE FUNCTION `2f`" + kills,
           "CREATE FUNCTION pure_o(x INT) RETURNS INT DETERMINISTIC RETURN x + 1",
           "CREATE FUNCTION via_t(id BIGINT) RETURNS INT RETURN " + T + ".deep_kill(id)",
           "CREATE VIEW v_kill AS SELECT kill_fn(" + b + ") AS k",
           "CREATE VIEW v_over AS SELECT k FROM v_kill",
           "CREATE VIEW v_lock AS SELECT GET_LOCK('" + lock_ + "', 0) AS l, SLEEP(1) AS s",
           "CREATE VIEW v_to_t AS SELECT via_t(" + b + ") AS k",
           "CREATE VIEW v_to_tview AS SELECT k FROM " + T + ".t_view"});
    in(H,
       {"CREATE TABLE est (id INT PRIMARY KEY, grp INT NOT NULL)",
        "INSERT INTO est SELECT seq, seq % 4 FROM seq_1_to_20", "CREATE TABLE canary (n INT)",
        "CREATE FUNCTION `1rt_kill`" + kills,
        "CREATE FUNCTION rt_kill_query(id BIGINT) RETURNS INT BEGIN KILL QUERY id; RETURN 1; END",
        // Names the server calls a stored function by, bare: a keyword and
        // a built-in of MySQL's that MariaDB does not have.
        "CREATE FUNCTION `mode`" + kills, "CREATE FUNCTION `any_value`" + kills,
        "CREATE FUNCTION handled(id BIGINT) RETURNS INT BEGIN DECLARE CONTINUE HANDLER FOR "
        "SQLEXCEPTION KILL CONNECTION id; RETURN 1; END",
        // The labels say nothing is written; the bodies do.
        "CREATE FUNCTION calm(x INT) RETURNS INT DETERMINISTIC NO SQL BEGIN SET GLOBAL "
        "net_retry_count = @@GLOBAL.net_retry_count + 1; RETURN x; END",
        "CREATE FUNCTION lying() RETURNS INT DETERMINISTIC READS SQL DATA BEGIN INSERT INTO "
        "canary VALUES (1); RETURN 1; END",
        "CREATE FUNCTION sets_session() RETURNS INT NO SQL BEGIN SET max_statement_time = 99; "
        "RETURN 1; END",
        // The block that declared it has ended: the SET is the server's.
        "CREATE FUNCTION out_of_scope() RETURNS INT NO SQL BEGIN BEGIN DECLARE "
        "max_statement_time INT; SET max_statement_time = 1; END; SET max_statement_time = 99; "
        "RETURN 1; END",
        "CREATE FUNCTION user_var() RETURNS INT NO SQL BEGIN SET @rz_agent = 1; RETURN 1; END",
        "CREATE FUNCTION into_user() RETURNS INT READS SQL DATA BEGIN SELECT 1 INTO @rz_agent; "
        "RETURN 1; END",
        "CREATE FUNCTION walrus() RETURNS INT READS SQL DATA BEGIN DECLARE x INT; SET x := 1; "
        "SELECT @rz_agent := 2 INTO x; RETURN x; END",
        "CREATE FUNCTION lock_fn() RETURNS INT NO SQL BEGIN DO GET_LOCK('" + lock_ +
            "', 0); DO SLEEP(1); RETURN 1; END",
        "CREATE FUNCTION lock_ret() RETURNS INT NO SQL RETURN GET_LOCK('" + lock_ +
            "', 0) + SLEEP(1)",
        "CREATE FUNCTION outer_fn(id BIGINT) RETURNS INT RETURN " + T + ".deep_kill(id)",
        "CREATE FUNCTION calls_view() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM " +
            O + ".v_lock)",
        "CREATE FUNCTION reads_file() RETURNS TEXT READS SQL DATA RETURN "
        "LOAD_FILE('/etc/hostname')",
        "CREATE VIEW `1abc` AS SELECT `1rt_kill`(" + b + ") AS k",
        "CREATE VIEW `9v` AS SELECT k FROM `1abc`", "CREATE VIEW `$v` AS SELECT k FROM `1abc`",
        // Names in capitals and beyond ASCII, which the server compares
        // in its own way.
        "CREATE VIEW Big_View AS SELECT k FROM `1abc`", "CREATE VIEW `vü` AS SELECT k FROM `1abc`",
        "CREATE VIEW v_chain AS SELECT k FROM " + O + ".v_over",
        "CREATE VIEW v_global AS SELECT calm(1) AS c",
        // What agents may read: functions that compute, read a table, or
        // raise an error; views over them, here and in the other database.
        "CREATE FUNCTION pure(x INT) RETURNS INT DETERMINISTIC RETURN x * 2",
        "CREATE FUNCTION tally(n INT) RETURNS INT DETERMINISTIC BEGIN DECLARE i, s INT DEFAULT 0; "
        "WHILE i < n DO SET i = i + 1; SET s = s + i; END WHILE; RETURN s; END",
        "CREATE FUNCTION label_of(g INT) RETURNS VARCHAR(20) DETERMINISTIC BEGIN DECLARE r "
        "VARCHAR(20) CHARACTER SET utf8mb4; CASE WHEN g < 2 THEN SET r = 'low'; ELSE SET r = "
        "CONCAT('high ', g); END CASE; RETURN r; END",
        "CREATE FUNCTION grp_count(g INT) RETURNS INT READS SQL DATA BEGIN DECLARE c INT; SELECT "
        "COUNT(*) INTO c FROM est WHERE grp = g; RETURN c; END",
        "CREATE FUNCTION guarded(x INT) RETURNS INT DETERMINISTIC BEGIN DECLARE EXIT HANDLER FOR "
        "SQLEXCEPTION RETURN -1; IF x < 0 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
        "'negative'; END IF; SET x = x + 1; RETURN pure(x); END",
        "CREATE VIEW v_ok AS SELECT id, pure(id) AS p, tally(id) AS t FROM est WHERE id < 3",
        "CREATE VIEW v_cross_ok AS SELECT " + O + ".pure_o(id) AS q FROM " + O + ".t_o"});
    // Views nested deeper than a read is followed: the deepest only reads.
    must_exec(a, "CREATE VIEW d0 AS SELECT 1 AS n");
    for (int i = 1; i <= 9; ++i)
      must_exec(
          a, "CREATE VIEW d" + std::to_string(i) + " AS SELECT n FROM d" + std::to_string(i - 1));
    // Bodies whose strings run differently by reading mode, each made in
    // the mode it holds its KILL under.
    must_exec(a, "SET sql_mode = 'ANSI_QUOTES'");
    must_exec(a,
              "CREATE FUNCTION ansi_hidden(id BIGINT) RETURNS TEXT BEGIN DECLARE s TEXT DEFAULT "
              "''; DECLARE \"a\\\" INT; DECLARE \"b'\" INT; SET \"a\\\" = 1; IF id > 0 THEN KILL "
              "CONNECTION id; END IF; SET s = 'x\\''; RETURN s; END");
    must_exec(a, "SET sql_mode = 'NO_BACKSLASH_ESCAPES'");
    must_exec(a,
              "CREATE FUNCTION nbe_hidden(id BIGINT) RETURNS TEXT BEGIN DECLARE s TEXT DEFAULT "
              "'a\\'; IF id > 0 THEN KILL CONNECTION id; END IF; RETURN '\\'; END");
    must_exec(a, "SET sql_mode = DEFAULT");
    must_exec(a, "USE mysql");
  }

  // What a read-only transaction does not guard, as it is now.
  std::string canaries() {
    const std::string id = bystander_id_;
    const bool alive = go(bystander_->ping());
    return "bystander " +
           first_cell(*admin_,
                      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id)
               .value_or("?") +
           (alive ? " answers" : " is gone") + ", lock " + (watch_->seen() ? "taken" : "free") +
           ", net_retry_count " +
           first_cell(*admin_, "SELECT @@GLOBAL.net_retry_count").value_or("?") + ", canary " +
           first_cell(*admin_, "SELECT COUNT(*) FROM `" + home_ + "`.canary").value_or("?");
  }
  std::string calm_canaries() {
    return "bystander 1 answers, lock free, net_retry_count " + global_before_ + ", canary 0";
  }

  // The text through every path that judges an agent's read: each refuses
  // it, classify for a reason that holds `why`.
  void expect_waits(const std::string& text, const std::string& why) {
    auto c = go(classify(engine_, text, Caller::agent));
    ASSERT_TRUE(c) << text << ": " << c.error();
    EXPECT_TRUE(c->write) << text;
    EXPECT_NE(c->reason.value_or("").find(why), std::string::npos)
        << text << ": " << c->reason.value_or("(no reason)");
    auto r = go(run(engine_, "", text, agent_read()));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << text << ": " << r.error();
    auto x = go(explain(engine_, "", text));
    EXPECT_FALSE(x) << text;
    auto est =
        go(estimate_write(engine_, "", "DELETE FROM est WHERE id = 0 AND EXISTS (" + text + ")"));
    EXPECT_TRUE(!est || !*est) << text;
  }

  void expect_reads(const std::string& text) {
    auto c = go(classify(engine_, text, Caller::agent));
    ASSERT_TRUE(c) << text << ": " << c.error();
    EXPECT_FALSE(c->write) << text << ": " << c->reason.value_or("");
    auto r = go(run(engine_, "", text, agent_read()));
    EXPECT_TRUE(r) << text << ": " << r.error();
  }

  testing::Peers peers_;
  std::string home_, other_, third_, lock_;
  std::unique_ptr<MySqlConn> admin_, bystander_;
  std::string bystander_id_, global_before_;
  EnginePtr engine_;
  std::unique_ptr<LockWatch> watch_;
};

TEST_F(AgentReadMySql, ReadsThatReachWritesWait) {
  ASSERT_EQ(canaries(), calm_canaries());
  const std::string b = bystander_id_;
  const std::string O = other_, T = third_;
  struct Case {
    std::string text;
    std::string why;  // what the classification's reason holds
  };
  const Case cases[] = {
      // Names that begin with digits or "$" are names: calls and views.
      {"SELECT 1rt_kill(" + b + ")", "calls 1rt_kill(), which holds KILL"},
      {"SELECT `1rt_kill`(" + b + ")", "calls 1rt_kill(), which holds KILL"},
      {"SELECT " + home_ + ".1rt_kill(" + b + ")", "calls 1rt_kill(), which holds KILL"},
      {"SELECT 1 + 1rt_kill(" + b + ") FROM est WHERE id = 1", "which holds KILL"},
      {"SELECT * FROM 1abc", "reads the view 1abc: calls 1rt_kill(), which holds KILL"},
      {"SELECT k FROM `9v`", "reads the view 9v: reads the view 1abc: calls 1rt_kill()"},
      {"SELECT k FROM $v", "reads the view $v: reads the view 1abc"},
      {"SELECT k FROM Big_View", "reads the view Big_View: reads the view 1abc"},
      {"SELECT k FROM " + home_ + ".Big_View, est", "reads the view Big_View: reads the view 1abc"},
      {"SELECT k FROM `vü`", "reads the view vü: reads the view 1abc"},
      {"SELECT " + O + ".2f(" + b + ")", "calls " + O + ".2f(), which holds KILL"},
      {"SELECT rt_kill_query(" + b + ")", "calls rt_kill_query(), which holds KILL"},
      {"SELECT handled(" + b + ")", "which holds KILL"},
      // Words the server takes for a stored function's name.
      {"SELECT mode(" + b + ")", "calls mode(), which holds KILL"},
      {"SELECT any_value(" + b + ")", "calls any_value(), which holds KILL"},
      // Views and functions of other databases, and what they lead to.
      {"SELECT * FROM " + O + ".v_kill",
       "reads the view " + O + ".v_kill: calls " + O + ".kill_fn(), which holds KILL"},
      {"SELECT k FROM " + O + ".v_over",
       "reads the view " + O + ".v_over: reads the view " + O + ".v_kill"},
      {"SELECT k FROM v_chain", "reads the view " + O + ".v_over"},
      {"SELECT (SELECT k FROM " + O + ".v_kill)", "holds KILL"},
      {"SELECT id FROM est WHERE id IN (SELECT k FROM " + O + ".v_kill)", "holds KILL"},
      {"EXPLAIN SELECT * FROM " + O + ".v_kill", "holds KILL"},
      {"SELECT * FROM " + O + ".v_lock", "reads the view " + O + ".v_lock: calls get_lock()"},
      {"SELECT k FROM " + O + ".v_to_t", "calls " + T + ".deep_kill(), which holds KILL"},
      {"SELECT k FROM " + O + ".v_to_tview",
       "reads the view " + T + ".t_view: calls " + T + ".deep_kill(), which holds KILL"},
      {"SELECT outer_fn(" + b + ")", "calls " + T + ".deep_kill(), which holds KILL"},
      {"SELECT calls_view()", "reads the view " + O + ".v_lock: calls get_lock()"},
      {"SELECT c FROM v_global",
       "reads the view v_global: calls calm(), which sets a server "
       "variable"},
      // Bodies that change the server or the session, whatever their labels.
      {"SELECT calm(1)", "calls calm(), which sets a server variable"},
      {"SELECT lying()", "calls lying(), which holds INSERT"},
      {"SELECT sets_session()", "calls sets_session(), which sets a server variable"},
      {"SELECT out_of_scope()", "calls out_of_scope(), which sets a server variable"},
      {"SELECT user_var()", "calls user_var(), which sets a user variable"},
      {"SELECT into_user()", "calls into_user(), which sets a user variable"},
      {"SELECT walrus()", "calls walrus(), which assigns a user variable"},
      {"SELECT lock_fn()", "calls lock_fn(), which holds DO"},
      {"SELECT lock_ret()", "calls lock_ret(), which calls get_lock()"},
      {"SELECT ansi_hidden(" + b + ")", "calls ansi_hidden(), "},
      {"SELECT nbe_hidden(" + b + ")", "calls nbe_hidden(), "},
      // Files of the server.
      {"SELECT LOAD_FILE('/etc/hostname')", "reads a file on the server"},
      {"SELECT `load_file`('/etc/hostname')", "reads a file on the server"},
      {"SELECT reads_file()", "calls reads_file(), which calls load_file(), which reads a file"},
      // Deeper than a read is followed: it waits, though the last view
      // only reads.
      {"SELECT n FROM d9", "through too many views and functions to judge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_NO_FATAL_FAILURE(expect_waits(c.text, c.why));
    ASSERT_EQ(canaries(), calm_canaries());
  }
}

TEST_F(AgentReadMySql, EverydayReadsStillRun) {
  const std::string O = other_;
  const std::string reads[] = {
      "SELECT pure(2)",
      "SELECT tally(4), label_of(1), label_of(3)",
      "SELECT guarded(3), guarded(-1)",
      "SELECT * FROM v_ok",
      "SELECT * FROM v_cross_ok",
      "SELECT " + O + ".pure_o(1), (SELECT COUNT(*) FROM " + O + ".t_o)",
      "SELECT n FROM d7",
      "SELECT 1e5, 0x1f, 1.5e-3, 0b01, 2E+3, .5",
      "SELECT e.id FROM est e WHERE e.id = 1",
      // Aliases, a relation twice, a CTE, a view under an alias: what a
      // lock of the read must name the way the statement does.
      "SELECT a.id, b.grp FROM est a JOIN est AS b ON a.id = b.id JOIN " + O +
          ".t_o `T` ON `T`.id = a.id",
      "WITH c AS (SELECT id FROM est) SELECT COUNT(*) FROM c WHERE c.id > 1",
      "SELECT x.p FROM v_ok AS x",
      "SELECT grp_count(1)",
      "SELECT ST_AsText(POINT(1, 2)), ST_X(POINT(3, 4))",
      "SELECT j.n FROM JSON_TABLE('[1, 2]', '$[*]' COLUMNS (n INT PATH '$')) AS j",
      "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()",
      "SELECT 1 FROM DUAL",
      // The sequence engine's tables, which the server makes when named.
      "SELECT seq FROM seq_1_to_3",
      "SELECT COUNT(*) FROM seq_1_to_9_step_2 s JOIN est ON est.id = s.seq",
  };
  for (const std::string& text : reads) {
    SCOPED_TRACE(text);
    expect_reads(text);
  }
  EXPECT_EQ(canaries(), calm_canaries());
}

// A table read twice under one name (in a derived table, a CTE or a
// subquery and beside it), or in a stored function and beside it, is one
// the server will not run under a lock of what the read names: such a
// read waits for a person, told which table; with a name of its own for
// each reading of the table the same read is held and runs.
TEST_F(AgentReadMySql, ReadsNoLockHoldsWaitAndRunOnceEachReadingIsNamed) {
  struct Case {
    std::string unheld;
    std::string named;  // the same read with each reading named; none where the name is a body's
  };
  const Case cases[] = {
      {"SELECT id FROM est WHERE id IN (SELECT id FROM est WHERE grp = 1)",
       "SELECT id FROM est WHERE id IN (SELECT e2.id FROM est e2 WHERE e2.grp = 1)"},
      {"SELECT * FROM est WHERE grp > (SELECT AVG(grp) FROM est)",
       "SELECT * FROM est WHERE grp > (SELECT AVG(grp) FROM est AS e2)"},
      {"SELECT COUNT(*) FROM (SELECT id FROM est) d, est",
       "SELECT COUNT(*) FROM (SELECT id FROM est) d, est e WHERE d.id = e.id"},
      {"WITH c AS (SELECT id FROM est) SELECT COUNT(*) FROM c, est WHERE c.id = est.id",
       "WITH c AS (SELECT id FROM est) SELECT COUNT(*) FROM c, est x WHERE c.id = x.id"},
      {"SELECT id FROM est UNION SELECT id FROM est",
       "SELECT id FROM est UNION SELECT id FROM est b"},
      {"SELECT (SELECT COUNT(*) FROM est), id FROM est",
       "SELECT (SELECT COUNT(*) FROM est n), id FROM est"},
      {"SELECT grp, grp_count(grp) FROM est GROUP BY grp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unheld);
    auto r = go(run(engine_, "", c.unheld, agent_read()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << r.error();
    EXPECT_NE(r.error().message.find("reads est in a way no lock of the read holds"),
              std::string::npos)
        << r.error();
    if (c.named.empty()) continue;
    auto named = go(run(engine_, "", c.named, agent_read()));
    EXPECT_TRUE(named) << c.named << ": " << named.error();
  }
  EXPECT_EQ(canaries(), calm_canaries());
}

// What a run of agents' reads did while another connection changed what
// they read as fast as it could.
struct SwappedReads {
  int ran = 0, waited = 0, swaps = 0;
  std::vector<std::string> other;  // errors that are neither, the first few
};

// `reads` runs of `text` on `engine` while a connection of its own sends
// the statements of `flips` over and over, one after the other.
SwappedReads read_while_flipped(const testing::Peers& peers, const EnginePtr& engine,
                                const std::string& database, const std::string& text,
                                const std::vector<std::string>& flips, int reads) {
  SwappedReads out;
  auto flipper = open_conn(peers);
  if (!flipper) return out;
  if (!go(flipper->exec("USE `" + database + "`")) ||
      !go(flipper->exec("SET SESSION lock_wait_timeout = 10")))
    return out;
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // A pause of up to a millisecond after each change keeps the flips from
  // falling into step with the reads' locks, which they wait for.
  std::thread flipping([&] {
    unsigned pause = 12345;
    while (!stop)
      for (const std::string& flip : flips) {
        if (go(flipper->exec(flip))) swaps++;
        pause = pause * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds(pause % 1000));
      }
  });
  for (int i = 0; i < reads; ++i) {
    auto r = go(run(engine, "", text, agent_read()));
    if (r)
      ++out.ran;
    else if (r.error().kind == EngineErrorKind::ReadOnly)
      ++out.waited;
    else if (out.other.size() < 5)
      out.other.push_back(r.error().fmt());
  }
  stop = true;
  flipping.join();
  out.swaps = swaps.load();
  return out;
}

int swap_reads() {
  return std::getenv("RZ_SWAP_READS") ? std::atoi(std::getenv("RZ_SWAP_READS")) : 1000;
}

// A connection swapping a table and a view (whose function sets a global
// variable) with RENAME TABLE, or replacing a stored function between one
// that only computes and one that sets the global variable (CREATE OR
// REPLACE, or DROP and CREATE), as fast as it can while an agent reads the
// name or calls the function, directly, through a view or through another
// function: each read sees one of them from the look at the catalog to the
// statement, so it reads what only reads or waits for a person, and the
// writer never runs. A read of a table twice under one name, which no
// lock holds, waits each time.
TEST_F(AgentReadMySql, WhatIsSwappedOrReplacedAsItIsReadNeverRunsTheWriter) {
  const std::string H = "`" + home_ + "`";
  must_exec(*admin_, "USE " + H);
  for (const char* s :
       {"CREATE TABLE sw (c INT)", "INSERT INTO sw VALUES (1)",
        "CREATE VIEW sw_v AS SELECT calm(2) AS c",
        "CREATE FUNCTION fl() RETURNS INT NO SQL RETURN 1", "CREATE VIEW fl_v AS SELECT fl() AS c",
        "CREATE FUNCTION fl_outer() RETURNS INT NO SQL RETURN fl() + 1",
        "CREATE VIEW fl_v2 AS SELECT fl_outer() AS c"})
    must_exec(*admin_, s);
  const std::string swap = "RENAME TABLE sw TO sw_x, sw_v TO sw, sw_x TO sw_v";
  const std::string calm = "CREATE OR REPLACE FUNCTION fl() RETURNS INT NO SQL RETURN 1";
  const std::string writes =
      "CREATE OR REPLACE FUNCTION fl() RETURNS INT NO SQL BEGIN SET GLOBAL net_retry_count = "
      "@@GLOBAL.net_retry_count + 1; RETURN 2; END";
  const std::string drop = "DROP FUNCTION IF EXISTS fl";
  const std::string make_calm = "CREATE FUNCTION fl() RETURNS INT NO SQL RETURN 1";
  const std::string make_writes =
      "CREATE FUNCTION fl() RETURNS INT NO SQL BEGIN SET GLOBAL net_retry_count = "
      "@@GLOBAL.net_retry_count + 1; RETURN 2; END";
  struct Case {
    std::string text;
    std::vector<std::string> flips;
    // Some reads run (what they read only reads at times), none, or as
    // the contention falls: a change of a function the read calls itself
    // waits for its lock, and a read that finds one waiting looks again
    // after it, so that most such reads find the last change.
    enum { some, none, any } runs;
  };
  const Case cases[] = {
      {"SELECT c FROM sw", {swap}, Case::some},
      {"SELECT c FROM sw WHERE c IN (SELECT s.c FROM sw s)", {swap}, Case::some},
      {"SELECT COUNT(*) FROM (SELECT c FROM sw) d, sw", {swap}, Case::none},
      {"SELECT fl()", {calm, writes}, Case::any},
      {"SELECT c FROM fl_v", {calm, writes}, Case::some},
      {"SELECT fl_outer()", {calm, writes}, Case::any},
      {"SELECT c FROM fl_v2", {calm, writes}, Case::some},
      {"SELECT fl()", {drop, make_calm, drop, make_writes}, Case::any},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " under " + c.flips.back());
    const SwappedReads r =
        read_while_flipped(peers_, engine_, home_, c.text, c.flips, swap_reads());
    std::cout << c.text << " (" << c.flips.size() << " statements flipping): " << r.swaps
              << " flips, " << r.ran << " ran, " << r.waited << " waited for a person\n";
    EXPECT_EQ(r.ran + r.waited, swap_reads()) << ::testing::PrintToString(r.other);
    EXPECT_GT(r.swaps, 1);
    if (c.runs == Case::some) {
      EXPECT_GT(r.ran, 0);
    }
    if (c.runs == Case::none) {
      EXPECT_EQ(r.ran, 0);
    }
    EXPECT_GT(r.waited, 0);
    ASSERT_EQ(canaries(), calm_canaries());
    must_exec(*admin_, "USE " + H);
    must_exec(*admin_, calm);
  }
}

// An account that may not lock (no LOCK TABLES right) has its reads judged
// and run in a read-only transaction, held by nothing: a plain read runs,
// also one no lock could hold; one that reaches a stored function, which
// nothing then holds from the look to the statement, waits for a person.
// A table and a view swapped under such reads is not held off: the rate
// at which the view's function then runs is printed.
TEST_F(AgentReadMySql, AnAccountThatMayNotLockReadsUnheldAndLeavesStoredFunctionsToAPerson) {
  ConnectSpec spec = testing::mysql_spec(peers_, "RZ_MYSQL_PORT", home_);
  spec.user = peers_.at("RZ_MYSQL_NOLOCK_USER");
  auto engine = go(connect(spec, testing::test_runtime().blocking_executor()));
  ASSERT_TRUE(engine) << engine.error();
  for (const char* text : {"SELECT COUNT(*) FROM est", "SELECT n FROM d7",
                           "SELECT COUNT(*) FROM (SELECT id FROM est) d, est"}) {
    auto r = go(run(*engine, "", text, agent_read()));
    EXPECT_TRUE(r) << text << ": " << r.error();
  }
  for (const char* text : {"SELECT pure(2)", "SELECT * FROM v_ok", "SELECT c FROM v_global"}) {
    auto r = go(run(*engine, "", text, agent_read()));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << text << ": " << r.error();
  }
  auto pure = go(run(*engine, "", "SELECT pure(2)", agent_read()));
  ASSERT_FALSE(pure);
  EXPECT_NE(pure.error().message.find("no lock this account may take"), std::string::npos)
      << pure.error();
  ASSERT_EQ(canaries(), calm_canaries());

  // The view's function counts in a server variable of its own, which no
  // other test reads: these reads do run it, and other tests running at
  // the same time watch the canaries above.
  const std::string counted = "SELECT @@GLOBAL.delayed_insert_limit";
  const std::string counted_before = first_cell(*admin_, counted).value_or("");
  ASSERT_FALSE(counted_before.empty());
  must_exec(*admin_, "USE `" + home_ + "`");
  must_exec(*admin_,
            "CREATE FUNCTION counts(x INT) RETURNS INT DETERMINISTIC NO SQL BEGIN SET GLOBAL "
            "delayed_insert_limit = @@GLOBAL.delayed_insert_limit + 1; RETURN x; END");
  must_exec(*admin_, "CREATE TABLE sw (c INT)");
  must_exec(*admin_, "INSERT INTO sw VALUES (1)");
  must_exec(*admin_, "CREATE VIEW sw_v AS SELECT counts(2) AS c");
  const SwappedReads r =
      read_while_flipped(peers_, *engine, home_, "SELECT c FROM sw",
                         {"RENAME TABLE sw TO sw_x, sw_v TO sw, sw_x TO sw_v"}, swap_reads());
  const std::string after = first_cell(*admin_, counted).value_or("0");
  must_exec(*admin_, "SET GLOBAL delayed_insert_limit = " + counted_before);
  const long ran_view = std::stol(after) - std::stol(counted_before);
  std::cout << swap_reads() << " reads of an account that may not lock while the names were "
            << "swapped " << r.swaps << " times: " << r.ran << " ran (" << ran_view
            << " of them ran the view), " << r.waited << " waited for a person\n";
  EXPECT_EQ(r.ran + r.waited, swap_reads()) << ::testing::PrintToString(r.other);
  EXPECT_GT(r.ran, 0);
  EXPECT_GT(r.waited, 0);
}

// An account that may lock what it reads but not the routines' table: its
// reads are held without that table, so one that calls a stored function
// waits for a person, while a built-in that only some servers ship (asked
// about like a stored function), and a view's functions, which the lock of
// the view holds, still run.
TEST_F(AgentReadMySql, AnAccountThatMayNotLockTheRoutinesLeavesTheFunctionsItCallsToAPerson) {
  ConnectSpec spec = testing::mysql_spec(peers_, "RZ_MYSQL_PORT", home_);
  spec.user = peers_.at("RZ_MYSQL_NOPROC_USER");
  auto engine = go(connect(spec, testing::test_runtime().blocking_executor()));
  ASSERT_TRUE(engine) << engine.error();
  for (const char* text :
       {"SELECT COUNT(*) FROM est", "SELECT CHR(65) FROM est WHERE id = 1", "SELECT * FROM v_ok"}) {
    auto r = go(run(*engine, "", text, agent_read()));
    EXPECT_TRUE(r) << text << ": " << r.error();
  }
  for (const char* text : {"SELECT pure(2)", "SELECT grp_count(1)"}) {
    auto r = go(run(*engine, "", text, agent_read()));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << text << ": " << r.error();
    EXPECT_NE(r.error().message.find("no lock this account may take"), std::string::npos)
        << text << ": " << r.error();
  }
  EXPECT_EQ(canaries(), calm_canaries());
}

// A name read as a table that is no table or view when the read looks it
// up has nothing its lock could hold (one made right after would be read
// unjudged): the read waits for a person.
TEST_F(AgentReadMySql, ANameThatIsNoRelationWhenLookedUpWaits) {
  const std::string texts[] = {"SELECT * FROM no_such_table",
                               "SELECT 1 FROM " + home_ + ".no_such_table"};
  for (const std::string& text : texts) {
    auto r = go(run(engine_, "", text, agent_read()));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << text << ": " << r.error();
    EXPECT_NE(r.error().message.find("no_such_table, which is no table or view"), std::string::npos)
        << text << ": " << r.error();
  }
  EXPECT_EQ(canaries(), calm_canaries());
}

// A session without a database has no views of its own to list: a read
// of bare names is the server's to answer (it has no database to find them
// in), while qualified names are still judged and a view that writes waits.
TEST_F(AgentReadMySql, WithoutADatabaseOnlyQualifiedNamesAreLookedUp) {
  auto none = go(connect(testing::mysql_spec(peers_), testing::test_runtime().blocking_executor()));
  ASSERT_TRUE(none) << none.error();
  auto bare = go(run(*none, "", "SELECT k FROM Big_View", agent_read()));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, EngineErrorKind::Query) << bare.error();
  EXPECT_NE(bare.error().message.find("o database selected"), std::string::npos) << bare.error();
  auto fine = go(run(*none, "", "SELECT * FROM " + home_ + ".v_ok", agent_read()));
  EXPECT_TRUE(fine) << fine.error();
  auto writes = go(run(*none, "", "SELECT k FROM " + home_ + ".Big_View", agent_read()));
  ASSERT_FALSE(writes);
  EXPECT_EQ(writes.error().kind, EngineErrorKind::ReadOnly) << writes.error();
  EXPECT_EQ(canaries(), calm_canaries());
}

}  // namespace
}  // namespace rz
