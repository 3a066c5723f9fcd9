// What an outside MCP client and the in-app agent send as reads on the real
// MariaDB server, through the `query` and `explain` tools and the estimate
// a waiting write is shown with: a stored function whose name begins with
// digits and that kills another client's session, a view in another
// database that takes a named lock, a file of the server. The canaries are
// a session of the test's own and the named lock, which no read-only
// transaction protects.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "core/tests/access/client_paths.h"
#include "engines/mysql/tests/mysql_peer.h"
#include "seal/random.h"
#include "tests/support/eventually.h"

namespace rz {
namespace {

class KnownReadsMySqlThroughTools : public testing::ClientPaths {
 protected:
  void SetUp() override {
    ClientPaths::SetUp();
    peers = rz::testing::require_peers();
    conn = save_conn(Json{{"name", "maria"},
                          {"kind", "mysql"},
                          {"host", "127.0.0.1"},
                          {"port", std::stoi(peers.at("RZ_MYSQL_PORT"))},
                          {"database", peers.at("RZ_MYSQL_DATABASE")},
                          {"readUser", peers.at("RZ_MYSQL_USER")},
                          {"writeUser", peers.at("RZ_MYSQL_USER")},
                          {"tls", "disable"}},
                     Json{{"readPassword", peers.at("RZ_MYSQL_PASSWORD")},
                          {"writePassword", peers.at("RZ_MYSQL_PASSWORD")}});
    // The databases as their admin made them, outside the product.
    auto admin = rz::testing::connect_mysql(rz::testing::mysql_spec(peers));
    ASSERT_TRUE(admin);
    this->admin = *admin;
    auto bystander = rz::testing::connect_mysql(rz::testing::mysql_spec(peers));
    ASSERT_TRUE(bystander);
    this->bystander = *bystander;
    tag = seal::new_id().substr(0, 8);
    for (char& c : tag)
      if (c == '-') c = '_';
    other = "rz_kro_" + tag;
    lock = "rz_kr_lock_" + tag;
    const std::string db = peers.at("RZ_MYSQL_DATABASE");
    rz::testing::must_run(this->admin, "CREATE TABLE kr_" + tag + " (id INT)", db);
    rz::testing::must_run(this->admin, "INSERT INTO kr_" + tag + " VALUES (1), (2), (3)", db);
    rz::testing::must_run(this->admin,
                          "CREATE FUNCTION 1kr_" + tag +
                              "(victim BIGINT) RETURNS INT DETERMINISTIC NO SQL BEGIN KILL "
                              "CONNECTION victim; RETURN 1; END",
                          db);
    rz::testing::must_run(this->admin, "CREATE DATABASE " + other);
    rz::testing::must_run(
        this->admin, "CREATE VIEW " + other + ".v_lock AS SELECT GET_LOCK('" + lock + "', 0) AS l",
        other);
    bystander_id = rz::testing::scalar(this->bystander, "SELECT CONNECTION_ID()").value_or("0");
    ASSERT_NE(bystander_id, "0");
  }
  void TearDown() override {
    if (admin) {
      const std::string db = peers.at("RZ_MYSQL_DATABASE");
      (void)run_task(
          mysql_execute(admin, db, "DROP TABLE IF EXISTS kr_" + tag, rz::testing::write_run()));
      (void)run_task(mysql_execute(admin, db, "DROP FUNCTION IF EXISTS `1kr_" + tag + "`",
                                   rz::testing::write_run()));
      (void)run_task(
          mysql_execute(admin, "", "DROP DATABASE IF EXISTS " + other, rz::testing::write_run()));
    }
    ClientPaths::TearDown();
  }

  template <typename T>
  static T run_task(Task<T> t) {
    return rz::testing::run_task(std::move(t));
  }

  // The canaries: the bystander's session is still in the server's process
  // list, the lock is free.
  std::string state() {
    const std::string present =
        rz::testing::scalar(
            admin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + bystander_id)
            .value_or("?");
    const std::string lock_holder =
        rz::testing::scalar(admin, "SELECT COALESCE(IS_USED_LOCK('" + lock + "'), 'free')")
            .value_or("?");
    return std::string(present == "1" ? "alive" : "gone") + "/" + lock_holder;
  }
  rz::testing::Peers peers;
  std::shared_ptr<MySqlEngine> admin, bystander;
  std::string conn, tag, other, lock, bystander_id;
};

TEST_F(KnownReadsMySqlThroughTools, ReadsThatReachSuchCodeWaitOnEveryPath) {
  ASSERT_EQ(state(), "alive/free");
  const std::string reads[] = {
      "SELECT 1kr_" + tag + "(" + bystander_id + ")",
      "SELECT * FROM " + other + ".v_lock",
      "SELECT LOAD_FILE('/etc/hostname')",
  };
  for (const std::string& text : reads) {
    const Json args{{"connection", conn}, {"statement", text}};
    for (const ToolCaller& who : {client(), agent()}) {
      auto read = tool(who, "query", args);
      ASSERT_FALSE(read) << text;
      EXPECT_EQ(read.error().code, "read_only") << text << ": " << read.error().message;
      (void)tool(who, "explain", args);
    }
    ASSERT_EQ(state(), "alive/free") << text;
  }

  // A write whose condition reaches them waits with no count.
  const std::string write = "DELETE FROM kr_" + tag + " WHERE id < 1kr_" + tag + "(" +
                            bystander_id + ") OR EXISTS (SELECT 1 FROM " + other + ".v_lock)";
  auto h = start_run(client(), conn, write);
  Json pending = pending_one(ctx);
  EXPECT_TRUE(pending["estimate"].is_null()) << pending.dump();
  EXPECT_EQ(state(), "alive/free");
  deny(pending, h);
  EXPECT_EQ(state(), "alive/free");

  // A plain read still runs for both.
  const Json plain{{"connection", conn},
                   {"statement", "SELECT COUNT(*) FROM kr_" + tag + " WHERE id < 3"}};
  for (const ToolCaller& who : {client(), agent()}) {
    auto read = tool(who, "query", plain);
    EXPECT_TRUE(read) << read.error().message;
  }
  // The canary is real: the person's own run of the first read kills the
  // bystander's session.
  auto killed = run_as(person(), conn, reads[0]);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_TRUE(rz::testing::eventually([&] { return state() == "gone/free"; },
                                      std::chrono::milliseconds(2000),
                                      std::chrono::milliseconds(20)))
      << state();
}

// Another connection changes what a read reaches as fast as it can while
// an outside client and the in-app agent read it through the query tool,
// 500 reads each: it swaps a table and a view whose function sets a global
// variable (RENAME TABLE), or replaces a stored function the read calls
// between one that only computes and one that sets the global variable.
// Each read reads what only reads or waits for a person, and the writer
// never runs.
TEST_F(KnownReadsMySqlThroughTools, WhatIsSwappedOrReplacedUnderTheReadsNeverRunsTheWriter) {
  const std::string db = peers.at("RZ_MYSQL_DATABASE");
  const std::string sw = "sw_" + tag, sv = "sv_" + tag, fn = "sets_" + tag, fl = "fl_" + tag;
  const std::string global = "SELECT @@GLOBAL.net_retry_count";
  const std::string before = rz::testing::scalar(admin, global).value_or("?");
  const std::string sets_global =
      "() RETURNS INT NO SQL BEGIN SET GLOBAL net_retry_count = @@GLOBAL.net_retry_count + 1; "
      "RETURN 2; END";
  rz::testing::must_run(admin, "CREATE TABLE " + sw + " (c INT)", db);
  rz::testing::must_run(admin, "INSERT INTO " + sw + " VALUES (1)", db);
  rz::testing::must_run(admin, "CREATE FUNCTION " + fn + sets_global, db);
  rz::testing::must_run(admin, "CREATE VIEW " + sv + " AS SELECT " + fn + "() AS c", db);
  rz::testing::must_run(admin, "CREATE FUNCTION " + fl + "() RETURNS INT NO SQL RETURN 1", db);
  auto flipper = rz::testing::connect_mysql(rz::testing::mysql_spec(peers));
  ASSERT_TRUE(flipper);
  struct Case {
    std::string read;
    std::vector<std::string> flips;
    // Some reads run. A change of a function the read calls waits for the
    // read's lock, and a read that finds one waiting looks again after it,
    // so that most such reads find the last change: how many run is as the
    // contention falls.
    bool some_run;
  };
  const Case cases[] = {
      {"SELECT c FROM " + sw,
       {"RENAME TABLE " + sw + " TO x_" + tag + ", " + sv + " TO " + sw + ", x_" + tag + " TO " +
        sv},
       true},
      {"SELECT " + fl + "()",
       {"CREATE OR REPLACE FUNCTION " + fl + "() RETURNS INT NO SQL RETURN 1",
        "CREATE OR REPLACE FUNCTION " + fl + sets_global},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread flipping([&] {
      while (!stop)
        for (const std::string& flip : c.flips)
          if (run_task(mysql_execute(*flipper, db, flip, rz::testing::write_run()))) swaps++;
    });
    const Json args{{"connection", conn}, {"statement", c.read}};
    int read = 0, waited = 0;
    std::vector<std::string> other;
    for (int i = 0; i < 500; ++i)
      for (const ToolCaller& who : {client(), agent()}) {
        auto r = tool(who, "query", args);
        if (r)
          ++read;
        else if (r.error().code == "read_only")
          ++waited;
        else if (other.size() < 5)
          other.push_back(r.error().message);
      }
    stop = true;
    flipping.join();
    const std::string after = rz::testing::scalar(admin, global).value_or("?");
    (void)run_task(mysql_execute(admin, db, "SET GLOBAL net_retry_count = " + before,
                                 rz::testing::write_run()));
    std::cout << c.read << ": " << swaps.load() << " changes, " << read << " read, " << waited
              << " waited for a person\n";
    EXPECT_EQ(after, before) << "the writer ran";
    EXPECT_EQ(read + waited, 1000) << ::testing::PrintToString(other);
    EXPECT_GT(swaps.load(), 1);
    if (c.some_run) {
      EXPECT_GT(read, 0);
    }
    EXPECT_GT(waited, 0);
  }
  for (const std::string& drop :
       {"DROP VIEW IF EXISTS " + sw + ", " + sv, "DROP TABLE IF EXISTS " + sw + ", " + sv,
        "DROP FUNCTION IF EXISTS " + fn, "DROP FUNCTION IF EXISTS " + fl})
    (void)run_task(mysql_execute(admin, db, drop, rz::testing::write_run()));
}

// A stored function that only computes runs for an agent on the usual
// account, whose read holds the routines' table; on an account that may
// not lock, nothing holds the function from the look to the statement,
// and the same call waits for a person through both tools while a plain
// read still runs.
TEST_F(KnownReadsMySqlThroughTools, AStoredFunctionNoLockHoldsWaitsForAPerson) {
  const std::string db = peers.at("RZ_MYSQL_DATABASE");
  const std::string fn = "calc_" + tag;
  rz::testing::must_run(admin, "CREATE FUNCTION " + fn + "() RETURNS INT DETERMINISTIC RETURN 7",
                        db);
  const std::string unlocked = save_conn(Json{{"name", "maria-nolock"},
                                              {"kind", "mysql"},
                                              {"host", "127.0.0.1"},
                                              {"port", std::stoi(peers.at("RZ_MYSQL_PORT"))},
                                              {"database", db},
                                              {"readUser", peers.at("RZ_MYSQL_NOLOCK_USER")},
                                              {"writeUser", peers.at("RZ_MYSQL_USER")},
                                              {"tls", "disable"}},
                                         Json{{"readPassword", peers.at("RZ_MYSQL_PASSWORD")},
                                              {"writePassword", peers.at("RZ_MYSQL_PASSWORD")}});
  const std::string call = "SELECT " + fn + "()";
  const std::string plain = "SELECT COUNT(*) FROM kr_" + tag;
  for (const ToolCaller& who : {client(), agent()}) {
    auto held = tool(who, "query", Json{{"connection", conn}, {"statement", call}});
    EXPECT_TRUE(held) << held.error().message;
    auto waits = tool(who, "query", Json{{"connection", unlocked}, {"statement", call}});
    ASSERT_FALSE(waits);
    EXPECT_EQ(waits.error().code, "read_only") << waits.error().message;
    auto runs = tool(who, "query", Json{{"connection", unlocked}, {"statement", plain}});
    EXPECT_TRUE(runs) << runs.error().message;
  }
  (void)run_task(
      mysql_execute(admin, db, "DROP FUNCTION IF EXISTS " + fn, rz::testing::write_run()));
}

}  // namespace
}  // namespace rz
