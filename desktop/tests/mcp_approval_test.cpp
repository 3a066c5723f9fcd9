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
#include "desktop/tests/host_process.h"
#include "desktop/tests/mcp_sdk.h"
#include "engines/tests/peers.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::TempDir;

constexpr auto kApprovalWait = 60s;

class McpApproval : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!rz::testing::mcp_client_installed())
      RZ_MISSING_PEER("the MCP SDK client is not installed (scripts/setup)");
    auto loaded = rz::testing::load_peers();
    if (!loaded) RZ_MISSING_PEER(RZ_NO_PEERS_TEXT);
    peers = *loaded;
    table = std::string("rz_mcp_appr_") + GetParam() + "_" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (host && !conn.empty()) ui_run("DROP TABLE IF EXISTS " + table);
  }

  // The host with its public server on a free port, every slow answer on
  // an event stream with frequent keep-alives (what a client meets when a
  // person takes their time), English texts, a connection in "Dev" to the
  // engine under test, the scratch table and a token.
  void start(std::vector<std::string> env = {}) {
    env.insert(env.end(), {"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_MCP_SSE_DELAY_MS=0",
                           "ROZUZOVER_MCP_KEEPALIVE_MS=100", "HOME=" + home.path().string()});
    host = std::make_unique<HostProcess>(headless_args(dir.path()), env);
    const auto port = rz::testing::unused_port();
    Json configured = host->call("mcp.configure", Json{{"port", port}});
    ASSERT_EQ(configured["result"]["running"], true) << to_text(configured);
    url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    host->call("app.locale", Json{{"lang", "en"}});
    conn = save_conn("Dev", false);
    ASSERT_FALSE(conn.empty());
    ui_run("DROP TABLE IF EXISTS " + table);
    ASSERT_TRUE(ui_run("CREATE TABLE " + table + " (a int)").contains("result"));
    new_token(Json{{"name", "sdk"}});
  }

  std::string save_conn(const std::string& env_name, bool protected_env) {
    Json env = host->call(
        "env.save",
        Json{{"env", {{"name", env_name}, {"protected", protected_env}, {"aiPolicy", "full"}}}});
    const std::string p = std::string(GetParam()) == "postgres" ? "RZ_PG" : "RZ_MYSQL";
    Json form{{"envId", env["result"]["id"]},
              {"name", std::string(GetParam()) + "-" + env_name},
              {"kind", GetParam()},
              {"host", "127.0.0.1"},
              {"port", std::stoi(peers.at(p + "_PORT"))},
              {"readUser", peers.at(p + "_USER")},
              {"writeUser", peers.at(p + "_USER")},
              {"database", peers.at(p + "_DATABASE")}};
    Json secrets{{"readPassword", peers.at(p + "_PASSWORD")},
                 {"writePassword", peers.at(p + "_PASSWORD")}};
    Json saved = host->call("conn.save", Json{{"conn", form}, {"secrets", secrets}});
    EXPECT_TRUE(saved.contains("result")) << to_text(saved);
    return saved.contains("result") ? saved["result"]["id"].get<std::string>() : std::string();
  }

  // The personal token (one at a time: the one before is revoked first).
  void new_token(Json params) {
    if (!token_id.empty()) host->call("mcp.tokens.revoke", Json{{"id", token_id}});
    Json made = host->call("mcp.tokens.create", params);
    ASSERT_TRUE(made.contains("result")) << to_text(made);
    token = made["result"]["token"];
    token_id = made["result"]["info"]["id"];
  }

  // A statement of the person at this computer on the Dev connection,
  // confirmed when the host asks for it.
  Json ui_run(const std::string& stmt) {
    Json params{{"connId", conn}, {"stmt", stmt}};
    Json first = host->call("run", params);
    if (!first.contains("error") || first["error"]["code"] != "needs_confirm") return first;
    params["confirm"] = Json{{"token", first["error"]["data"]["token"]}};
    return host->call("run", params);
  }
  // The table's rows as the server has them now.
  std::string table_rows() {
    Json r = ui_run("SELECT a FROM " + table + " ORDER BY a");
    return to_text(r["result"]["results"][0]["rows"]);
  }
  // The history's errors of refused runs of `stmt`, oldest first.
  std::vector<std::string> refusals(const std::string& stmt) {
    Json listed = host->call("history.list", Json{{"connId", conn}});
    std::vector<std::string> out;
    for (const auto& row : listed["result"]) {
      if (row["statement"] == stmt && row["ok"] == false) out.insert(out.begin(), row["error"]);
    }
    return out;
  }
  std::string insert(int v) {
    return "INSERT INTO " + table + " (a) VALUES (" + std::to_string(v) + ")";
  }

  // The outside agent's call, in a node process of its own.
  std::future<Json> call_async(std::string tool, Json args) {
    return std::async(std::launch::async, [u = url, t = token, tool, args] {
      return rz::testing::mcp_tool_call(u, t, tool, args);
    });
  }
  std::future<Json> execute_async(const std::string& stmt, std::string on = {}) {
    return call_async("execute", Json{{"connection", on.empty() ? conn : on}, {"statement", stmt}});
  }

  // The payload of the next event `name` (for approval `id` when given),
  // from the events already read or the output still to come. Nothing else
  // is in flight while a test waits here.
  Json next_event(const std::string& name, const std::string& id = {}) {
    auto fits = [&](const Json& e) {
      return e["event"] == name && (id.empty() || e["payload"].value("id", "") == id);
    };
    for (auto it = host->events.begin(); it != host->events.end(); ++it) {
      if (fits(*it)) {
        Json payload = (*it)["payload"];
        host->events.erase(it);
        return payload;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kApprovalWait;
    while (auto line = host->next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
      if (!line->contains("event")) {
        ADD_FAILURE() << "an answer nobody waited for: " << to_text(*line);
        continue;
      }
      if (fits(*line)) return (*line)["payload"];
      host->events.push_back(std::move(*line));
    }
    ADD_FAILURE() << "no event " << name << "; standard error:\n" << host->error_text();
    return Json::object();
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

  Json answer(const std::string& id, Json params) {
    params["id"] = id;
    return host->call("approval.answer", std::move(params));
  }

  TempDir dir, home;
  rz::testing::Peers peers;
  std::unique_ptr<HostProcess> host;
  std::string url, conn, table, token, token_id;
};

TEST_P(McpApproval, AReadRunsAndAnAllowedWriteRunsExactlyOnce) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // A read needs nobody.
  auto read = call_async("query", Json{{"connection", conn}, {"statement", "SELECT 1 + 1 AS two"}});
  Json got = answer_of(read);
  EXPECT_EQ(got["isError"], false) << to_text(got);
  EXPECT_EQ(to_text(got["structuredContent"]["results"][0]["rows"]), "[[2]]") << to_text(got);
  EXPECT_EQ(got["structuredContent"]["account"], "read");

  const std::string stmt = insert(1);
  auto write = execute_async(stmt);
  Json asked = next_event("approval");
  const std::string id = asked.value("id", "");
  EXPECT_EQ(asked["statement"], stmt);
  EXPECT_EQ(asked["state"], "pending");
  EXPECT_EQ(asked["source"], "mcp");
  EXPECT_EQ(asked["tokenName"], "sdk");
  EXPECT_EQ(asked["token"]["id"], token_id);
  EXPECT_EQ(asked["envName"], "Dev");
  EXPECT_EQ(asked["connName"], std::string(GetParam()) + "-Dev");
  Json pending = host->call("approval.pending")["result"];
  ASSERT_EQ(pending.size(), 1u) << to_text(pending);
  EXPECT_EQ(pending[0]["id"], id);
  // Keep-alives flow while the person reads it; nothing is written yet.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(write.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(table_rows(), "[]");

  // Two answers at once: exactly one settles the approval.
  host->send(Json("first"), "approval.answer", Json{{"id", id}, {"decision", "allow"}});
  host->send(Json("second"), "approval.answer", Json{{"id", id}, {"decision", "allow"}});
  std::vector<Json> answers{host->answer(Json("first")), host->answer(Json("second"))};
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
  Json resolved = next_event("approval.resolved", id);
  EXPECT_EQ(resolved["allowed"], true);
  EXPECT_EQ(resolved["state"], "allowed");
  // A late answer, and a replay of the first, change nothing.
  EXPECT_EQ(answer(id, Json{{"decision", "allow"}})["error"]["code"], "not_found");
  EXPECT_EQ(answer(id, Json{{"decision", "deny"}})["error"]["code"], "not_found");
  EXPECT_EQ(host->call("approval.pending")["result"], Json::array());
  EXPECT_EQ(table_rows(), "[[1]]");
  EXPECT_TRUE(refusals(stmt).empty());
}

TEST_P(McpApproval, DeniedAndRevokedWritesWriteNothing) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string denied = insert(2);
  auto write = execute_async(denied);
  const std::string id = next_event("approval").value("id", "");
  Json settled = answer(id, Json{{"decision", "deny"}});
  EXPECT_EQ(settled["result"]["state"], "denied") << to_text(settled);
  Json refused = error_of(write);
  EXPECT_EQ(refused["code"], "cancelled");
  EXPECT_EQ(refused["message"], "The user denied this write in Rozuzover");
  Json resolved = next_event("approval.resolved", id);
  EXPECT_EQ(resolved["allowed"], false);
  EXPECT_EQ(resolved["state"], "denied");

  // The token is revoked while its write waits: the person's allow still
  // settles the approval, but the write finds its caller gone.
  const std::string orphaned = insert(3);
  auto late = execute_async(orphaned);
  const std::string id2 = next_event("approval").value("id", "");
  ASSERT_TRUE(host->call("mcp.tokens.revoke", Json{{"id", token_id}}).contains("result"));
  EXPECT_EQ(answer(id2, Json{{"decision", "allow"}})["result"]["state"], "allowed");
  Json gone = error_of(late);
  EXPECT_EQ(gone["code"], "read_only");
  EXPECT_EQ(gone["message"],
            "Your permissions changed while waiting for approval; the write was cancelled");
  EXPECT_EQ(next_event("approval.resolved", id2)["state"], "allowed");

  EXPECT_EQ(table_rows(), "[]");
  EXPECT_EQ(refusals(denied), std::vector<std::string>{"Approval denied"});
  EXPECT_EQ(refusals(orphaned), std::vector<std::string>{"Permissions changed"});
}

TEST_P(McpApproval, AnUnansweredWriteExpires) {
  start({"ROZUZOVER_APPROVAL_TTL_SECONDS=2"});
  ASSERT_FALSE(HasFatalFailure());
  const std::string stmt = insert(4);
  auto write = execute_async(stmt);
  Json asked = next_event("approval");
  const std::string id = asked.value("id", "");
  Json refused = error_of(write);
  EXPECT_EQ(refused["code"], "approval_expired");
  EXPECT_EQ(refused["message"],
            "Nobody approved this write within 10 minutes: the request expired and nothing was "
            "written. Ask again if it's still needed.");
  Json resolved = next_event("approval.resolved", id);
  EXPECT_EQ(resolved["state"], "expired");
  EXPECT_TRUE(resolved["answeredBy"].is_null());
  EXPECT_EQ(answer(id, Json{{"decision", "allow"}})["error"]["code"], "not_found");
  EXPECT_EQ(table_rows(), "[]");
  EXPECT_EQ(refusals(stmt), std::vector<std::string>{"Approval expired"});
}

// A token that auto-approves writes needs nobody outside protected
// environments; in a protected one its write still waits, and allowing it
// takes the environment's name.
TEST_P(McpApproval, AutoApprovedWritesWaitOnlyInProtectedEnvironments) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string prod = save_conn("Prod", true);
  ASSERT_FALSE(prod.empty());
  new_token(Json{{"name", "auto"}, {"autoApproveWrites", true}});

  auto at_once = execute_async(insert(5));
  Json ran = answer_of(at_once);
  EXPECT_EQ(ran["isError"], false) << to_text(ran);
  EXPECT_EQ(table_rows(), "[[5]]");

  auto guarded = execute_async(insert(6), prod);
  Json asked = next_event("approval");
  const std::string id = asked.value("id", "");
  EXPECT_EQ(asked["protected"], true);
  Json untyped = answer(id, Json{{"decision", "allow"}});
  EXPECT_EQ(untyped["error"]["message"], "Type the environment name Prod to confirm")
      << to_text(untyped);
  EXPECT_EQ(host->call("approval.pending")["result"].size(), 1u);
  EXPECT_EQ(table_rows(), "[[5]]");
  EXPECT_EQ(answer(id, Json{{"decision", "allow"}, {"typedEnvName", " Prod "}})["result"]["state"],
            "allowed");
  Json done = answer_of(guarded);
  EXPECT_EQ(done["isError"], false) << to_text(done);
  EXPECT_EQ(table_rows(), "[[5],[6]]");
}

INSTANTIATE_TEST_SUITE_P(Engines, McpApproval, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace rz
