// What a Redis run may leave behind on the server and on its connection,
// against the real server: a script past the run's deadline is ended from
// another connection, connection modes never reach a later borrower, the
// commands that change a session are writes for agents, and the write
// estimate asks only about real key arguments.
#include <gtest/gtest.h>

#include <chrono>

#include "engines/redis/cli.h"
#include "engines/redis/pool.h"
#include "engines/redis/redis_engine.h"
#include "engines/redis/tests/redis_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using testing::fresh_command;
using testing::redis_params;
using testing::run;
using testing::ScriptSweeper;

// The Redis server with the other certificate: the other tests only shake
// hands with it, so a script that keeps it busy holds up none of them.
ConnectSpec quiet_spec(const testing::Peers& peers) {
  ConnectSpec spec = testing::redis_engine_spec(peers, "RZ_REDIS_TLS_OTHER_PORT", TlsMode::Require);
  spec.pinned_cert = testing::pem_file_fingerprint(peers.at("RZ_TLS_OTHER_CERT"));
  return spec;
}

ConnectSpec main_spec(const testing::Peers& peers) {
  return testing::redis_engine_spec(peers, "RZ_REDIS_PORT", TlsMode::Disable);
}

EnginePtr connect(const ConnectSpec& spec) { return testing::connect_redis_engine(spec); }

EngineResult<std::vector<QueryResult>> exec(const EnginePtr& e, const std::string& text,
                                            std::uint64_t timeout_ms = 0, bool read_only = false) {
  RunOptions o;
  o.read_only = read_only;
  o.timeout_ms = timeout_ms;
  return run(redis_execute(redis_state(e), "", text, o));
}

TEST(RedisScriptDeadline, AScriptPastTheDeadlineIsKilledFromAnotherConnection) {
  RZ_REQUIRE_REDIS(peers);
  testing::PeerLock lock("redis-quiet");
  std::optional<ScriptSweeper> sweeper;  // ends its work after the engine's connections close
  auto e = connect(quiet_spec(peers));
  ASSERT_TRUE(e);
  sweeper.emplace(redis_state(e)->pool->params());
  ASSERT_TRUE(exec(e,
                   "FUNCTION LOAD REPLACE \"#!lua name=rzspin\\n"
                   "redis.register_function{function_name='rzspin', "
                   "callback=function() while true do end end, flags={'no-writes'}}\""));

  struct Case {
    std::string text;
    std::string what;
    bool read_only;
  };
  const Case cases[] = {
      {"EVAL_RO \"while true do end\" 0", "EVAL_RO", true},
      {"FCALL_RO rzspin 0", "FCALL_RO", true},
      // Queued in a transaction, the script runs at EXEC.
      {"MULTI\nEVAL \"while true do end\" 0\nEXEC", "EVAL inside MULTI", false},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = exec(e, c.text, 300, c.read_only);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, EngineErrorKind::Timeout) << c.what << ": " << r.error().fmt();
    // The server answers others only after its busy threshold (5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s) << c.what;

    auto pong = fresh_command(e, {"PING"});
    ASSERT_TRUE(pong) << c.what << ": " << pong.error().fmt();
    EXPECT_EQ(pong->text, "PONG") << c.what;
    auto set = fresh_command(e, {"SET", "rz:after-script", "1"});
    ASSERT_TRUE(set) << c.what << ": " << set.error().fmt();
    EXPECT_EQ(set->text, "OK");
    auto again = exec(e, "PING");
    ASSERT_TRUE(again) << c.what << ": " << again.error().fmt();
    EXPECT_EQ(again->at(0).text, "PONG");
  }
  EXPECT_TRUE(exec(e, "FUNCTION DELETE rzspin\nDEL rz:after-script"));
}

TEST(RedisSessionModes, ConnectionsThatChangedModeAreRetired) {
  RZ_REQUIRE_REDIS(peers);
  testing::PeerLock lock("redis-quiet");
  std::optional<ScriptSweeper> sweeper;
  auto e = connect(quiet_spec(peers));
  ASSERT_TRUE(e);
  sweeper.emplace(redis_state(e)->pool->params());
  auto pool = redis_state(e)->pool;

  // After SCRIPT DEBUG SYNC the next script on that connection would stop
  // the whole server waiting for a debugger.
  ASSERT_TRUE(exec(e, "SCRIPT DEBUG SYNC"));
  EXPECT_EQ(pool->idle_count(), 0u);
  for (int i = 0; i < 3; ++i) {
    auto r = exec(e, "EVAL \"return 1\" 0", 2000);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->at(0).text, "(integer) 1");
    auto pong = fresh_command(e, {"PING"});
    ASSERT_TRUE(pong) << pong.error().fmt();
    EXPECT_EQ(pong->text, "PONG");
  }
  // In the same run, a script after the mode is refused before anything is sent.
  for (const std::string text :
       {"SCRIPT DEBUG SYNC\nEVAL \"return 1\" 0", "script debug yes\nPING\nfcall_ro f 0"}) {
    auto r = exec(e, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, EngineErrorKind::Unsupported) << text;
  }
  EXPECT_TRUE(exec(e, "SCRIPT DEBUG NO\nEVAL \"return 1\" 0"));

  // Each of these leaves its connection in a mode of its own: it never
  // goes back to the pool, answered or refused by the server.
  const std::string spent[] = {"SCRIPT DEBUG NO",
                               "SCRIPT DEBUG YES",
                               "CLIENT NO-EVICT on",
                               "CLIENT NO-TOUCH on",
                               "CLIENT TRACKING on",
                               "CLIENT SETNAME rz-mode",
                               "HELLO 2",
                               "SELECT 2",
                               "READONLY",
                               "WATCH k",
                               "AUTH " + peers.at("RZ_REDIS_PASSWORD")};
  for (const auto& text : spent) {
    ASSERT_TRUE(exec(e, "PING"));
    ASSERT_EQ(pool->idle_count(), 1u) << text;
    (void)exec(e, text);
    EXPECT_EQ(pool->idle_count(), 0u) << text;
  }
  ASSERT_TRUE(exec(e, "MULTI\nGET k"));  // a transaction left open is discarded
  EXPECT_EQ(pool->idle_count(), 1u);
}

TEST(RedisSessionModes, SessionCommandsAreWritesForAgents) {
  RZ_REQUIRE_REDIS(peers);
  auto e = connect(main_spec(peers));
  ASSERT_TRUE(e);
  const auto reason = [&](const std::string& text, Caller caller) {
    auto c = run(classify_redis_script(redis_state(e), text, caller));
    EXPECT_TRUE(c) << text;
    return c ? c->reason.value_or("read") : "failed";
  };
  struct Case {
    std::string text, reason;
    bool read_for_a_person = true;
  };
  const Case cases[] = {
      {"SCRIPT DEBUG SYNC", "SCRIPT DEBUG changes the connection's session"},
      {"script debug no", "SCRIPT DEBUG changes the connection's session"},
      {"CLIENT SETNAME x", "CLIENT SETNAME changes the connection's session"},
      {"CLIENT CACHING yes", "CLIENT CACHING changes the connection's session"},
      {"SELECT 3", "SELECT changes the connection's session"},
      {"HELLO 2", "HELLO changes the connection's session"},
      {"AUTH pw", "AUTH changes the connection's session"},
      {"READONLY", "READONLY changes the connection's session"},
      {"READWRITE", "READWRITE changes the connection's session"},
      {"WATCH k", "WATCH changes the connection's session"},
      {"MULTI", "MULTI changes the connection's session"},
      {"exec", "EXEC changes the connection's session"},
      {"DISCARD", "DISCARD changes the connection's session"},
      {"UNWATCH", "UNWATCH changes the connection's session"},
      {"RESET", "RESET changes the connection's session"},
      // Writes for everyone by their own rules.
      {"CLIENT NO-EVICT on", "CLIENT: client administration", false},
      {"CLIENT TRACKING on", "CLIENT: client administration", false},
      {"CLIENT REPLY OFF", "CLIENT: client administration", false},
      {"MONITOR", "MONITOR: server administration", false},
      {"SWAPDB 0 1", "SWAPDB: modifies the keyspace", false},
      // Scripts and their commands: code of unknown effect for an agent.
      {"SCRIPT EXISTS abc",
       "SCRIPT EXISTS: an agent's script and function commands wait for a person"},
      {"EVAL_RO \"return 1\" 0",
       "EVAL_RO: an agent's script runs code of unknown effect, which waits for a person"},
      // Reads for everyone.
      {"CLIENT INFO", "read"},
      {"PING", "read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason(c.text, Caller::agent), c.reason) << c.text;
    EXPECT_EQ(reason(c.text, Caller::person), c.read_for_a_person ? "read" : c.reason) << c.text;
  }
  // A person's session command keeps the rules it always had; an agent's
  // read-only run refuses it before anything is sent.
  const auto read_only_run = [&](const std::string& text, Caller caller) {
    RunOptions o;
    o.caller = caller;
    return run(redis_execute(redis_state(e), "", text, o));
  };
  for (const std::string text : {"SCRIPT DEBUG SYNC", "SELECT 3\nGET k", "MULTI\nGET k\nEXEC"}) {
    auto agent = read_only_run(text, Caller::agent);
    ASSERT_FALSE(agent) << text;
    EXPECT_EQ(agent.error().kind, EngineErrorKind::ReadOnly) << text;
    auto person = read_only_run(text, Caller::person);
    EXPECT_TRUE(person) << text << ": " << person.error().fmt();
  }
}

TEST(RedisEstimate, OnlyKeyArgumentsAreCounted) {
  struct Case {
    std::string line;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"SCRIPT FLUSH", {}},
      {"SCRIPT KILL", {}},
      {"FUNCTION FLUSH ASYNC", {}},
      {"FUNCTION DELETE lib", {}},
      {"CLIENT KILL ID 5", {}},
      {"ACL LOG RESET", {}},
      {"ACL SETUSER u on", {}},
      {"CONFIG SET maxmemory 1mb", {}},
      {"SLOWLOG RESET", {}},
      {"LATENCY RESET", {}},
      {"MEMORY PURGE", {}},
      {"MODULE LOAD /x.so", {}},
      {"CLUSTER RESET", {}},
      {"DEBUG SLEEP 0", {}},
      {"PUBLISH chan msg", {}},
      {"SWAPDB 0 1", {}},
      {"SELECT 3", {}},
      {"SAVE", {}},
      {"FOO bar", {}},
      {"SET k v", {"k"}},
      {"set k v", {"k"}},
      {"HSET h f v", {"h"}},
      {"DEL a b c", {"a", "b", "c"}},
      {"MSET a 1 b 2", {"a", "b"}},
      {"EVAL \"return 1\" 2 k1 k2 arg", {"k1", "k2"}},
      {"FCALL f 1 k arg", {"k"}},
      {"EVALSHA abc +1 k", {"k"}},
      {"EVAL \"return 1\" x k", {}},
      {"LMPOP 2 a b LEFT", {"a", "b"}},
      {"BLMPOP 0 1 a LEFT", {"a"}},
      {"ZMPOP 1 z MIN", {"z"}},
      {"BLPOP a b 0", {"a", "b"}},
      {"BZPOPMIN z 1", {"z"}},
      {"BITOP AND dst s1 s2", {"dst"}},
      {"XGROUP CREATE stream grp $", {"stream"}},
      {"XGROUP HELP", {}},
      {"XREADGROUP GROUP g c COUNT 1 STREAMS s1 s2 > >", {"s1", "s2"}},
      {"SORT src BY store LIMIT 0 5 GET store STORE dst", {"dst"}},
      {"GEORADIUS g 0 0 1 km COUNT 3 STOREDIST dst", {"dst"}},
      {"GEORADIUSBYMEMBER g m 1 km STORE dst", {"dst"}},
      {"MIGRATE h 6379 \"\" 0 5000 AUTH KEYS KEYS a b", {"a", "b"}},
      {"MIGRATE h 6379 k 0 5000 COPY", {"k"}},
      {"ZUNIONSTORE dst 2 a b", {"dst"}},
      {"RENAME a b", {"a"}},
  };
  for (const auto& c : cases) {
    auto args = split_redis_cli(c.line);
    ASSERT_TRUE(args) << c.line;
    EXPECT_EQ(redis_write_keys(*args), c.keys) << c.line;
  }
}

TEST(RedisEstimate, SubcommandWordsAreNoKeysOnTheServer) {
  RZ_REQUIRE_REDIS(peers);
  testing::PeerLock lock("redis-db9");
  auto e = connect(main_spec(peers));
  ASSERT_TRUE(e);
  // Keys named like the subcommand words, which an estimate must not find.
  ASSERT_TRUE(exec(e, "FLUSHDB\nMSET FLUSH 1 KILL 1 LOG 1 RESET 1 AND 1 CREATE 1 k 1"));
  const auto estimate = [&](const std::string& text) {
    auto n = run(redis_estimate_write(redis_state(e), "", text, 2000ms));
    EXPECT_TRUE(n) << text;
    return n ? *n : std::nullopt;
  };
  EXPECT_EQ(estimate("SCRIPT FLUSH\nFUNCTION KILL\nACL LOG RESET\nSLOWLOG RESET"), 0u);
  EXPECT_EQ(estimate("BITOP AND dst k\nXGROUP CREATE nostream g $ MKSTREAM"), 0u);
  EXPECT_EQ(estimate("SET k 2\nBITOP AND k k\nDEL FLUSH missing"), 2u);
  EXPECT_EQ(estimate("GET k"), std::nullopt);
  ASSERT_TRUE(exec(e, "FLUSHDB"));
}

}  // namespace
}  // namespace rz
