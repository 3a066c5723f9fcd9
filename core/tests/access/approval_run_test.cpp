// Writes of outside MCP clients against the real PostgreSQL server: each
// waits as a pending approval until a person answers through
// approval.answer / approval.respond, or the time limit passes, and runs at
// most once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "base/lang.h"
#include "core/access/access.h"
#include "core/access/permit.h"
#include "core/browse/run.h"
#include "core/entry/methods.h"
#include "core/mcp/tool_call.h"
#include "core/records/app_state.h"
#include "core/records/history.h"
#include "core/runtime/core.h"
#include "core/runtime/dispatcher.h"
#include "core/tests/core_fixture.h"
#include "core/tests/pg_object.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "seal/random.h"

namespace rz {
namespace {

using testing::CoreFixture;

class ApprovalRun : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    const rz::testing::Peers loaded = rz::testing::require_peers();
    set_ui_lang(Lang::en);
    Workspace team = rz::testing::acme_team();
    team.objects.push_back(rz::testing::postgres_object(loaded, "c-dev", "e-dev", "m1"));
    workspace_handle(core->spaces, "team-a")->replace(team);
    rz::testing::trust_team_policy(core, team);
    change_prefs([](Prefs& p) { p.confirm_writes_in_test = false; });
    table = "rz_appr_" + seal::new_id().substr(0, 8);
    ASSERT_TRUE(run(ui(), "CREATE TABLE " + table + " (a int)"));
  }
  void TearDown() override {
    // Tidying up only: a table left behind fails no test.
    if (!table.empty() && core) (void)run(ui(), "DROP TABLE IF EXISTS " + table);
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }

  ToolCaller ui() { return request_origin(ctx, std::nullopt); }
  ToolCaller client() {
    ToolCaller c;
    c.workspace = "team-a";
    c.name = "Claude Code";
    c.mcp = true;
    return c;
  }
  RunRequest request(const std::string& stmt) {
    RunRequest r;
    r.conn_id = "c-dev";
    r.stmt = stmt;
    return r;
  }
  Result<Json> run(ToolCaller who, const std::string& stmt) {
    return block(run_for_caller(core, ctx, std::move(who), request(stmt)));
  }
  JoinHandle<Result<Json>> start(ToolCaller who, const std::string& stmt) {
    return spawn(runtime.executor(), run_for_caller(core, ctx, std::move(who), request(stmt)));
  }
  Result<Json> finish(const JoinHandle<Result<Json>>& h) {
    auto joined = block(h.join());
    EXPECT_TRUE(joined.has_value());
    return joined ? *joined : fail(RpcError::msg(ErrorCode::internal, "the run was lost"));
  }
  std::int64_t rows() {
    auto r = run(ui(), "SELECT count(*)::int FROM " + table);
    EXPECT_TRUE(r) << r.error().message;
    return r ? (*r)["results"][0]["rows"][0][0].get<std::int64_t>() : -1;
  }
  std::string insert() { return "INSERT INTO " + table + " VALUES (1)"; }

  const Ctx ctx = Ctx{}.in_workspace("team-a");
  std::string table;
};

TEST_F(ApprovalRun, AnAllowedWriteRunsOnceAndASecondAnswerIsRefused) {
  auto h = start(client(), insert());
  Json p = pending_one(ctx);
  EXPECT_EQ(p["source"], "mcp");
  EXPECT_EQ(p["statement"], insert());
  EXPECT_EQ(p["state"], "pending");
  EXPECT_EQ(rows(), 0);  // nothing reaches the server before the answer

  auto answered = call("approval.answer", Json{{"id", p["id"]}, {"decision", "allow"}}, ctx);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ((*answered)["state"], "allowed");
  auto again = call("approval.answer", Json{{"id", p["id"]}, {"decision", "allow"}}, ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "not_found");

  auto out = finish(h);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)["account"], "write");
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(call("approval.pending", nullptr, ctx)->empty());
}

TEST_F(ApprovalRun, DeniedExpiredAndRevokedWritesWriteNothing) {
  auto denied = start(client(), insert());
  Json p = pending_one(ctx);
  ASSERT_TRUE(call("approval.respond", Json{{"id", p["id"]}, {"allow", false}}, ctx));
  auto out = finish(denied);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "cancelled");

  core->approvals.ttl.set(std::chrono::seconds(1));
  auto late = start(client(), insert());
  p = pending_one(ctx);
  out = finish(late);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "approval_expired");
  auto after = call("approval.answer", Json{{"id", p["id"]}, {"decision", "allow"}}, ctx);
  ASSERT_FALSE(after);
  core->approvals.ttl.set(std::chrono::seconds(600));

  // A token that no longer exists when the person allows the write.
  ToolCaller gone = client();
  gone.token_id = "no-such-token";
  auto revoked = start(gone, insert());
  p = pending_one(ctx);
  EXPECT_EQ(p["token"]["id"], "no-such-token");
  ASSERT_TRUE(call("approval.respond", Json{{"id", p["id"]}, {"allow", true}}, ctx));
  out = finish(revoked);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "read_only");

  // The role made read-only during the wait.
  auto narrowed = start(client(), insert());
  p = pending_one(ctx);
  workspace_handle(core->spaces, "team-a")->edit([&](Workspace& w) {
    w.roles[0].access["e-dev"] = Access::read;
  });
  ASSERT_TRUE(call("approval.respond", Json{{"id", p["id"]}, {"allow", true}}, ctx));
  out = finish(narrowed);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "read_only");
  workspace_handle(core->spaces, "team-a")->edit([&](Workspace& w) {
    w.roles[0].access["e-dev"] = Access::write;
  });

  // A token for Dev only whose connection moves to another environment
  // during the wait: the token's own limits are read for where it is now.
  ASSERT_TRUE(core->store->exec(
      "INSERT INTO mcp_tokens (id, hash, data) VALUES ('t-dev', 'h-dev', ?)",
      {to_text(Json{{"id", "t-dev"}, {"name", "dev only"}, {"envIds", {"e-dev"}}})}));
  ToolCaller dev_only = client();
  dev_only.token_id = "t-dev";
  auto moved = start(dev_only, insert());
  p = pending_one(ctx);
  {
    auto handle = workspace_handle(core->spaces, "team-a");
    handle->edit([](Workspace& ws) {
      ws.envs.push_back({"e-ops", "Ops", false, false, "full", 2, 0});
      ws.roles[0].access["e-ops"] = Access::write;
      ws.objects[0].env_id = "e-ops";
    });
  }
  ASSERT_TRUE(call("approval.respond", Json{{"id", p["id"]}, {"allow", true}}, ctx));
  out = finish(moved);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "read_only");
  workspace_handle(core->spaces, "team-a")->edit([&](Workspace& w) {
    w.objects[0].env_id = "e-dev";
  });

  EXPECT_EQ(rows(), 0);
}

TEST_F(ApprovalRun, TheBuiltInAgentNeverWritesAndAutoApprovedClientsDoNotWait) {
  ToolCaller agent = client();
  agent.mcp = false;
  agent.agent = true;
  auto refused = run(agent, insert());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "forbidden");

  ToolCaller trusted = client();
  trusted.auto_approve_writes = true;
  auto ran = run(trusted, insert());
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(rows(), 1);
}

TEST_F(ApprovalRun, TheAiPolicyDecidesWhatAgentsAndClientsMayRead) {
  ToolCaller agent = client();
  agent.mcp = false;
  agent.agent = true;
  struct Case {
    const char* policy;
    ToolCaller who;
    bool runs;
  };
  const std::vector<Case> cases{
      {"full", client(), true},    {"full", agent, true},    {"full", ui(), true},
      {"schema", client(), false}, {"schema", agent, false}, {"schema", ui(), true},
      {"off", client(), false},    {"off", agent, false},    {"off", ui(), true},
  };
  const std::string read = "SELECT count(*) FROM " + table;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + c.who.name);
    workspace_handle(core->spaces, "team-a")->edit([&](Workspace& w) {
      w.envs[0].ai_policy = c.policy;
    });
    auto out = run(c.who, read);
    EXPECT_EQ(bool(out), c.runs) << (out ? to_text(*out) : out.error().message);
    if (out) continue;
    EXPECT_EQ(out.error().code, "forbidden");
    // The refusal is in the history, as a read that never reached the server.
    auto listed = history_list(core, ctx, std::nullopt, 1);
    ASSERT_TRUE(listed && listed->size() == 1u);
    const Json& last = (*listed)[0];
    EXPECT_EQ(last["ok"], false) << to_text(last);
    EXPECT_EQ(last["statement"], read);
    EXPECT_EQ(last["error"], out.error().message);
  }
}

// Writes disguised as reads, sent by an outside client and by the built-in
// agent through every tool that runs a statement: none reaches the server
// before a person answers, the estimate of the approval card included, and
// a stored widget statement is judged the same way whoever refreshes it.
TEST_F(ApprovalRun, AWriteDisguisedAsAReadWaitsForAPersonWhoeverSendsIt) {
  const std::string bump = table + "_bump";
  ASSERT_TRUE(run(ui(), "CREATE FUNCTION " + bump + "() RETURNS int LANGUAGE sql VOLATILE AS " +
                            "'INSERT INTO " + table + " VALUES (7) RETURNING 1'"));
  ASSERT_TRUE(run(ui(), "CREATE VIEW " + table + "_v AS SELECT " + bump + "() AS b"));
  auto large_objects = [&] {
    auto r = run(ui(), "SELECT count(*)::int FROM pg_largeobject_metadata");
    return r ? (*r)["results"][0]["rows"][0][0].get<std::int64_t>() : -1;
  };
  const std::int64_t objects = large_objects();
  const std::string disguises[] = {
      "SET U&\"default\\005Ftransaction\\005Fread\\005Fonly\" = off; SELECT " + bump + "()",
      "SELECT query_to_xml('select " + bump + "()', true, true, '')",
      "SELECT lo_from_bytea(0, 'x')",
      "SELECT " + bump + "()",
      "SELECT * FROM " + table + "_v",
  };
  ToolCaller agent = client();
  agent.mcp = false;
  agent.agent = true;
  for (const std::string& text : disguises) {
    const Json args{{"connection", "c-dev"}, {"statement", text}};
    for (const ToolCaller& who : {client(), agent}) {
      auto read = block(call_mcp_tool(core, ctx, who, "query", args));
      ASSERT_FALSE(read) << text;
      EXPECT_EQ(read.error().code, "read_only") << text << ": " << read.error().message;
      // Whatever explain answers, it must not write; the checks below see to it.
      (void)block(call_mcp_tool(core, ctx, who, "explain", args));
    }
    EXPECT_FALSE(run(agent, text)) << text;
    auto widget = call("widget.data", Json{{"connId", "c-dev"}, {"statement", text}}, ctx);
    EXPECT_FALSE(widget) << text;

    // The client's execute waits for a person, who sees a write.
    auto h = start(client(), text);
    Json p = pending_one(ctx);
    EXPECT_EQ(p["statement"], text);
    EXPECT_EQ(rows(), 0) << text;
    ASSERT_TRUE(call("approval.respond", Json{{"id", p["id"]}, {"allow", false}}, ctx));
    EXPECT_FALSE(finish(h)) << text;
    ASSERT_EQ(rows(), 0) << text;
    ASSERT_EQ(large_objects(), objects) << text;
  }
  // A plain read of either still runs, and the person's own run keeps its
  // rules.
  const Json plain{{"connection", "c-dev"}, {"statement", "SELECT count(*) FROM " + table}};
  auto read = block(call_mcp_tool(core, ctx, client(), "query", plain));
  EXPECT_TRUE(read) << read.error().message;
  EXPECT_TRUE(run(agent, "SELECT count(*) FROM " + table));
  EXPECT_TRUE(run(ui(), "SET statement_timeout = 0; SELECT 1"));
}

// The automatic row limit follows the caller: the person's editor limit
// for the person alone, the row cap for agents and outside clients, and
// the run record names the limit that was applied.
// A person's run of one SELECT and an outside client's query each decide
// on one version of the workspace: it is read once, under one hold, and
// the access is decided once, by one permit, with the role in force asked
// for once.
TEST_F(ApprovalRun, ARunAndAQueryEachReadTheWorkspaceOnce) {
  auto handle = workspace_handle(core->spaces, "team-a");
  struct Case {
    const char* who;
    std::function<Result<Json>()> go;
  };
  const Case cases[] = {
      {"the person's run",
       [&] {
         return block(
             dispatch(core, ctx, "run", Json{{"connId", "c-dev"}, {"stmt", "SELECT 1 AS a"}}));
       }},
      {"the client's query",
       [&] {
         return block(call_mcp_tool(core, ctx, client(), "query",
                                    Json{{"connection", "c-dev"}, {"statement", "SELECT 1 AS a"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // The history row of the read before is written once the answer has
    // gone: it settles first, so that its own read is not counted here.
    ASSERT_TRUE(rz::testing::eventually([&] {
      const auto seen = handle->snapshots_taken();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return handle->snapshots_taken() == seen;
    }));
    const auto reads = handle->snapshots_taken();
    const auto asks = trusted_role_asks();
    const auto permits = permits_answered();
    auto out = c.go();
    ASSERT_TRUE(out) << out.error().message;
    const auto call_reads = handle->snapshots_taken() - reads;
    const auto call_asks = trusted_role_asks() - asks;
    const auto call_permits = permits_answered() - permits;
    std::printf("%s: %llu workspace reads, %llu role asks, %llu permits\n", c.who,
                static_cast<unsigned long long>(call_reads),
                static_cast<unsigned long long>(call_asks),
                static_cast<unsigned long long>(call_permits));
    EXPECT_EQ(call_reads, 1u);
    EXPECT_EQ(call_permits, 1u);
    EXPECT_EQ(call_asks, 1u);
  }
}

TEST_F(ApprovalRun, TheAutomaticRowLimitFollowsTheCaller) {
  const std::string text = "SELECT g FROM generate_series(1, 800) g";
  auto person = run(ui(), text);
  ASSERT_TRUE(person) << person.error().message;
  EXPECT_EQ((*person)["results"][0]["rows"].size(), 500u);
  EXPECT_EQ((*person)["limited"], 500);
  for (ToolCaller who : {client(), [this] {
                           ToolCaller a = client();
                           a.mcp = false;
                           a.agent = true;
                           return a;
                         }()}) {
    auto out = run(who, text);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["results"][0]["rows"].size(), 800u);
    EXPECT_EQ((*out)["limited"], 10000);
  }
}

}  // namespace
}  // namespace rz
