// The real Claude Code program as an outside MCP client of the windowless
// host: its --mcp-config names our server with a personal token, and its
// model is the scripted Messages API peer, which asks for our tools in
// turn. A read reaches the real PostgreSQL and its rows come back into the
// turn (the peer sees them as the next request's tool result); a write
// waits until the person at this computer allows it, then runs once.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agent/tests/support.h"
#include "base/json.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/mcp_host.h"
#include "engines/tests/peers.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

using agent::testing::claude_bin;
using agent::testing::messages_peer;
using rz::testing::HostProcess;
using rz::testing::TempDir;

// The text of the tool result for `tool_use_id` in the requests the peer
// received for the scripted model; empty when none carried it.
std::string tool_result_seen(const Json& requests, const std::string& tool_use_id) {
  for (const auto& r : requests) {
    if (r["body"].value("model", "") != "script") continue;
    for (const auto& m : r["body"]["messages"]) {
      if (!m["content"].is_array()) continue;
      for (const auto& b : m["content"]) {
        if (b.value("type", "") != "tool_result" || b.value("tool_use_id", "") != tool_use_id)
          continue;
        if (b["content"].is_string()) return b["content"];
        std::string text;
        for (const auto& part : b["content"]) text += part.value("text", "");
        return text;
      }
    }
  }
  return {};
}

TEST(McpClaude, AReadAndAnApprovedWriteThroughOurServer) {
  RZ_NEED_CLAUDE();
  RZ_NEED_MESSAGES_PEER();
  auto peers = rz::testing::load_peers();
  if (!peers) RZ_MISSING_PEER(RZ_NO_PEERS_TEXT);
  rz::testing::McpHostRun run(*peers, "postgres");
  run.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  TempDir work{"rz-claude-mcp"};
  const std::filesystem::path config = work.path() / "mcp.json";
  Json server{{"type", "http"},
              {"url", run.url + "/personal"},
              {"headers", {{"Authorization", "Bearer " + run.token}}}};
  std::ofstream(config) << to_text(Json{{"mcpServers", {{"rozuzover", server}}}});

  const std::string write = run.insert(7);
  Json script = Json::array(
      {Json{{"tool", "query"},
            {"input",
             {{"connection", run.conn},
              {"statement", "SELECT current_database() AS db, 40 + 2 AS answer"}}}},
       Json{{"tool", "execute"}, {"input", {{"connection", run.conn}, {"statement", write}}}}});
  // The prompt carries the script the peer follows; the program's own tools
  // are off, ours are allowed without asking.
  HostProcess claude({"-p", "Run the script.\nscript: " + to_text(script), "--model", "script",
                      "--mcp-config", config.string(), "--strict-mcp-config", "--allowedTools",
                      "mcp__rozuzover", "--tools", "", "--output-format", "json"},
                     {"CLAUDE_CONFIG_DIR=" + (work.path() / "config").string(),
                      "ANTHROPIC_BASE_URL=" + messages_peer().base(), "ANTHROPIC_API_KEY=sk-test",
                      "ENABLE_TOOL_SEARCH=false", "MCP_TOOL_TIMEOUT=660000",
                      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"},
                     work.path(), claude_bin());
  claude.close_input();

  // The write waits for the person, who allows it.
  Json asked = run.next_event("approval");
  EXPECT_EQ(asked["statement"], write);
  EXPECT_EQ(asked["tokenName"], "sdk");
  EXPECT_EQ(run.table_rows(), "[]");
  const std::string id = asked.value("id", "");
  EXPECT_EQ(run.answer(id, Json{{"decision", "allow"}})["result"]["state"], "allowed");

  auto ended = claude.next_line(rz::testing::kApprovalWait);
  ASSERT_TRUE(ended) << claude.error_text();
  EXPECT_EQ((*ended)["is_error"], false) << to_text(*ended);
  EXPECT_TRUE((*ended)["result"].get<std::string>().starts_with("Script done: "))
      << to_text(*ended);

  // The rows of the real server came back into the turn, and the write's
  // answer after them.
  Json requests = agent::testing::peer_requests();
  auto read = parse_json(tool_result_seen(requests, "toolu_s0"));
  ASSERT_TRUE(read) << to_text(requests);
  EXPECT_EQ(to_text((*read)["results"][0]["columns"]), R"(["db","answer"])") << to_text(*read);
  EXPECT_EQ(to_text((*read)["results"][0]["rows"]),
            to_text(Json::array({Json::array({peers->at("RZ_PG_DATABASE"), 42})})));
  auto wrote = parse_json(tool_result_seen(requests, "toolu_s1"));
  ASSERT_TRUE(wrote) << to_text(requests);
  EXPECT_EQ((*wrote)["account"], "write");
  EXPECT_TRUE((*wrote)["summary"].get<std::string>().starts_with("1 row affected · "))
      << to_text(*wrote);
  EXPECT_EQ(run.table_rows(), "[[7]]");
  EXPECT_EQ(run.next_event("approval.resolved", id)["state"], "allowed");
}

}  // namespace
}  // namespace rz
