// An outside client's reads through the windowless host's MCP server,
// from a fresh data folder against the PostgreSQL server of scripts/peers:
// what a read leaves until its reply is out (its history row, the clean-up
// of its session) follows the reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "core/tests/mcp_http_client.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

using rz::testing::HostProcess;
using rz::testing::result_of;
using rz::testing::TempDir;

class McpReadHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peers = rz::testing::require_peers();
    host = std::make_unique<HostProcess>(rz::testing::headless_args(dir.path() / "data"),
                                         std::vector<std::string>{"HOME=" + home.path().string()});
    port = rz::testing::free_server_port();
    Json configured = host->call("mcp.configure", Json{{"port", port}});
    ASSERT_EQ(configured["result"]["running"], true) << to_text(configured);
    host->call("app.locale", Json{{"lang", "en"}});
    Json env =
        result_of(host->call("env.save", Json{{"env", {{"name", "Dev"}, {"aiPolicy", "full"}}}}));
    conn_id = result_of(host->call(
        "conn.save", rz::testing::peer_conn_save(peers, "postgres", env["id"], "pg")))["id"];
    token = result_of(host->call("mcp.tokens.create", Json{{"name", "client"}}))["token"];
  }

  // The tool's answer to a `query` of `statement`, whole or as raw rows.
  Json query(const std::string& statement, bool raw) {
    Json args{{"connection", "pg"}, {"statement", statement}};
    if (raw) args["raw"] = true;
    Json call{{"jsonrpc", "2.0"},
              {"id", ++id},
              {"method", "tools/call"},
              {"params", {{"name", "query"}, {"arguments", std::move(args)}}}};
    auto reply = rz::testing::http_exchange(
        port,
        "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
            "\r\nauthorization: Bearer " + token +
            "\r\ncontent-type: application/json\r\naccept: application/json",
        to_text(call));
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto answer = parse_json(reply.body);
    if (!answer || !answer->is_object() || !answer->contains("result")) {
      ADD_FAILURE() << reply.body;
      return Json::object();
    }
    return (*answer)["result"];
  }

  // The newest row of the connection's history.
  Json last_run() {
    return result_of(host->call("history.list", Json{{"connId", conn_id}, {"limit", 1}}))[0];
  }

  TempDir dir, home;
  std::unique_ptr<HostProcess> host;
  std::uint16_t port = 0;
  std::string conn_id, token;
  int id = 0;
};

// Each read's history row is listed by the next call, as ok or with its
// error; and the next read gets the same server session back, clean,
// rather than waiting for it or opening another, a failed read's session
// too. For raw rows (the answer made of the engine's text) and for whole
// answers alike.
TEST_F(McpReadHeadless, AReadsHistoryAndSessionFollowItsReply) {
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw rows" : "whole answers");
    auto session = [&] {
      Json a = query("SELECT pg_backend_pid() AS pid, current_setting('search_path') AS path", raw);
      EXPECT_EQ(a.value("isError", true), false) << to_text(a);
      return a["structuredContent"]["results"][0]["rows"][0];
    };
    const Json first = session();
    ASSERT_TRUE(first.is_array() && first.size() == 2) << first;
    EXPECT_EQ(last_run()["ok"], true);
    Json failed = query("SELECT 1/0", raw);
    EXPECT_EQ(failed.value("isError", false), true) << to_text(failed);
    const Json row = last_run();
    EXPECT_EQ(row["ok"], false);
    EXPECT_TRUE(row["error"].is_string() && !row["error"].get<std::string>().empty()) << row;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(session(), first);
  }
}

}  // namespace
}  // namespace rz
