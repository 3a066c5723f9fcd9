// An agent's MongoDB reads against the scripted peer, through the engine
// front as the agent's tools call it: the verdict for Caller::agent, the
// agent's read-only run, and the run a person approves. The canary is what
// the peer received (every command since it started) and the peer's
// "canary" collection, which writes really change: an explained statement
// sends the explain command of its operation and never the operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "engines/mongo/tests/mongo_peer.h"
#include "engines/ops.h"
#include "tests/support/block_on.h"

namespace rz {
namespace {

using testing::MongoPeer;

using testing::go;

RunOptions agent_read() {
  RunOptions o;
  o.read_only = true;
  o.caller = Caller::agent;
  o.auto_limit = 50;
  return o;
}

// How a write runs once a person has approved it.
RunOptions approved() {
  RunOptions o;
  o.read_only = false;
  return o;
}

class MongoAgentRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    if (peer_.port() == 0) return;
    ConnectSpec server;
    server.kind = EngineKind::Mongo;
    server.host = "127.0.0.1";
    server.port = peer_.port();
    server.timeout_ms = 5000;
    server.database = "shop";
    auto e = go(connect(server, testing::test_runtime().blocking_executor()));
    ASSERT_TRUE(e) << e.error();
    engine_ = *e;
  }

  EngineResult<std::vector<QueryResult>> exec(const std::string& text, RunOptions o) {
    return go(run(engine_, "shop", text, o));
  }

  // Every command the peer received so far, in order.
  std::vector<Json> received() {
    auto r = exec("db.runCommand({peerCommands: 1})", approved());
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    return r->at(0).docs->at(0)["commands"].get<std::vector<Json>>();
  }

  // The commands received since `from` of them had been.
  std::vector<Json> received_since(std::size_t from) {
    auto all = received();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  // The canary's documents as the peer holds them.
  std::vector<Json> canary() {
    auto r = exec("db.canary.find({})", approved());
    EXPECT_TRUE(r) << r.error();
    return r ? *r->at(0).docs : std::vector<Json>{};
  }

  MongoPeer peer_;
  EnginePtr engine_;
};

const char* kNoExplainForm =
    "() has no explain form (explain works on find, findOne, aggregate, count, countDocuments, "
    "estimatedDocumentCount, distinct, the updates, the deletes and findOneAnd…)";

std::string agent_explain_reason(const std::string& op) {
  return "explain of " + op +
         ": an agent's explain of a write waits for a person, like the write itself";
}

// The first key of a command: its name.
std::string command_name(const Json& cmd) {
  return cmd.is_object() && !cmd.empty() ? cmd.begin().key() : "";
}

// Writes explained: the agent's verdict is a write, its read-only run sends
// nothing, and once approved the run sends the explain command wrapping
// the operation's own command at the verbosity asked, never the operation.
TEST_F(MongoAgentRead, AnExplainedWriteWaitsAndThenOnlyExplains) {
  RZ_NEED_MONGO_PEER(peer_);
  struct Case {
    std::string text;
    std::string reason;     // the agent's
    std::string inner;      // the command explain wraps
    std::string verbosity;  // the one sent
    bool person_write;      // beyond queryPlanner a person's is a write too
  };
  const Case cases[] = {
      {"db.canary.deleteMany({}).explain()", agent_explain_reason("deleteMany"), "delete",
       "queryPlanner", false},
      {"db.canary.deleteOne({_id: 1}).explain('executionStats')", agent_explain_reason("deleteOne"),
       "delete", "executionStats", true},
      {"db.getCollection('canary').remove({}).explain()", agent_explain_reason("remove"), "delete",
       "queryPlanner", false},
      {"db.canary.updateMany({}, {$set: {n: 0}}).explain(true)", agent_explain_reason("updateMany"),
       "update", "allPlansExecution", true},
      {"db.canary.update({}, {$set: {n: 0}}, {multi: true}).explain(false)",
       agent_explain_reason("update"), "update", "queryPlanner", false},
      {"db.canary.replaceOne({_id: 2}, {x: 1}).explain()", agent_explain_reason("replaceOne"),
       "update", "queryPlanner", false},
      {"db.canary.findOneAndDelete({_id: 3}).explain('allPlansExecution')",
       agent_explain_reason("findOneAndDelete"), "findAndModify", "allPlansExecution", true},
      {"db.canary.findOneAndUpdate({_id: 3}, {$set: {n: 9}})\n  // only the plan\n  .explain()",
       agent_explain_reason("findOneAndUpdate"), "findAndModify", "queryPlanner", false},
      {"db.canary.deleteMany({}) /* a */ . explain ( /* b */ )", agent_explain_reason("deleteMany"),
       "delete", "queryPlanner", false},
      {"db.runCommand({explain: {delete: 'canary', deletes: [{q: {}, limit: 0}]}, "
       "verbosity: 'queryPlanner'})",
       agent_explain_reason("delete"), "delete", "queryPlanner", false},
      {"db.runCommand({explain: {findAndModify: 'canary', query: {}, remove: true}})",
       agent_explain_reason("findAndModify"), "findAndModify", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto agent = go(classify(engine_, c.text, Caller::agent));
    ASSERT_TRUE(agent) << agent.error();
    EXPECT_TRUE(agent->write);
    EXPECT_EQ(agent->reason.value_or(""), c.reason);
    auto person = go(classify(engine_, c.text, Caller::person));
    ASSERT_TRUE(person) << person.error();
    EXPECT_EQ(person->write, c.person_write);

    const std::size_t before = received().size();
    auto refused = exec(c.text, agent_read());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EngineError::read_only(c.reason));
    // Nothing would be touched, so nothing is counted for the approval.
    auto estimate = go(estimate_write(engine_, "shop", c.text));
    ASSERT_TRUE(estimate) << estimate.error();
    EXPECT_EQ(*estimate, std::nullopt);
    EXPECT_EQ(received_since(before), std::vector<Json>{});

    auto ran = exec(c.text, approved());
    ASSERT_TRUE(ran) << ran.error();
    const auto sent = received_since(before);
    ASSERT_EQ(sent.size(), 1u) << Json(sent).dump();
    ASSERT_EQ(command_name(sent[0]), "explain");
    ASSERT_EQ(command_name(sent[0]["explain"]), c.inner);
    EXPECT_EQ(sent[0]["explain"][c.inner], "canary");
    EXPECT_EQ(sent[0].value("verbosity", Json("")), c.verbosity);
    // The plan comes back; the canary is as it was.
    EXPECT_EQ(ran->at(0).docs->at(0)["queryPlanner"]["namespace"], "shop.canary");
    EXPECT_EQ(canary().size(), 5u);
  }
  for (const Json& doc : canary()) EXPECT_FALSE(doc.contains("touched")) << doc.dump();
}

// The operations the server cannot explain, and the pipelines that write:
// a write for everyone, and no run sends anything, approved or not.
TEST_F(MongoAgentRead, WhatHasNoExplainFormNeverRuns) {
  RZ_NEED_MONGO_PEER(peer_);
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string out_or_merge = "explain of an aggregate with $out / $merge is not run";
  const Case cases[] = {
      {"db.canary.insertOne({_id: 10}).explain()", "insertOne" + std::string(kNoExplainForm)},
      {"db.canary.insertMany([{_id: 11}]).explain('queryPlanner')",
       "insertMany" + std::string(kNoExplainForm)},
      {"db.canary.insert({_id: 12}).explain(false)", "insert" + std::string(kNoExplainForm)},
      {"db.canary.drop().explain()", "drop" + std::string(kNoExplainForm)},
      {"db.canary.bulkWrite([{deleteMany: {filter: {}}}]).explain()",
       "bulkWrite" + std::string(kNoExplainForm)},
      {"db.canary.createIndex({n: 1}).explain()", "createIndex" + std::string(kNoExplainForm)},
      {"db.canary.renameCollection('gone').explain()",
       "renameCollection" + std::string(kNoExplainForm)},
      {"db.canary.aggregate([{$out: 'copy'}]).explain('executionStats')", out_or_merge},
      {"db.canary.aggregate([{$match: {}}, {$merge: {into: 'copy'}}]).explain()", out_or_merge},
      {"db.canary.aggregate([{$facet: {a: [{$out: 'copy'}]}}]).explain(true)", out_or_merge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const Caller caller : {Caller::agent, Caller::person}) {
      auto verdict = go(classify(engine_, c.text, caller));
      ASSERT_TRUE(verdict) << verdict.error();
      EXPECT_TRUE(verdict->write);
      EXPECT_EQ(verdict->reason.value_or(""), c.reason);
    }
    const std::size_t before = received().size();
    auto refused = exec(c.text, agent_read());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EngineError::read_only(c.reason));
    auto approved_run = exec(c.text, approved());
    ASSERT_FALSE(approved_run);
    EXPECT_EQ(approved_run.error(), EngineError::unsupported(c.reason));
    EXPECT_EQ(received_since(before), std::vector<Json>{});
  }
  EXPECT_EQ(canary().size(), 5u);
  // Nor does the explain tool plan them.
  auto plan = go(explain(engine_, "shop", "db.canary.aggregate([{$out: 'copy'}])"));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, EngineErrorKind::Unsupported);
}

// Chains the parser refuses: no verdict, no run, nothing sent.
TEST_F(MongoAgentRead, ChainsThatSayOneThingAndWouldDoAnotherDoNotParse) {
  RZ_NEED_MONGO_PEER(peer_);
  const std::string texts[] = {
      "db.canary.deleteMany({}).explain().explain('executionStats')",
      "db.canary.find().explain().count()",
      "db.canary.deleteMany({}).limit(1)",
      "db.canary.updateMany({}, {$set: {n: 0}}).sort({n: 1})",
      "db.canary.deleteMany({}).explain('bogus')",
      "db.canary.deleteMany({}).explain({verbosity: 'queryPlanner'})",
  };
  const std::size_t before = received().size();
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto verdict = go(classify(engine_, text, Caller::agent));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind, EngineErrorKind::Parse);
    for (const RunOptions& o : {agent_read(), approved()}) {
      auto r = exec(text, o);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), verdict.error());
    }
  }
  EXPECT_EQ(received_since(before), std::vector<Json>{});
  EXPECT_EQ(canary().size(), 5u);
}

// Commands that change another client's cursors wait for a person.
TEST_F(MongoAgentRead, CursorCommandsAreWrites) {
  RZ_NEED_MONGO_PEER(peer_);
  const std::pair<std::string, std::string> cases[] = {
      {"db.runCommand({killCursors: 'canary', cursors: [NumberLong(1000)]})",
       "killCursors ends cursors, other clients' among them"},
      {"db.adminCommand({killCursors: 'canary', cursors: [NumberLong(1000)]})",
       "killCursors ends cursors, other clients' among them"},
      {"db.runCommand({getMore: NumberLong(1000), collection: 'canary'})",
       "getMore moves a cursor on, another client's among them"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    for (const Caller caller : {Caller::agent, Caller::person}) {
      auto verdict = go(classify(engine_, text, caller));
      ASSERT_TRUE(verdict) << verdict.error();
      EXPECT_EQ(verdict->reason.value_or("read"), reason);
    }
    const std::size_t before = received().size();
    auto r = exec(text, agent_read());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::read_only(reason));
    EXPECT_EQ(received_since(before), std::vector<Json>{});
  }
}

// An agent's everyday reads run, and an explain of a read is one: it sends
// the explain command alone.
TEST_F(MongoAgentRead, EverydayReadsAndExplainsOfReadsRun) {
  RZ_NEED_MONGO_PEER(peer_);
  struct Case {
    std::string text;
    std::string sent;       // the command name the peer gets
    std::string inner;      // for an explain, the command it wraps
    std::string verbosity;  // and its verbosity
  };
  const Case cases[] = {
      {"db.canary.find({n: 2})", "find", "", ""},
      {"db.canary.findOne({})", "find", "", ""},
      {"db.canary.aggregate([{$match: {}}])", "aggregate", "", ""},
      {"db.canary.countDocuments({})", "count", "", ""},
      {"db.canary.find({n: 2}).sort({n: 1}).explain()", "explain", "find", "queryPlanner"},
      {"db.canary.find().explain('executionStats')", "explain", "find", "executionStats"},
      {"db.canary.aggregate([{$match: {n: 1}}]).explain(true)", "explain", "aggregate",
       "allPlansExecution"},
      {"db.canary.countDocuments({n: 1}).explain()", "explain", "count", "queryPlanner"},
      {"db.canary.distinct('n', {}).explain('executionStats')", "explain", "distinct",
       "executionStats"},
      {"db.runCommand({explain: {find: 'canary'}, verbosity: 'queryPlanner'})", "explain", "find",
       "queryPlanner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto verdict = go(classify(engine_, c.text, Caller::agent));
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_FALSE(verdict->write) << verdict->reason.value_or("");
    const std::size_t before = received().size();
    auto r = exec(c.text, agent_read());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->at(0).write);
    const auto sent = received_since(before);
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(command_name(sent[0]), c.sent);
    if (!c.inner.empty()) {
      ASSERT_EQ(sent.size(), 1u);
      ASSERT_EQ(command_name(sent[0]["explain"]), c.inner);
      EXPECT_EQ(sent[0]["verbosity"], c.verbosity);
      EXPECT_TRUE(r->at(0).docs->at(0).contains("queryPlanner"));
      EXPECT_EQ(r->at(0).docs->at(0).contains("executionStats"), c.verbosity != "queryPlanner");
    }
  }
  auto found = exec("db.canary.find({})", agent_read());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->at(0).docs->size(), 5u);
}

// The peer answers explain as a server does, refusals included: a person's
// explain at queryPlanner is sent, and what the server cannot explain comes
// back as its error.
TEST_F(MongoAgentRead, ThePeerRefusesWhatAServerCannotExplain) {
  RZ_NEED_MONGO_PEER(peer_);
  const std::pair<std::string, std::string> cases[] = {
      {"db.runCommand({explain: {insert: 'canary', documents: [{_id: 20}]}, "
       "verbosity: 'queryPlanner'})",
       "Cannot explain cmd: insert (IllegalOperation)"},
      {"db.runCommand({explain: {drop: 'canary'}, verbosity: 'queryPlanner'})",
       "Cannot explain cmd: drop (IllegalOperation)"},
      {"db.runCommand({explain: {frob: 'canary'}, verbosity: 'queryPlanner'})",
       "Explain failed due to unknown command: frob (CommandNotFound)"},
      {"db.runCommand({explain: {find: 'canary'}, verbosity: 'everything'})",
       "Enumeration value 'everything' for field 'explain.verbosity' is not a valid value. "
       "(BadValue)"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = exec(text, RunOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  }
  EXPECT_EQ(canary().size(), 5u);
}

}  // namespace
}  // namespace rz
