// Writes of an outside agent through the real program: the MCP SDK client
// calls `execute` on the windowless host's MCP server against the real
// PostgreSQL and MariaDB, and the test answers as the person at this
// computer (approval.pending, approval.answer) while the client's call
// waits on its event stream. What each answer leaves is read back from the
// server itself: a write runs exactly once when allowed and never
// otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/tests/mcp_host.h"
#include "desktop/tests/mcp_sdk.h"
#include "engines/tests/peers.h"
#include "tests/support/missing_peer.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

using rz::testing::kApprovalWait;

class McpApproval : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!rz::testing::mcp_client_installed())
      RZ_MISSING_PEER("the MCP SDK client is not installed (scripts/setup)");
    run = std::make_unique<rz::testing::McpHostRun>(rz::testing::require_peers(), GetParam());
  }

  // The outside agent's call, in a node process of its own.
  std::future<Json> call_async(std::string tool, Json args, std::string mode = "call",
                               std::string extra = {}) {
    return std::async(std::launch::async, [u = run->url, t = run->token, tool, args, mode, extra] {
      return rz::testing::mcp_tool_call(u, t, tool, args, mode, extra);
    });
  }
  std::future<Json> execute_async(const std::string& stmt, std::string on = {},
                                  std::string mode = "call", std::string extra = {}) {
    return call_async("execute",
                      Json{{"connection", on.empty() ? run->conn : on}, {"statement", stmt}}, mode,
                      extra);
  }

  // The outcome of a waiting call: its structured answer, or its tool error.
  static Json answer_of(std::future<Json>& call) {
    if (call.wait_for(kApprovalWait) != std::future_status::ready) {
      ADD_FAILURE() << "the client's call did not end";
      return Json::object();
    }
    Json r = call.get();
    EXPECT_TRUE(r.contains("answer")) << to_text(r);
    return r.contains("answer") ? r["answer"] : Json::object();
  }
  static Json error_of(std::future<Json>& call) {
    Json a = answer_of(call);
    EXPECT_EQ(a["isError"], true) << to_text(a);
    return a.value("structuredContent", Json::object()).value("error", Json::object());
  }

  std::unique_ptr<rz::testing::McpHostRun> run;
};

TEST_P(McpApproval, AReadRunsAndAnAllowedWriteRunsExactlyOnce) {
  run->start();
  ASSERT_FALSE(HasFatalFailure());
  // A read needs nobody.
  auto read =
      call_async("query", Json{{"connection", run->conn}, {"statement", "SELECT 1 + 1 AS two"}});
  Json got = answer_of(read);
  EXPECT_EQ(got["isError"], false) << to_text(got);
  EXPECT_EQ(to_text(got["structuredContent"]["results"][0]["rows"]), "[[2]]") << to_text(got);
  EXPECT_EQ(got["structuredContent"]["account"], "read");

  const std::string stmt = run->insert(1);
  auto write = execute_async(stmt);
  Json asked = run->next_event("approval");
  const std::string id = asked.value("id", "");
  EXPECT_EQ(asked["statement"], stmt);
  EXPECT_EQ(asked["state"], "pending");
  EXPECT_EQ(asked["source"], "mcp");
  EXPECT_EQ(asked["tokenName"], "sdk");
  EXPECT_EQ(asked["token"]["id"], run->token_id);
  EXPECT_EQ(asked["envName"], "Dev");
  EXPECT_EQ(asked["connName"], std::string(GetParam()) + "-Dev");
  Json pending = run->host->call("approval.pending")["result"];
  ASSERT_EQ(pending.size(), 1u) << to_text(pending);
  EXPECT_EQ(pending[0]["id"], id);
  // Keep-alives flow while the person reads it; nothing is written yet.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(write.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(run->table_rows(), "[]");

  // Two answers at once: exactly one settles the approval.
  run->host->send(Json("first"), "approval.answer", Json{{"id", id}, {"decision", "allow"}});
  run->host->send(Json("second"), "approval.answer", Json{{"id", id}, {"decision", "allow"}});
  std::vector<Json> answers{run->host->answer(Json("first")), run->host->answer(Json("second"))};
  int settled = 0;
  for (const auto& a : answers) {
    if (a.contains("result")) {
      ++settled;
      EXPECT_EQ(a["result"]["state"], "allowed");
      EXPECT_EQ(to_text(a["result"]["answeredBy"]), R"({"kind":"local"})");
    } else {
      EXPECT_EQ(a["error"]["code"], "not_found") << to_text(a);
      EXPECT_EQ(a["error"]["message"], "This approval is already closed");
    }
  }
  EXPECT_EQ(settled, 1) << to_text(answers);

  Json done = answer_of(write);
  EXPECT_EQ(done["isError"], false) << to_text(done);
  EXPECT_EQ(done["structuredContent"]["account"], "write");
  EXPECT_TRUE(
      done["structuredContent"]["summary"].get<std::string>().starts_with("1 row affected · "))
      << to_text(done);
  Json resolved = run->next_event("approval.resolved", id);
  EXPECT_EQ(resolved["allowed"], true);
  EXPECT_EQ(resolved["state"], "allowed");
  // A late answer, and a replay of the first, change nothing.
  EXPECT_EQ(run->answer(id, Json{{"decision", "allow"}})["error"]["code"], "not_found");
  EXPECT_EQ(run->answer(id, Json{{"decision", "deny"}})["error"]["code"], "not_found");
  EXPECT_EQ(run->host->call("approval.pending")["result"], Json::array());
  EXPECT_EQ(run->table_rows(), "[[1]]");
  EXPECT_TRUE(run->refusals().empty());
}

TEST_P(McpApproval, AQueryThatCannotBeReadIsToBeMendedNotSentToExecute) {
  run->start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string why = std::string(GetParam()) == "postgres"
                              ? "syntax error at or near \"SELEC\""
                              : "SELEC begins no statement";
  struct Case {
    std::string statement, message;
  } cases[] = {
      {"SELEC 1", "The statement could not be read (" + why +
                      "), so it does not run as a read: check how it is written"},
      {run->insert(1), "query only runs reads; use execute for writes (the user approves them)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto call = call_async("query", Json{{"connection", run->conn}, {"statement", c.statement}});
    Json error = error_of(call);
    EXPECT_EQ(error["code"], "read_only") << to_text(error);
    EXPECT_EQ(error["message"], c.message);
  }
  EXPECT_EQ(run->host->call("approval.pending")["result"], Json::array());
  EXPECT_EQ(run->table_rows(), "[]");
}

TEST_P(McpApproval, DeniedAndRevokedWritesWriteNothing) {
  run->start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string denied = run->insert(2);
  auto write = execute_async(denied);
  const std::string id = run->next_event("approval").value("id", "");
  Json settled = run->answer(id, Json{{"decision", "deny"}});
  EXPECT_EQ(settled["result"]["state"], "denied") << to_text(settled);
  Json refused = error_of(write);
  EXPECT_EQ(refused["code"], "cancelled");
  EXPECT_EQ(refused["message"], "The user denied this write in Rozuzover");
  Json resolved = run->next_event("approval.resolved", id);
  EXPECT_EQ(resolved["allowed"], false);
  EXPECT_EQ(resolved["state"], "denied");

  // The token is revoked while its write waits: the write is cancelled
  // with it, and leaves nothing for a person to allow.
  const std::string orphaned = run->insert(3);
  auto late = execute_async(orphaned);
  const std::string id2 = run->next_event("approval").value("id", "");
  ASSERT_TRUE(run->host->call("mcp.tokens.revoke", Json{{"id", run->token_id}}).contains("result"));
  EXPECT_EQ(run->next_event("approval.resolved", id2)["state"], "cancelled");
  EXPECT_EQ(run->host->call("approval.pending")["result"], Json::array());
  EXPECT_EQ(run->answer(id2, Json{{"decision", "allow"}})["error"]["code"], "not_found");
  Json gone = error_of(late);
  EXPECT_EQ(gone["code"], "cancelled") << to_text(gone);

  EXPECT_EQ(run->table_rows(), "[]");
  EXPECT_EQ(run->refusals(), (std::vector<std::string>{"Approval denied", "Approval cancelled"}));
}

TEST_P(McpApproval, AnUnansweredWriteExpires) {
  run->start({"ROZUZOVER_APPROVAL_TTL_SECONDS=2"});
  ASSERT_FALSE(HasFatalFailure());
  const std::string stmt = run->insert(4);
  auto write = execute_async(stmt);
  Json asked = run->next_event("approval");
  const std::string id = asked.value("id", "");
  Json refused = error_of(write);
  EXPECT_EQ(refused["code"], "approval_expired");
  EXPECT_EQ(refused["message"],
            "Nobody approved this write within 10 minutes: the request expired and nothing was "
            "written. Ask again if it's still needed.");
  Json resolved = run->next_event("approval.resolved", id);
  EXPECT_EQ(resolved["state"], "expired");
  EXPECT_TRUE(resolved["answeredBy"].is_null());
  EXPECT_EQ(run->answer(id, Json{{"decision", "allow"}})["error"]["code"], "not_found");
  EXPECT_EQ(run->table_rows(), "[]");
  EXPECT_EQ(run->refusals(), std::vector<std::string>{"Approval expired"});
}

// A client that gives up on its call, by cancelling it (the SDK does so at
// its time limit, keeping its session) or by going away, ends the wait:
// nobody can allow a write whose answer no one would hear. The keep-alive
// period is long in the first case, so only the cancellation can end it.
TEST_P(McpApproval, AWriteWhoseClientGivesUpEndsCancelled) {
  struct Case {
    const char* name;
    const char* keepalive_ms;
    const char* mode;
    const char* extra;
  };
  for (const Case& c :
       {Case{"cancelled", "60000", "call", "1500 4000"}, Case{"gone", "100", "abandon", "1500"}}) {
    SCOPED_TRACE(c.name);
    auto peers = rz::testing::load_peers();
    run = std::make_unique<rz::testing::McpHostRun>(*peers, GetParam());
    run->start({std::string("ROZUZOVER_MCP_KEEPALIVE_MS=") + c.keepalive_ms});
    ASSERT_FALSE(HasFatalFailure());
    const std::string stmt = run->insert(8);
    auto write = execute_async(stmt, {}, c.mode, c.extra);
    const std::string id = run->next_event("approval").value("id", "");
    Json resolved = run->next_event("approval.resolved", id);
    EXPECT_EQ(resolved["state"], "cancelled") << to_text(resolved);
    EXPECT_TRUE(resolved["answeredBy"].is_null());
    if (std::string(c.mode) == "call") {
      // Ended while the client still holds its session open.
      EXPECT_EQ(write.wait_for(0s), std::future_status::timeout);
    }
    EXPECT_EQ(run->answer(id, Json{{"decision", "allow"}})["error"]["code"], "not_found");
    EXPECT_EQ(run->host->call("approval.pending")["result"], Json::array());
    ASSERT_EQ(write.wait_for(kApprovalWait), std::future_status::ready);
    Json seen = write.get();
    if (std::string(c.mode) == "call") {
      EXPECT_EQ(seen["failure"]["code"], -32001) << to_text(seen);
    }
    EXPECT_EQ(run->table_rows(), "[]");
  }
}

// A token that auto-approves writes needs nobody outside protected
// environments; in a protected one its write still waits, and allowing it
// takes the environment's name.
TEST_P(McpApproval, AutoApprovedWritesWaitOnlyInProtectedEnvironments) {
  run->start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string prod = run->save_conn("Prod", true);
  ASSERT_FALSE(prod.empty());
  run->new_token(Json{{"name", "auto"}, {"autoApproveWrites", true}});

  auto at_once = execute_async(run->insert(5));
  Json ran = answer_of(at_once);
  EXPECT_EQ(ran["isError"], false) << to_text(ran);
  EXPECT_EQ(run->table_rows(), "[[5]]");

  auto guarded = execute_async(run->insert(6), prod);
  Json asked = run->next_event("approval");
  const std::string id = asked.value("id", "");
  EXPECT_EQ(asked["protected"], true);
  Json untyped = run->answer(id, Json{{"decision", "allow"}});
  EXPECT_EQ(untyped["error"]["message"], "Type the environment name Prod to confirm")
      << to_text(untyped);
  EXPECT_EQ(run->host->call("approval.pending")["result"].size(), 1u);
  EXPECT_EQ(run->table_rows(), "[[5]]");
  EXPECT_EQ(
      run->answer(id, Json{{"decision", "allow"}, {"typedEnvName", " Prod "}})["result"]["state"],
      "allowed");
  Json done = answer_of(guarded);
  EXPECT_EQ(done["isError"], false) << to_text(done);
  EXPECT_EQ(run->table_rows(), "[[5],[6]]");
}

INSTANTIATE_TEST_SUITE_P(Engines, McpApproval, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace rz
