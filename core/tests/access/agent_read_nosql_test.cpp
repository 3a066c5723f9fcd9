// Reads of the built-in agent and of an outside MCP client on Redis and
// MongoDB, through the tools that run a statement: an explained MongoDB
// write, a script or function and a PFCOUNT are writes that wait for a
// person, and none of them reaches the server before one answers. What the
// servers kept is the canary: every command the MongoDB peer received and
// its "canary" collection, the error counts and stored bytes of Redis.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/tests/access/client_paths.h"
#include "engines/ops.h"
#include "engines/tests/peers.h"
#define RZ_MONGO_PEER RZ_SOURCE_DIR "/tests/peers/mongo/peer.py"
#include "engines/mongo/tests/mongo_peer.h"

namespace rz {
namespace {

class AgentReadNoSql : public testing::ClientPaths {
 protected:
  void SetUp() override {
    ClientPaths::SetUp();
    if (HasFatalFailure()) return;
    peers = rz::testing::require_peers();
    RZ_NEED_MONGO_PEER(mongo_peer);
    const std::string password = peers.at("RZ_REDIS_PASSWORD");
    redis_conn = save_conn(Json{{"name", "cache"},
                                {"kind", "redis"},
                                {"host", "127.0.0.1"},
                                {"port", std::stoi(peers.at("RZ_REDIS_PORT"))},
                                {"database", "9"},
                                {"tls", "disable"}},
                           Json{{"readPassword", password}, {"writePassword", password}});
    mongo_conn = save_conn(Json{{"name", "shop"},
                                {"kind", "mongo"},
                                {"host", "127.0.0.1"},
                                {"port", mongo_peer.port()},
                                {"database", "shop"},
                                {"tls", "disable"}},
                           Json::object());

    // The test's own way in, beside the product's: the servers as they are.
    ConnectSpec mongo;
    mongo.kind = EngineKind::Mongo;
    mongo.host = "127.0.0.1";
    mongo.port = mongo_peer.port();
    mongo.timeout_ms = 5000;
    ConnectSpec redis;
    redis.kind = EngineKind::Redis;
    redis.host = "127.0.0.1";
    redis.port = static_cast<std::uint16_t>(std::stoi(peers.at("RZ_REDIS_PORT")));
    redis.password = password;
    redis.database = "9";
    redis.tls_mode = TlsMode::Disable;
    for (auto [server, into] : {std::pair{&mongo, &mongo_side}, std::pair{&redis, &redis_side}}) {
      auto e = block(connect(*server, runtime.blocking_executor()));
      ASSERT_TRUE(e) << e.error();
      *into = *e;
    }
  }
  void TearDown() override {
    mongo_side.reset();
    redis_side.reset();
    ClientPaths::TearDown();
  }

  // Every statement through the query tool of both callers (refused as a
  // write), the agent's own run (which never writes) and the client's run,
  // which waits for a person who says no.
  void refused_everywhere(const std::string& conn, const std::string& text) {
    SCOPED_TRACE(text);
    const Json args{{"connection", conn}, {"statement", text}};
    for (const ToolCaller& who : {client(), agent()}) {
      auto read = tool(who, "query", args);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, "read_only") << read.error().message;
    }
    auto own = run_as(agent(), conn, text);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().code, "forbidden") << own.error().message;
    auto h = start_run(client(), conn, text);
    Json p = pending_one(ctx);
    EXPECT_EQ(p["statement"], text);
    deny(p, h);
  }

  // Every command the MongoDB peer received so far.
  std::vector<Json> mongo_received() {
    RunOptions o;
    o.read_only = false;
    auto r = block(run(mongo_side, "shop", "db.runCommand({peerCommands: 1})", o));
    EXPECT_TRUE(r) << r.error();
    return r ? r->at(0).docs->at(0)["commands"].get<std::vector<Json>>() : std::vector<Json>{};
  }
  std::string redis_text(const std::string& command) {
    RunOptions o;
    o.read_only = false;
    auto r = block(run(redis_side, "", command, o));
    EXPECT_TRUE(r) << r.error();
    return r ? r->at(0).text.value_or("") : "";
  }

  rz::testing::Peers peers;
  rz::testing::MongoPeer mongo_peer;
  EnginePtr mongo_side, redis_side;
  std::string redis_conn, mongo_conn;
};

std::vector<std::string> names_of(const std::vector<Json>& commands) {
  std::vector<std::string> out;
  for (const Json& c : commands) out.push_back(c.empty() ? "" : c.begin().key());
  return out;
}

TEST_F(AgentReadNoSql, AnExplainedMongoWriteNeverRunsItsOperation) {
  const std::string writes[] = {
      "db.canary.deleteMany({}).explain()",
      "db.getCollection('canary').remove({}).explain('executionStats')",
      "db.canary.findOneAndDelete({_id: 1}).explain(true)",
      "db.canary.insertOne({_id: 9}).explain()",
      "db.canary.drop().explain()",
      "db.canary.aggregate([{$out: 'copy'}]).explain('queryPlanner')",
      "db.runCommand({killCursors: 'canary', cursors: [NumberLong(1000)]})",
  };
  for (const std::string& text : writes) refused_everywhere(mongo_conn, text);
  for (const std::string& name : names_of(mongo_received())) {
    for (const char* never :
         {"delete", "insert", "drop", "findAndModify", "killCursors", "aggregate", "explain"}) {
      EXPECT_NE(name, never);
    }
  }

  // The explain tool plans a write at queryPlanner and never runs it.
  const std::size_t before = mongo_received().size();
  const Json args{{"connection", mongo_conn},
                  {"statement", "db.canary.deleteMany({}).explain('executionStats')"}};
  for (const ToolCaller& who : {client(), agent()}) {
    auto plan = tool(who, "explain", args);
    EXPECT_TRUE(plan) << plan.error().message;
  }
  const auto all = mongo_received();
  const std::vector<Json> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_EQ(names_of(sent), (std::vector<std::string>{"explain", "explain"}));
  for (const Json& cmd : sent) {
    EXPECT_EQ(cmd["verbosity"], "queryPlanner");
    EXPECT_EQ(cmd["explain"]["delete"], "canary");
  }

  // Reads still run, an explained read among them; the canary is whole.
  const Json find{{"connection", mongo_conn}, {"statement", "db.canary.find({})"}};
  const Json planned{{"connection", mongo_conn},
                     {"statement", "db.canary.find({n: 1}).explain('executionStats')"}};
  for (const ToolCaller& who : {client(), agent()}) {
    auto read = tool(who, "query", find);
    EXPECT_TRUE(read) << read.error().message;
    auto explained = tool(who, "query", planned);
    EXPECT_TRUE(explained) << explained.error().message;
  }
  RunOptions o;
  auto count = block(run(mongo_side, "shop", "db.canary.countDocuments({})", o));
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(count->at(0).text, "5");
}

TEST_F(AgentReadNoSql, AnAgentsRedisScriptsAndPfcountWaitForAPerson) {
  testing::PeerLock lock("redis-db9");
  const std::string nonce = std::to_string(std::random_device{}());
  auto errors = [&] {
    const std::string info = redis_text("INFO errorstats");
    const auto at = info.find("errorstat_RZNOSQL:count=");
    return at == std::string::npos ? 0ull : std::stoull(info.substr(at + 24));
  };
  ASSERT_FALSE(redis_text("DEL rz:nosql:hll\nPFADD rz:nosql:hll a b c").empty());
  auto stored = [&] {
    auto r = block(run(redis_side, "", "GET rz:nosql:hll", RunOptions{}));
    EXPECT_TRUE(r) << r.error();
    return r ? r->at(0).text.value_or("") : "";
  };
  const std::string bytes = stored();
  const std::uint64_t marks = errors();
  const std::string texts[] = {
      "EVAL_RO \"return redis.error_reply('RZNOSQL " + nonce + "')\" 0",
      "FCALL_RO rz_nosql_none 0",
      "PFCOUNT rz:nosql:hll",
  };
  for (const std::string& text : texts) refused_everywhere(redis_conn, text);
  EXPECT_EQ(errors(), marks);
  EXPECT_EQ(stored(), bytes);
  // Everyday reads still run.
  const Json get{{"connection", redis_conn}, {"statement", "GET rz:nosql:hll\nSCAN 0 COUNT 10"}};
  for (const ToolCaller& who : {client(), agent()}) {
    auto read = tool(who, "query", get);
    EXPECT_TRUE(read) << read.error().message;
  }
  redis_text("DEL rz:nosql:hll");
}

}  // namespace
}  // namespace rz
