// The command-line tool end to end: the windowless host sets it up
// (cli.setup writes its profile, cli.install links it into ~/.local/bin,
// cli.uninstall takes the link away), and the real `tlm` program, built
// beside the host, reaches the real PostgreSQL of scripts/peers through the
// host's MCP server with the profile's token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"
#include "tests/support/loopback.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz::testing {
namespace {

fs::path build_dir() { return host_binary().parent_path(); }
fs::path shipped_tlm() { return build_dir() / "tlm"; }

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

struct TlmRun {
  int status = -1;
  std::string out;
  std::string err;
};

// One run of the real `tlm` (or of `program`) with the home folder given.
TlmRun run_tlm(const fs::path& home, std::vector<std::string> args, const std::string& input = {},
               const fs::path& program = shipped_tlm()) {
  HostProcess p(std::move(args), {"HOME=" + home.string(), "XDG_CONFIG_HOME="}, std::nullopt,
                program);
  if (!input.empty()) p.send_raw(input);
  p.close_input();
  TlmRun r;
  r.out = p.raw_output();
  r.status = p.wait_exit();
  r.err = p.error_text();
  return r;
}

class TlmSetUp : public ::testing::Test {
 protected:
  // A host with its own home, English texts and its public MCP server on a
  // free port; `env` adds to its environment.
  std::unique_ptr<HostProcess> start(std::vector<std::string> env = {},
                                     std::optional<fs::path> program = std::nullopt,
                                     const std::string& data_folder = "data") {
    env.insert(env.begin(), {"HOME=" + home.path().string(), "XDG_CONFIG_HOME="});
    auto host = std::make_unique<HostProcess>(headless_args(data.path() / data_folder), env,
                                              std::nullopt, program);
    host->call("app.locale", Json{{"lang", "en"}});
    port = rz::testing::free_server_port();
    Json configured = host->call("mcp.configure", Json{{"port", port}});
    EXPECT_EQ(configured["result"]["running"], true) << to_text(configured);
    return host;
  }
  fs::path profile() const { return home.path() / ".config" / "rozuzover" / "tlm.json"; }
  fs::path link() const { return home.path() / ".local" / "bin" / "tlm"; }
  Json profile_json() const { return parse_json(read_file(profile())).value_or(Json()); }
  std::string personal_url() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/mcp/personal";
  }
  Json cli_tokens(HostProcess& host) {
    Json out = Json::array();
    const Json listed = host.call("mcp.tokens")["result"];
    for (const auto& t : listed) {
      if (t["kind"] == "cli") out.push_back(t);
    }
    return out;
  }

  TempDir data, home;
  std::uint16_t port = 0;
};

TEST_F(TlmSetUp, SetUpWritesItsProfileBesideOtherWorkspaces) {
  // A file from elsewhere: a member the program does not know, a profile
  // named "personal" of another computer's workspace, one without an id.
  std::filesystem::create_directories(profile().parent_path());
  std::ofstream(profile()) << R"({"editor": "vi", "profiles": {
      "personal": {"name": "Laptop", "workspaceId": "personal:elsewhere",
                   "url": "http://127.0.0.1:1/mcp/personal", "token": "tlm_pat_theirs"},
      "ops": {"workspaceId": 7}}, "space": "personal"})";
  auto host = start();
  ASSERT_EQ(host->call("mcp.configure", Json{{"enabled", false}})["result"]["running"], false);

  Json set_up = host->call("cli.setup");
  ASSERT_TRUE(set_up.contains("result")) << to_text(set_up);
  const Json& tlm = set_up["result"]["tlm"];
  EXPECT_EQ(tlm["configured"], true);
  EXPECT_EQ(tlm["space"], "personal-2");
  EXPECT_EQ(tlm["default"], "personal-2");
  EXPECT_EQ(tlm["configPath"], profile().string());
  EXPECT_EQ(to_text(tlm["profiles"]), to_text(Json::parse(R"([
      {"space": "personal", "name": "Laptop", "workspaceId": "personal:elsewhere",
       "url": "http://127.0.0.1:1/mcp/personal"},
      {"space": "ops", "name": null, "workspaceId": 7, "url": null},
      {"space": "personal-2", "name": "This computer", "workspaceId": "personal",
       "url": ")" + personal_url() + R"("}])")));
  EXPECT_EQ(to_text(set_up).find("tlm_pat_"), std::string::npos) << "a token in the answer";
  // Set-up switched the server on, for good.
  EXPECT_EQ(host->call("app.state")["result"]["prefs"]["mcpEnabled"], true);
  const Json status = host->call("mcp.status");
  EXPECT_EQ(status["result"]["running"], true) << to_text(status);

  struct stat st {};
  ASSERT_EQ(::stat(profile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json file = profile_json();
  EXPECT_EQ(keys_of(file),
            (std::vector<std::string>{"editor", "profiles", "space", "url", "token"}));
  EXPECT_EQ(file["profiles"]["personal"]["token"], "tlm_pat_theirs");
  EXPECT_EQ(to_text(file["profiles"]["ops"]), R"({"workspaceId":7})");
  const Json mine = file["profiles"]["personal-2"];
  EXPECT_EQ(keys_of(mine), (std::vector<std::string>{"name", "workspaceId", "url", "token"}));
  EXPECT_EQ(mine["url"], personal_url());
  EXPECT_EQ(file["url"], personal_url());
  ASSERT_TRUE(mine["token"].is_string());
  EXPECT_TRUE(mine["token"].get<std::string>().starts_with("tlm_pat_"));
  EXPECT_EQ(file["token"], mine["token"]);
  ASSERT_EQ(cli_tokens(*host).size(), 1u);
  // The tool lists the spaces of the file, the default marked, no token.
  TlmRun spaces = run_tlm(home.path(), {"spaces"});
  EXPECT_EQ(spaces.status, 0) << spaces.err;
  EXPECT_NE(spaces.out.find("* personal-2  This computer  " + personal_url()), std::string::npos)
      << spaces.out;
  EXPECT_EQ(spaces.out.find("tlm_pat_"), std::string::npos) << spaces.out;

  // Again: the same name, a new token that replaces the old one.
  ASSERT_TRUE(host->call("cli.setup").contains("result"));
  Json again = profile_json();
  EXPECT_EQ(keys_of(again["profiles"]),
            (std::vector<std::string>{"personal", "ops", "personal-2"}));
  EXPECT_NE(again["profiles"]["personal-2"]["token"], mine["token"]);
  EXPECT_EQ(cli_tokens(*host).size(), 1u);
}

// Each set-up revokes the token of the one before: set-ups that overlap
// must still leave the profile the one token that works.
TEST_F(TlmSetUp, OverlappingSetUpsLeaveAWorkingToken) {
  auto host = start();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<Json> ids;
    for (int i = 0; i < 4; ++i) {
      ids.push_back("setup-" + std::to_string(round) + "-" + std::to_string(i));
      host->send(ids.back(), "cli.setup");
    }
    for (const auto& id : ids) EXPECT_TRUE(host->answer(id).contains("result"));
    ASSERT_EQ(cli_tokens(*host).size(), 1u);
    TlmRun ls = run_tlm(home.path(), {"ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
  }
}

TEST_F(TlmSetUp, FilesItReplacesAndFilesItRefuses) {
  auto host = start();
  // Content that is not a profile object starts again from nothing.
  for (const char* content : {"[1, 2]", "{\"profiles\": "}) {
    SCOPED_TRACE(content);
    std::filesystem::create_directories(profile().parent_path());
    std::ofstream(profile()) << content;
    ASSERT_TRUE(host->call("cli.setup").contains("result"));
    Json file = profile_json();
    EXPECT_EQ(keys_of(file), (std::vector<std::string>{"profiles", "space", "url", "token"}));
    EXPECT_EQ(keys_of(file["profiles"]), std::vector<std::string>{"personal"});
  }
  const Json working = cli_tokens(*host);
  ASSERT_EQ(working.size(), 1u);

  // A profile file that cannot be read might hold other workspaces'
  // profiles: refused before anything changes, and the token the old
  // profile holds keeps working.
  std::filesystem::remove(profile());
  std::filesystem::create_directories(profile() / "x");
  Json refused = host->call("cli.setup");
  EXPECT_EQ(refused["error"]["code"], "internal") << to_text(refused);
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("Couldn't read"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(profile() / "x"));
  EXPECT_EQ(to_text(cli_tokens(*host)), to_text(working));
}

TEST_F(TlmSetUp, WithoutAConfigFolderNothingIsMade) {
  auto host = start({"HOME=", "XDG_CONFIG_HOME=relative/not/allowed"});
  Json refused = host->call("cli.setup");
  EXPECT_EQ(to_text(refused["error"]), R"({"code":"bad_request","message":"no config directory"})");
  EXPECT_EQ(cli_tokens(*host), Json::array());
  Json status = host->call("cli.uninstall")["result"]["tlm"];
  EXPECT_EQ(status["configPath"], nullptr);
  EXPECT_EQ(status["configured"], false);
}

TEST_F(TlmSetUp, InstallLinksIntoLocalBinAndUninstallTakesItBack) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  auto host = start({"PATH=" + link().parent_path().string() + ":" + path});
  const fs::path shipped = fs::canonical(shipped_tlm());

  Json installed = host->call("cli.install");
  ASSERT_TRUE(installed.contains("result")) << to_text(installed);
  const Json& tlm = installed["result"]["tlm"];
  EXPECT_EQ(fs::canonical(tlm["path"].get<std::string>()), shipped);
  // The folder is on this host's search path already: reached at once.
  EXPECT_EQ(tlm["onPath"], true);
  EXPECT_EQ(tlm["linkedAt"], link().string());
  ASSERT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(fs::read_symlink(link()), shipped);
  TlmRun version = run_tlm(home.path(), {"--version"}, {}, link());
  EXPECT_EQ(version.out, "tlm 0.3.3\n") << version.err;

  struct stat first {
  }, second{};
  ::lstat(link().c_str(), &first);
  ASSERT_TRUE(host->call("cli.install").contains("result"));
  ::lstat(link().c_str(), &second);
  EXPECT_EQ(first.st_ino, second.st_ino) << "a second install changed the link";

  Json removed = host->call("cli.uninstall");
  ASSERT_TRUE(removed.contains("result")) << to_text(removed);
  EXPECT_EQ(removed["result"]["tlm"]["onPath"], false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  EXPECT_TRUE(fs::is_regular_file(shipped));
}

TEST_F(TlmSetUp, NeitherReplacesNorDeletesWhatIsNotItsLink) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The build folder first on the search path: the shipped program itself
  // is what the search path reaches.
  auto host =
      start({"PATH=" + build_dir().string() + ":" + link().parent_path().string() + ":" + path});
  std::filesystem::create_directories(link().parent_path());
  std::ofstream(link()) << "mine";
  Json refused = host->call("cli.install");
  EXPECT_EQ(refused["error"]["code"], "bad_request") << to_text(refused);
  ASSERT_TRUE(host->call("cli.uninstall").contains("result"));
  EXPECT_EQ(read_file(link()), "mine");

  std::filesystem::remove(link());
  ASSERT_TRUE(host->call("cli.install").contains("result"));
  Json removed = host->call("cli.uninstall")["result"]["tlm"];
  EXPECT_EQ(removed["onPath"], true);
  EXPECT_EQ(removed["linkedAt"], (build_dir() / "tlm").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  EXPECT_TRUE(fs::is_regular_file(shipped_tlm())) << "the shipped program was deleted";
}

TEST_F(TlmSetUp, TheShippedToolBesideTheProgramOrInResources) {
  // The program under another folder, through a hard link: it looks for
  // the tool beside the path it was started from.
  TempDir install;
  const fs::path program = install.path() / "rozuzover";
  fs::create_hard_link(host_binary(), program);
  auto host = start({}, program);
  Json missing = host->call("cli.install");
  EXPECT_EQ(to_text(missing["error"]),
            R"({"code":"bad_request","message":"This build doesn't include tlm"})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  EXPECT_EQ(host->call("cli.uninstall")["result"]["tlm"]["path"], nullptr);

  const fs::path resources = install.path() / "resources" / "tlm";
  fs::create_directories(resources.parent_path());
  fs::create_hard_link(shipped_tlm(), resources);
  Json installed = host->call("cli.install");
  ASSERT_TRUE(installed.contains("result")) << to_text(installed);
  EXPECT_EQ(installed["result"]["tlm"]["path"], resources.string());
  EXPECT_EQ(fs::read_symlink(link()), fs::canonical(resources));
}

// ---------------------------------------------------------------------------
// The real tool against the real PostgreSQL.

class TlmCommand : public TlmSetUp {
 protected:
  // A PostgreSQL connection of scripts/peers in the environment "Dev".
  std::string save_pg(HostProcess& host, const Peers& peers) {
    Json env = host.call("env.save", Json{{"env", {{"name", "Dev"}}}});
    Json saved = host.call(
        "conn.save", rz::testing::peer_conn_save(peers, "postgres", env["result"]["id"], name));
    EXPECT_TRUE(saved.contains("result")) << to_text(saved);
    return saved.contains("result") ? saved["result"]["id"].get<std::string>() : std::string();
  }
  TlmRun tlm(std::vector<std::string> args, const std::string& input = {}) {
    return run_tlm(home.path(), std::move(args), input);
  }
  const std::string name = "tlm-pg-" + std::to_string(::getpid());
  const std::string table = "tlm_cli_" + std::to_string(::getpid());
};

TEST_F(TlmCommand, ListDescribeAndQueryOnPostgres) {
  auto peers = load_peers();
  if (!peers) RZ_MISSING_PEER(RZ_NO_PEERS_TEXT);
  const std::string db = peers->at("RZ_PG_DATABASE");
  // Answers as JSON, and every answer as an event stream.
  for (const char* delay : {"0", "20000"}) {
    SCOPED_TRACE(delay);
    const bool streamed = std::string_view(delay) == "0";
    auto host = start({"ROZUZOVER_ALLOW_ENV=1", std::string("ROZUZOVER_MCP_SSE_DELAY_MS=") + delay},
                      std::nullopt, delay);
    const std::string conn = save_pg(*host, *peers);
    ASSERT_FALSE(conn.empty());
    ASSERT_TRUE(host->call("cli.setup").contains("result"));

    TlmRun ls = tlm({"ls"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.out, "CONNECTION" + std::string(name.size() + 4 - 10 + 2, ' ') +
                          "ENGINE    DATABASE" + std::string(db.size() - 8 + 2, ' ') + "ID\n" +
                          "Dev/" + name + "  postgres  " + db + "  " + conn + "\n");
    TlmRun sum =
        tlm({"query", "Dev/" + name, "SELECT 1 AS a, 'x y' AS b UNION ALL SELECT 2, NULL"});
    ASSERT_EQ(sum.status, 0) << sum.err;
    EXPECT_EQ(sum.out, "a  b\n1  x y\n2  NULL\n");
    EXPECT_NE(sum.err.find("2 rows"), std::string::npos) << sum.err;
    if (streamed) continue;

    Json listed = parse_json(tlm({"--json", "ls", "Dev"}).out).value_or(Json());
    EXPECT_EQ(listed["connections"][0]["id"], conn) << to_text(listed);
    TlmRun nowhere = tlm({"ls", "Nowhere"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.err, "tlm: No environment named Nowhere (not_found)\n");

    Json object =
        parse_json(tlm({"describe", name, "pg_catalog.pg_am", "-d", db}).out).value_or(Json());
    EXPECT_EQ(object["engine"], "postgres") << to_text(object);
    EXPECT_TRUE(object["columns"].is_array() && !object["columns"].empty()) << to_text(object);
    Json objects = parse_json(tlm({"describe", conn}).out).value_or(Json());
    EXPECT_TRUE(objects["objects"].is_array()) << to_text(objects);

    EXPECT_EQ(tlm({"query", conn, "--csv", "SELECT 1 AS a, 'x,y' AS b, NULL AS c"}).out,
              "a,b,c\r\n1,\"x,y\",\r\n");
    TlmRun piped = tlm({"query", conn, "-"}, "SELECT 42 AS answer\n");
    EXPECT_EQ(piped.out, "answer\n42\n") << piped.err;
    Json capped =
        parse_json(
            tlm({"--json", "query", conn, "-n", "1", "SELECT generate_series(1, 5) AS n"}).out)
            .value_or(Json());
    EXPECT_EQ(capped["results"][0]["rows"], Json::parse("[[1]]")) << to_text(capped);

    // A write is refused on this path, and nothing was written.
    TlmRun write = tlm({"query", conn, "CREATE TABLE " + table + " (id integer)"});
    EXPECT_EQ(write.status, 1);
    EXPECT_TRUE(write.err.starts_with("tlm: ")) << write.err;
    EXPECT_EQ(tlm({"query", conn, "SELECT to_regclass('" + table + "') IS NULL AS gone"}).out,
              "gone\ntrue\n");

    // Proposals and charts belong to in-app Agent sessions; the profile's
    // token is an outside client's, which is offered neither tool, and is
    // told so in those words.
    TlmRun propose = tlm({"propose", conn, "-m", "Count them", "SELECT count(*) FROM pg_am"});
    EXPECT_EQ(propose.status, 1);
    EXPECT_EQ(propose.err,
              "tlm: propose puts its answer into an in-app Agent conversation, and only that "
              "conversation's own sessions are offered the propose_query tool; this profile's "
              "token is a terminal's: run the statement from a query tab in Rozuzover instead\n");
    TlmRun viz =
        tlm({"viz", "-c", conn,
             R"({"type": "kpi", "title": "n", "statement": "SELECT 1 AS n", "y": ["n"]})"});
    EXPECT_EQ(viz.status, 1);
    EXPECT_NE(viz.err.find("only that conversation's own sessions are offered the visualize tool"),
              std::string::npos)
        << viz.err;

    // Spaces of the file; a token that a later set-up replaced; a server
    // that is off; a command line that is wrong.
    EXPECT_EQ(tlm({"--space", "personal", "query", conn, "SELECT 1 AS one"}).out, "one\n1\n");
    EXPECT_EQ(tlm({"--space", "nope", "ls"}).err, "tlm: no space named nope (see `tlm spaces`)\n");
    const fs::path old = home.path() / "old.json";
    fs::copy_file(profile(), old);
    ASSERT_TRUE(host->call("cli.setup").contains("result"));
    TlmRun stale = tlm({"--profile", old.string(), "ls"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("token was refused"), std::string::npos) << stale.err;
    EXPECT_EQ(tlm({"ls"}).status, 0);
    ASSERT_EQ(host->call("mcp.configure", Json{{"enabled", false}})["result"]["running"], false);
    TlmRun off = tlm({"ls"});
    EXPECT_EQ(off.status, 1);
    EXPECT_NE(off.err.find("can't reach Rozuzover at " + personal_url()), std::string::npos)
        << off.err;
    EXPECT_EQ(tlm({"query", conn}).status, 2);
    EXPECT_EQ(tlm({"frobnicate"}).status, 2);
  }
}

}  // namespace
}  // namespace rz::testing
