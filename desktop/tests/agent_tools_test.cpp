// The in-app agent's tools end to end: the windowless host runs API-mode
// turns against the scripted Messages API peer, whose model calls the
// tools the test writes into the prompt, on the real PostgreSQL and
// MariaDB servers. What the test reads is what the model was sent: the
// system prompt and the tool results of the following requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/tests/support.h"
#include "base/json.h"
#include "desktop/tests/agent_proc.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using rz::testing::host_binary;
using rz::testing::Proc;

struct AgentTools : ::testing::Test {
  rz::testing::TempDir data{"rz-agent-tools"};
  rz::testing::Peers peers;
  std::unique_ptr<Proc> peer, host;
  std::string base, model_id, suffix, dev, schema_env, pg, maria, pg_schema;
  int next = 1;

  void SetUp() override {
    peers = rz::testing::require_peers();
    auto started = rz::testing::start_messages_peer();
    if (!started) RZ_MISSING_PEER(rz::testing::kMessagesPeerText);
    ASSERT_FALSE(started->base.empty());
    peer = std::move(started->proc);
    base = started->base;
    host = std::make_unique<Proc>(
        host_binary(), std::vector<std::string>{"--headless", "--data-dir", data.path().string()});
    ASSERT_TRUE(host->child);
    call("app.locale", Json{{"lang", "en"}});
    suffix = std::to_string(::getpid());
    dev = result("env.save", Json{{"env", {{"name", "Dev"}}}})["id"];
    schema_env =
        result("env.save", Json{{"env", {{"name", "Shape"}, {"aiPolicy", "schema"}}}})["id"];
    pg = conn(dev, "postgres", "pg");
    maria = conn(dev, "mysql", "maria");
    pg_schema = conn(schema_env, "postgres", "pg");
    Json saved = call(
        "models.save",
        Json{{"model", {{"name", "Peer"}, {"baseUrl", base}, {"model", "call"}}}, {"apiKey", "k"}});
    model_id = saved["result"].value("id", "");
    ASSERT_FALSE(model_id.empty()) << saved.dump();
  }

  Json call(const std::string& method, Json params) {
    return host->call(next++, method, std::move(params));
  }
  Json result(const std::string& method, Json params) {
    Json answer = call(method, std::move(params));
    EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
    return answer.value("result", Json());
  }
  std::string conn(const std::string& env_id, const std::string& kind, const std::string& name) {
    return result("conn.save", rz::testing::peer_conn_save(peers, kind, env_id, name))["id"];
  }

  // One turn whose model makes the scripted calls; answers the requests
  // the peer received for it.
  Json turn(const std::string& tab, const std::vector<std::string>& calls, Json context = nullptr) {
    Proc("/usr/bin/curl", {"-s", "-X", "POST", base + "/_peer/reset"}).finish();
    std::string text;
    for (const auto& c : calls) text += "CALL " + c + "\n";
    Json params{{"tabId", tab}, {"text", text}, {"model", {{"kind", "custom"}, {"id", model_id}}}};
    if (!context.is_null()) params["context"] = context;
    Json sent = call("agent.send", params);
    EXPECT_TRUE(sent.contains("result")) << sent.dump();
    if (!sent.contains("result")) return Json::array();
    EXPECT_FALSE(host->until_done(sent["result"]["messageId"]).is_null());
    Proc seen("/usr/bin/curl", {"-s", base + "/_peer/requests"});
    auto v = parse_json(seen.line());
    return v ? *v : Json::array();
  }

  // The tool result that request `i` carries: its JSON, and whether it was
  // sent as an error.
  static std::pair<Json, bool> tool_result(const Json& requests, std::size_t i) {
    if (i >= requests.size()) return {Json(), false};
    const Json& last = requests[i]["body"]["messages"].back();
    for (const auto& b : last["content"])
      if (b.value("type", "") == "tool_result") {
        auto parsed = parse_json(b["content"].get<std::string>());
        return {parsed ? *parsed : Json(b["content"]), b.value("is_error", false)};
      }
    return {Json(), false};
  }
};

TEST_F(AgentTools, AWorkspaceConversationReadsShapedRowsAndNeverWrites) {
  // The person's own automatic limit of the editor is no cap for the agent.
  result("prefs.set", Json{{"patch", {{"autoLimit", {{"on", true}, {"rows", 20}}}}}});
  Json requests = turn(
      "ask:personal:tools-" + suffix,
      {
          R"j(query {"connection":"Dev/pg","statement":"SELECT g AS n, repeat('x', 500) AS wide FROM generate_series(1, 120) g"})j",
          R"j(query {"connection":")j" + maria +
              R"j(","statement":"SELECT seq FROM seq_1_to_120","limit":5})j",
          R"j(query {"connection":"Dev/pg","statement":"INSERT INTO nowhere VALUES (1)"})j",
          R"j(query {"connection":"Shape/pg","statement":"SELECT 1"})j",
          R"j(query {"connection":"pg","statement":"SELECT 1"})j",
          R"j(execute {"connection":"Dev/pg","statement":"SELECT 1"})j",
          R"j(execute {"connection":"Dev/nothing","statement":"DELETE FROM t"})j",
      });
  ASSERT_EQ(requests.size(), 8u) << requests.dump();

  // The system prompt lists both environments and their connections.
  const std::string system = requests[0]["body"].value("system", "");
  EXPECT_NE(
      system.find(
          "- Environment \"Dev\" · AI policy: schema + data\n  - Dev/pg · PostgreSQL · id " + pg +
          " · default database " + peers.at("RZ_PG_DATABASE") + "\n  - Dev/maria · MySQL · id " +
          maria + " · default database " + peers.at("RZ_MYSQL_DATABASE") +
          "\n- Environment \"Shape\" · AI policy: SCHEMA ONLY — never query rows here\n  - "
          "Shape/pg"),
      std::string::npos)
      << system;
  // The agent is offered its own catalogue: no execute, propose_query last.
  const Json& tools = requests[0]["body"]["tools"];
  ASSERT_EQ(tools.size(), 8u);
  EXPECT_EQ(tools[6]["name"], "visualize");
  EXPECT_EQ(tools[7]["name"], "propose_query");

  // Rows come back shaped: names for columns, the default cap of 50,
  // the whole count, and long cells cut.
  auto [pg_rows, pg_error] = tool_result(requests, 1);
  ASSERT_FALSE(pg_error) << pg_rows.dump();
  const Json& r = pg_rows["results"][0];
  EXPECT_EQ(r["columns"], Json::array({"n", "wide"}));
  EXPECT_EQ(r["rows"].size(), 50u);
  EXPECT_EQ(r["rows"][0][0], 1);
  EXPECT_EQ(r["rows"][0][1], std::string(400, 'x') + "…");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(pg_rows["account"], "read");
  EXPECT_TRUE(pg_rows["summary"].get<std::string>().starts_with("50 rows · ")) << pg_rows.dump();

  // The tool's own limit holds on MariaDB.
  auto [maria_rows, maria_error] = tool_result(requests, 2);
  ASSERT_FALSE(maria_error) << maria_rows.dump();
  EXPECT_EQ(maria_rows["results"][0]["rows"], Json::parse("[[1],[2],[3],[4],[5]]"));
  EXPECT_EQ(maria_rows["results"][0]["truncated"], true);

  struct Refusal {
    std::size_t request;
    std::string code, message;
  } refusals[] = {
      {3, "read_only",
       "This is a write: hand it to the user with propose_query — you can't run it yourself"},
      {4, "forbidden",
       "The AI policy of Shape is Schema only: AI tools (the Agent, MCP, tlm) can read structure, "
       "not data"},
      {5, "bad_request",
       "Several connections are named pg: write environment/name, or use one of their ids: " + pg +
           ", " + pg_schema},
      {6, "forbidden", "execute is only available through MCP"},
      // Whatever the call names: an agent learns nothing of connections from it.
      {7, "forbidden", "execute is only available through MCP"},
  };
  for (const auto& f : refusals) {
    auto [answer, is_error] = tool_result(requests, f.request);
    EXPECT_TRUE(is_error) << f.request;
    EXPECT_EQ(answer["error"]["code"], f.code) << answer.dump();
    EXPECT_EQ(answer["error"]["message"], f.message) << answer.dump();
  }

  // The refused writes are in the history (kept with their values taken
  // out), and nothing ran.
  Json history = result("history.list", Json{{"connId", pg}, {"limit", 50}});
  bool rejected_write = false, rejected_execute = false;
  for (const auto& h : history.is_array() ? history : history.value("entries", Json::array())) {
    if (h.value("statement", "") == "INSERT INTO nowhere VALUES (?)")
      rejected_write =
          !h.value("ok", true) && h.value("error", "") == "The query tool doesn't run writes";
    if (h.value("statement", "") == "SELECT ?")
      rejected_execute =
          !h.value("ok", true) && h.value("error", "") == "The Agent can't write directly";
  }
  EXPECT_TRUE(rejected_write) << history.dump();
  EXPECT_TRUE(rejected_execute) << history.dump();
}

TEST_F(AgentTools, ATabConversationIsPinnedToItsConnection) {
  Json requests = turn("tools-tab-" + suffix,
                       {
                           R"j(query {"statement":"SELECT 2 AS two"})j",
                           R"j(query {"connection":")j" + maria + R"j(","statement":"SELECT 1"})j",
                           R"j(list_connections {})j",
                           R"j(describe {"connection":"Dev/maria"})j",
                           R"j(bash {"command":"ls"})j",
                       },
                       Json{{"connId", pg}});
  ASSERT_EQ(requests.size(), 6u) << requests.dump();
  auto [own, own_error] = tool_result(requests, 1);
  ASSERT_FALSE(own_error) << own.dump();
  EXPECT_EQ(own["results"][0]["rows"], Json::parse("[[2]]"));

  // Another connection, even one the person may use, is unknown here.
  auto [other, other_error] = tool_result(requests, 2);
  EXPECT_TRUE(other_error);
  EXPECT_EQ(other["error"]["message"], "No connection named " + maria + " (see list_connections)");

  auto [listing, listing_error] = tool_result(requests, 3);
  ASSERT_FALSE(listing_error);
  ASSERT_EQ(listing["connections"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["connections"][0]["id"], pg);

  // A name that only another connection has is no connection at all here.
  auto [described, described_error] = tool_result(requests, 4);
  EXPECT_TRUE(described_error);
  EXPECT_EQ(described["error"]["message"], "No connection named Dev/maria (see list_connections)");

  // The sandboxed shell is not offered here, and a call of it runs nothing.
  auto [shell, shell_error] = tool_result(requests, 5);
  EXPECT_TRUE(shell_error);
  EXPECT_EQ(shell["error"]["message"],
            "The Agent's sandboxed shell isn't available on this system");
}

}  // namespace
}  // namespace rz
