// The MCP server of the running host as the MCP Inspector's command-line
// mode sees it (tests/clients/inspector, installed by scripts/setup): a
// client whose code owes nothing to our own SDK driver, so a protocol
// detail both of ours got wrong in the same way still shows here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"
#include "tests/support/loopback.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using rz::testing::headless_args;
using rz::testing::HostProcess;

// Drives a live host from the outside: SetUp starts it on temporary folders, turns its MCP server
// on at a free loopback port, and keeps the address and a fresh access token in the fixture. A
// test then composes Inspector arguments, inspect runs them as a shell command with that address,
// and answer turns the printed text into JSON after checking how the run ended. The data folder
// starts empty, so save_postgres has to come before a tool call that names a connection.
fs::path inspector_launcher() {
  return fs::path(RZ_SOURCE_DIR) / "tests" / "clients" / "inspector" / "node_modules" /
         "@modelcontextprotocol" / "inspector" / "clients" / "launcher" / "build" / "index.js";
}

// The status is what pclose returns, a wait status and not an exit code: on Linux an exit with 1
// arrives as 256. Compare it with zero only. It stays -1 when popen could not start the command.
struct Ran {
  int status = -1;
  std::string out;
};

class McpInspector : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(inspector_launcher()) || std::system("node --version > /dev/null 2>&1") != 0)
      RZ_MISSING_PEER("the MCP Inspector is not installed (scripts/setup)");
    peers = rz::testing::require_peers();
    host = std::make_unique<HostProcess>(headless_args(dir.path()),
                                         std::vector<std::string>{"HOME=" + home.path().string()});
    const std::uint16_t port = rz::testing::free_server_port();
    Json configured = host->call("mcp.configure", Json{{"port", port}});
    // A fatal failure here keeps the test body from running, so no test goes on with an empty url
    // or token.
    ASSERT_EQ(configured["result"]["running"], true) << to_text(configured);
    url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    host->call("app.locale", Json{{"lang", "en"}});
    Json made = host->call("mcp.tokens.create", Json{{"name", "inspector"}});
    token = made["result"]["token"].get<std::string>();
  }

  // One Inspector run; `args` are already quoted for the shell.
  Ran inspect(const std::string& args, const std::string& bearer) {
    // The assignments in front apply to this one command, and node inherits them through timeout.
    // A client that hangs is ended after 60 seconds with a nonzero status, so it shows as a failed
    // run and does not block the suite.
    std::string command = "HOME=" + home.path().string() +
                          " MCP_CATALOG_PATH=" + (home.path() / "catalog.json").string() +
                          " timeout 60 node " + inspector_launcher().string() + " --cli " + url +
                          " ";
    // An empty bearer leaves the header out altogether, which differs from sending one with a
    // blank token.
    if (!bearer.empty()) command += "--header 'Authorization: Bearer " + bearer + "' ";
    command += args + " 2>&1";
    Ran ran;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return ran;
    // The output is read to its end before pclose waits for the child; waiting first could block
    // both sides once the pipe is full.
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) ran.out.append(buf, n);
    ran.status = ::pclose(pipe);
    return ran;
  }
  // The JSON document a run printed. A tool that answered with an error
  // makes the Inspector end with a failure status and a line of its own
  // after the document.
  Json answer(const std::string& args, bool tool_error = false) {
    Ran ran = inspect(args, token);
    std::string doc = ran.out;
    if (tool_error) {
      EXPECT_NE(ran.status, 0) << ran.out;
      // The last match is taken, so the same text inside the document can't cut it short. The
      // match begins at the newline, which leaves exactly the document. Without a match nothing is
      // cut, since resizing to npos would throw.
      const auto tail = doc.rfind("\n{\"error\":{\"code\":\"tool_is_error\"");
      EXPECT_NE(tail, std::string::npos) << ran.out;
      if (tail != std::string::npos) doc.resize(tail);
    } else {
      EXPECT_EQ(ran.status, 0) << ran.out;
    }
    // Standard error is merged into the output, so a stray warning makes the parse fail, and the
    // message then shows all that was printed.
    auto parsed = parse_json(doc);
    EXPECT_TRUE(parsed) << ran.out;
    return parsed ? *parsed : Json();
  }

  // The environment is saved first because the connection refers to its id. An empty string means
  // the save failed.
  std::string save_postgres(const std::string& name) {
    Json env_id = host->call("env.save", Json{{"env", {{"name", "Dev"}}}})["result"]["id"];
    Json saved =
        host->call("conn.save", rz::testing::peer_conn_save(peers, "postgres", env_id, name));
    EXPECT_TRUE(saved.contains("result")) << to_text(saved);
    return saved.contains("result") ? saved["result"]["id"].get<std::string>() : std::string();
  }

  // Members are destroyed in reverse order, so the host goes before the folders it works in.
  rz::testing::TempDir dir, home;
  rz::testing::Peers peers;
  std::unique_ptr<HostProcess> host;
  std::string url, token;
};

TEST_F(McpInspector, ListsTheToolsAndRunsAReadOnPostgres) {
  const std::string name = "pg-inspector-" + std::to_string(::getpid());
  ASSERT_FALSE(save_postgres(name).empty());

  Json tools = answer("--method tools/list");
  std::vector<std::string> names;
  for (const auto& t : tools["tools"]) names.push_back(t["name"]);
  // The vectors are compared in order, so adding, dropping or moving a tool fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"list_environments", "list_connections", "describe",
                                             "query", "explain", "audit_query", "execute"}));

  Json listed = answer("--method tools/call --tool-name list_connections");
  EXPECT_EQ(listed["isError"], false) << to_text(listed);
  EXPECT_NE(to_text(listed["structuredContent"]).find(name), std::string::npos) << to_text(listed);

  Json read = answer("--method tools/call --tool-name query --tool-arg 'connection=" + name +
                     "' 'statement=SELECT 41 + 1 AS answer'");
  ASSERT_EQ(read["isError"], false) << to_text(read);
  const std::string content = to_text(read["structuredContent"]);
  EXPECT_NE(content.find("answer"), std::string::npos) << content;
  // The statement holds 41 and 1 but not 42, so an echo of its text would not satisfy this check.
  EXPECT_NE(content.find("42"), std::string::npos) << content;

  // A write through query is refused as a tool error, and nothing runs.
  Json write = answer("--method tools/call --tool-name query --tool-arg 'connection=" + name +
                          "' 'statement=CREATE TABLE inspector_never (id int)'",
                      true);
  EXPECT_EQ(write["isError"], true) << to_text(write);
  EXPECT_EQ(write["structuredContent"]["error"]["code"], "read_only") << to_text(write);
}

TEST_F(McpInspector, WithoutAValidTokenTheClientGetsNothing) {
  for (const std::string& bearer : {std::string(), std::string("tlm_pat_not-a-real-token")}) {
    SCOPED_TRACE(bearer);
    // Calls inspect directly, because answer would send the valid token and expect success.
    Ran ran = inspect("--method tools/list", bearer);
    EXPECT_NE(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out.find("list_connections"), std::string::npos) << ran.out;
  }
}

}  // namespace
}  // namespace rz
