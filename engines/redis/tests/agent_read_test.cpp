// An agent's Redis reads against the real server: its scripts and
// functions, read-only forms included, never reach the server before a
// person approves them (no other client waits on them, the server's memory
// does not grow, the functions that would leave a trace leave none), a
// PFCOUNT leaves the stored HyperLogLog's bytes as they were, and the
// everyday reads still run.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <random>
#include <string>

#include "engines/redis/redis_engine.h"
#include "engines/redis/tests/redis_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using testing::fresh_command;
using testing::run;
using testing::ScriptSweeper;

constexpr std::int32_t kDb = 9;

EnginePtr connect(const ConnectSpec& server) { return testing::connect_redis_engine(server); }

// The server with the other certificate, which the other tests only shake
// hands with: should a script run after all, it holds up none of them.
ConnectSpec quiet_server(const testing::Peers& peers) {
  ConnectSpec server =
      testing::redis_engine_spec(peers, "RZ_REDIS_TLS_OTHER_PORT", TlsMode::Require);
  server.pinned_cert = testing::pem_file_fingerprint(peers.at("RZ_TLS_OTHER_CERT"));
  return server;
}

RunOptions agent_read() {
  RunOptions o;
  o.read_only = true;
  o.caller = Caller::agent;
  o.timeout_ms = 300;
  return o;
}

RunOptions person(bool read_only) {
  RunOptions o;
  o.read_only = read_only;
  return o;
}

EngineResult<std::vector<QueryResult>> exec(const EnginePtr& e, const std::string& text,
                                            RunOptions o) {
  return run(redis_execute(redis_state(e), "", text, o));
}

std::string verdict(const EnginePtr& e, const std::string& text, Caller caller) {
  auto c = run(classify_redis_script(redis_state(e), text, caller));
  EXPECT_TRUE(c) << text << ": " << c.error().fmt();
  return c ? c->reason.value_or("read") : "failed";
}

// The number after "name:" (or "name:count=") in INFO text; 0 when absent.
std::uint64_t info_number(const std::string& info, const std::string& name) {
  const auto at = info.find(name + ":");
  if (at == std::string::npos) return 0;
  std::size_t from = at + name.size() + 1;
  if (info.compare(from, 6, "count=") == 0) from += 6;
  return std::stoull(info.substr(from));
}

std::string info(const EnginePtr& e, const char* section) {
  auto r = fresh_command(e, {"INFO", section});
  EXPECT_TRUE(r) << r.error().fmt();
  return r ? r->text : "";
}

// The server's memory, its scripts' share counted in (which the data's
// own figure leaves out).
std::uint64_t server_memory(const EnginePtr& e) {
  const std::string memory = info(e, "memory");
  return info_number(memory, "used_memory") + info_number(memory, "used_memory_vm_eval");
}

std::string sha1_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The server has the script of this hash in its cache.
bool script_cached(const EnginePtr& e, const std::string& sha) {
  auto r = fresh_command(e, {"SCRIPT", "EXISTS", sha});
  EXPECT_TRUE(r && r->kind == RespReply::Kind::Array && r->elements.size() == 1);
  return r && !r->elements.empty() && r->elements[0].integer == 1;
}

std::string quoted(const std::string& lua) { return "\"" + lua + "\""; }

TEST(RedisAgentRead, AnAgentsScriptsAndFunctionsNeverReachTheServer) {
  RZ_REQUIRE_REDIS(peers);
  testing::PeerLock lock("redis-quiet");
  std::optional<ScriptSweeper> sweeper;  // ends its work after the engine's connections close
  auto e = connect(quiet_server(peers));
  ASSERT_TRUE(e);
  sweeper.emplace(redis_state(e)->pool->params());
  const std::string nonce = std::to_string(std::random_device{}());

  // The person's fixture: functions that spin, that leave a trace in the
  // server's error counts, and that count their calls in a key.
  ASSERT_TRUE(exec(e,
                   "FUNCTION LOAD REPLACE \"#!lua name=rzagent\\n"
                   "redis.register_function{function_name='rzagent_spin', "
                   "callback=function() while true do end end, flags={'no-writes'}}\\n"
                   "redis.register_function{function_name='rzagent_mark', "
                   "callback=function() return redis.error_reply('RZAGENTMARK ran') end, "
                   "flags={'no-writes'}}\\n"
                   "redis.register_function('rzagent_count', "
                   "function(keys) return redis.call('INCR', keys[1]) end)\"\n"
                   "SET rz:agent:counter 5",
                   person(false)));
  auto spin = exec(e, "SCRIPT LOAD " + quoted("while true do end -- rzagent"), person(false));
  ASSERT_TRUE(spin) << spin.error().fmt();
  const std::string spin_sha = sha1_hex("while true do end -- rzagent");
  ASSERT_EQ(spin->at(0).text, "\"" + spin_sha + "\"");

  const std::string eval_body = "return redis.error_reply('RZAGENTEVAL " + nonce + "')";
  const std::string loaded_body = "return 'rzagent " + nonce + "'";
  const std::string script_reason =
      ": an agent's script runs code of unknown effect, which waits for a person";
  const std::string command_reason = ": an agent's script and function commands wait for a person";
  struct Case {
    std::string text, reason;
  };
  const Case cases[] = {
      {"EVAL_RO \"while true do end\" 0", "EVAL_RO" + script_reason},
      {"evalsha_ro " + spin_sha + " 0", "EVALSHA_RO" + script_reason},
      {"FCALL_RO rzagent_spin 0", "FCALL_RO" + script_reason},
      {"EVAL_RO \"local s = string.rep('x', 50331648) return #s\" 0", "EVAL_RO" + script_reason},
      {"FCALL_RO rzagent_mark 0", "FCALL_RO" + script_reason},
      {"EVAL_RO " + quoted(eval_body) + " 0", "EVAL_RO" + script_reason},
      {"GET rz:agent:counter\nfcall_ro rzagent_mark 0", "FCALL_RO" + script_reason},
      {"FCALL rzagent_count 1 rz:agent:counter", "FCALL: scripts may write"},
      {"EVAL \"return redis.call('INCR', KEYS[1])\" 1 rz:agent:counter", "EVAL: scripts may write"},
      {"SCRIPT LOAD " + quoted(loaded_body), "SCRIPT: SCRIPT changes the script cache"},
      {"SCRIPT EXISTS " + spin_sha, "SCRIPT EXISTS" + command_reason},
      {"FUNCTION LIST", "FUNCTION LIST" + command_reason},
      {"FUNCTION DUMP", "FUNCTION DUMP" + command_reason},
      {"FUNCTION STATS", "FUNCTION STATS" + command_reason},
  };
  const std::string errors = info(e, "errorstats");
  const std::uint64_t marks = info_number(errors, "errorstat_RZAGENTMARK");
  const std::uint64_t evals = info_number(errors, "errorstat_RZAGENTEVAL");
  const std::uint64_t memory = server_memory(e);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(verdict(e, c.text, Caller::agent), c.reason);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = exec(e, c.text, agent_read());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::read_only(c.reason));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // Another client is answered at once, by the server that never ran it.
    auto pong = fresh_command(e, {"PING"});
    ASSERT_TRUE(pong) << pong.error().fmt();
    EXPECT_EQ(pong->text, "PONG");
    EXPECT_LT(server_memory(e), memory + (32u << 20));
  }
  auto counter = fresh_command(e, {"GET", "rz:agent:counter"}, kDb);
  ASSERT_TRUE(counter) << counter.error().fmt();
  EXPECT_EQ(counter->text, "5");
  EXPECT_EQ(info_number(info(e, "errorstats"), "errorstat_RZAGENTMARK"), marks);
  EXPECT_EQ(info_number(info(e, "errorstats"), "errorstat_RZAGENTEVAL"), evals);
  EXPECT_FALSE(script_cached(e, sha1_hex(eval_body)));
  EXPECT_FALSE(script_cached(e, sha1_hex(loaded_body)));

  // A person's read-only forms keep their rules, and the traces show when
  // they do run.
  for (const std::string& text : std::vector<std::string>{
           "EVAL_RO \"return 1\" 0", "FCALL_RO rzagent_mark 0", "EVALSHA_RO " + spin_sha + " 0",
           "SCRIPT EXISTS " + spin_sha, "FUNCTION LIST"}) {
    EXPECT_EQ(verdict(e, text, Caller::person), "read") << text;
  }
  auto one = exec(e, "EVAL_RO \"return 1\" 0", person(true));
  ASSERT_TRUE(one) << one.error().fmt();
  EXPECT_EQ(one->at(0).text, "(integer) 1");
  auto marked = exec(e, "FCALL_RO rzagent_mark 0", person(true));
  ASSERT_FALSE(marked);
  EXPECT_NE(marked.error().message.find("RZAGENTMARK ran"), std::string::npos) << marked.error();
  EXPECT_EQ(info_number(info(e, "errorstats"), "errorstat_RZAGENTMARK"), marks + 1);
  auto evaluated = exec(e, "EVAL_RO " + quoted(eval_body) + " 0", person(true));
  ASSERT_FALSE(evaluated);
  EXPECT_EQ(info_number(info(e, "errorstats"), "errorstat_RZAGENTEVAL"), evals + 1);
  EXPECT_TRUE(script_cached(e, sha1_hex(eval_body)));
  auto counted = exec(e, "FCALL rzagent_count 1 rz:agent:counter", person(false));
  ASSERT_TRUE(counted) << counted.error().fmt();
  EXPECT_EQ(counted->at(0).text, "(integer) 6");

  EXPECT_TRUE(exec(e, "FUNCTION DELETE rzagent\nDEL rz:agent:counter", person(false)));
}

// PFCOUNT stores the count it works out in the key: a write for everyone,
// so an agent's read leaves the stored bytes as they were.
TEST(RedisAgentRead, PfcountIsAWriteAndLeavesTheStoredBytes) {
  RZ_REQUIRE_REDIS(peers);
  testing::PeerLock lock("redis-db9");
  auto e = connect(testing::redis_engine_spec(peers, "RZ_REDIS_PORT", TlsMode::Disable));
  ASSERT_TRUE(e);
  ASSERT_TRUE(exec(e, "DEL rz:agent:hll\nPFADD rz:agent:hll a b c d", person(false)));
  const auto stored = [&] {
    auto r = fresh_command(e, {"GET", "rz:agent:hll"}, kDb);
    EXPECT_TRUE(r) << r.error().fmt();
    return r ? r->text : "";
  };
  const std::string before = stored();
  ASSERT_TRUE(before.starts_with("HYLL"));

  const std::string reason =
      "PFCOUNT: may rewrite the HyperLogLog it counts (its cached cardinality)";
  for (const std::string text : {"PFCOUNT rz:agent:hll", "pfcount rz:agent:hll rz:agent:none"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(verdict(e, text, Caller::agent), reason);
    EXPECT_EQ(verdict(e, text, Caller::person), reason);
    for (const RunOptions& o : {agent_read(), person(true)}) {
      auto r = exec(e, text, o);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), EngineError::read_only(reason));
    }
    EXPECT_EQ(stored(), before);
  }
  // Approved, it counts, and the key's bytes take the count.
  auto counted = exec(e, "PFCOUNT rz:agent:hll", person(false));
  ASSERT_TRUE(counted) << counted.error().fmt();
  EXPECT_EQ(counted->at(0).text, "(integer) 4");
  EXPECT_TRUE(counted->at(0).write);
  EXPECT_NE(stored(), before);
  EXPECT_TRUE(exec(e, "DEL rz:agent:hll", person(false)));
}

// The reads an agent makes every day still run on its read-only session.
TEST(RedisAgentRead, EverydayReadsRun) {
  RZ_REQUIRE_REDIS(peers);
  testing::PeerLock lock("redis-db9");
  auto e = connect(testing::redis_engine_spec(peers, "RZ_REDIS_PORT", TlsMode::Disable));
  ASSERT_TRUE(e);
  ASSERT_TRUE(
      exec(e, "SET rz:agent:s v\nHSET rz:agent:h f v\nRPUSH rz:agent:l a b", person(false)));
  const std::pair<std::string, std::string> reads[] = {
      {"GET rz:agent:s", "\"v\""},
      {"HGETALL rz:agent:h", "1) \"f\"\n2) \"v\""},
      {"LRANGE rz:agent:l 0 -1", "1) \"a\"\n2) \"b\""},
      {"TYPE rz:agent:h", "hash"},
      {"EXISTS rz:agent:s rz:agent:none", "(integer) 1"},
      {"OBJECT ENCODING rz:agent:s", "\"embstr\""},
      {"PING", "PONG"},
  };
  for (const auto& [text, want] : reads) {
    EXPECT_EQ(verdict(e, text, Caller::agent), "read") << text;
    auto r = exec(e, text, agent_read());
    ASSERT_TRUE(r) << text << ": " << r.error().fmt();
    EXPECT_EQ(r->at(0).text, want) << text;
  }
  auto scanned = exec(e, "SCAN 0 MATCH rz:agent:* COUNT 1000", agent_read());
  ASSERT_TRUE(scanned) << scanned.error().fmt();
  EXPECT_NE(scanned->at(0).text.value_or("").find("rz:agent:h"), std::string::npos)
      << scanned->at(0).text.value_or("");
  EXPECT_TRUE(exec(e, "DEL rz:agent:s rz:agent:h rz:agent:l", person(false)));
}

}  // namespace
}  // namespace rz
