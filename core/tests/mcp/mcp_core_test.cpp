// The MCP subsystem inside a booted core: restarts of the public server
// with the runtime file and the status, access tokens, and the core host's
// authorization of requests and tool calls.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/lang.h"
#include "core/access/grant_rows.h"
#include "core/mcp/core_host.h"
#include "core/mcp/lifecycle.h"
#include "core/mcp/mcp.h"
#include "core/mcp/runtime_file.h"
#include "core/mcp/tokens.h"
#include "core/mcp/tools.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/kv.h"
#include "core/runtime/timestamps.h"
#include "core/tests/core_fixture.h"
#include "core/tests/mcp_http_client.h"
#include "tests/support/loopback.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using testing::http_exchange;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class McpCore : public testing::CoreFixture {
 protected:
  void SetUp() override {
    runtime_file = dir.path() / "profile" / "runtime.json";
    ::setenv("ROZUZOVER_ALLOW_ENV", "1", 1);
    ::setenv("ROZUZOVER_RUNTIME_FILE", runtime_file.c_str(), 1);
    CoreFixture::SetUp();
  }
  void TearDown() override {
    ::unsetenv("ROZUZOVER_RUNTIME_FILE");
    ::unsetenv("ROZUZOVER_ALLOW_ENV");
    CoreFixture::TearDown();
  }
  Result<Json> configure(Json params) { return call("mcp.configure", std::move(params)); }
  std::uint16_t serving_port() {
    auto server = mcp_of(*core)->public_server();
    return server && server->serving() ? server->port() : 0;
  }
  fs::path runtime_file;
};

// The MCP part of app.state is the status each configure left, step by
// step: started, moved, refused a taken port, stopped and started again.
TEST_F(McpCore, AppStateShowsTheServerAsEachConfigureLeftIt) {
  const auto first = testing::free_server_port();
  auto second = testing::free_server_port();
  while (second == first) second = testing::free_server_port();
  auto taken = testing::listen_loopback();
  struct Step {
    Json params;
    bool running;
    std::uint16_t port;
  } steps[] = {
      {Json{{"port", first}, {"enabled", true}}, true, first},
      {Json{{"port", second}}, true, second},
      {Json{{"port", taken.port}}, true, second},
      {Json{{"enabled", false}}, false, second},
      {Json{{"enabled", true}}, true, second},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(to_text(step.params));
    (void)configure(step.params);
    auto state = call("app.state");
    ASSERT_TRUE(state.has_value()) << state.error();
    Json mcp = parse_json(to_text((*state)["mcp"])).value_or(Json());
    EXPECT_EQ(mcp["running"], step.running);
    EXPECT_EQ(mcp["port"], step.port);
    auto status = call("mcp.status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(to_text(mcp), to_text(*status));
  }
  ::close(taken.fd);
}

TEST_F(McpCore, ConfigureStartsMovesAndStops) {
  const auto first = testing::free_server_port();
  auto r = configure(Json{{"port", first}, {"enabled", true}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["running"], true);
  EXPECT_EQ((*r)["error"], nullptr);
  EXPECT_EQ(serving_port(), first);
  auto file = parse_json(slurp(runtime_file));
  ASSERT_TRUE(file) << slurp(runtime_file);
  EXPECT_EQ((*file)["pid"], ::getpid());
  EXPECT_EQ((*file)["teamUrlTemplate"],
            "http://127.0.0.1:" + std::to_string(first) + "/mcp/t/{teamId}");
  EXPECT_EQ(fs::status(runtime_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(slurp(runtime_file).starts_with("{\n  \"port\": "));

  // A new port that another program holds: the server comes back on the
  // old one, in memory, in the store and in the runtime file.
  auto taken = testing::listen_loopback();
  r = configure(Json{{"port", taken.port}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "port_in_use");
  EXPECT_EQ(r.error().message, "端口 " + std::to_string(taken.port) + " 已被占用");
  EXPECT_EQ(core->prefs.copy().mcp_port, first);
  EXPECT_EQ((*kv_get<Json>(*core->store, "prefs"))["mcpPort"], first);
  EXPECT_EQ(serving_port(), first);
  EXPECT_EQ((*parse_json(slurp(runtime_file)))["port"], first);

  ::close(taken.fd);

  r = configure(Json{{"enabled", false}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["running"], false);
  EXPECT_EQ((*r)["error"], nullptr);
  EXPECT_FALSE(fs::exists(runtime_file));
  EXPECT_EQ((*r)["addresses"][0]["url"],
            "http://127.0.0.1:" + std::to_string(first) + "/mcp/personal");
  // Every restart announced the status; the last one says the server is off.
  auto events = host->take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(to_text(events.back()).find("\"running\":false"), std::string::npos);
}

// The connection deadlines come from the test-timing settings: a connection that never finishes its
// header is closed at the shortened deadline.
class McpCoreDeadlines : public McpCore {
 protected:
  void SetUp() override {
    ::setenv("ROZUZOVER_MCP_HEADER_TIMEOUT_MS", "300", 1);
    McpCore::SetUp();
  }
  void TearDown() override {
    ::unsetenv("ROZUZOVER_MCP_HEADER_TIMEOUT_MS");
    McpCore::TearDown();
  }
};

TEST_F(McpCoreDeadlines, AStalledHeaderIsClosedAtTheConfiguredDeadline) {
  const auto port = testing::free_server_port();
  ASSERT_TRUE(configure(Json{{"port", port}, {"enabled", true}}).has_value());
  auto fd = testing::connect_loopback(port);
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(testing::send_text(fd.get(), "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1"));
  auto closed = testing::closed_within(fd.get(), std::chrono::milliseconds(5000));
  ASSERT_TRUE(closed) << "the default deadline is 10 s";
  EXPECT_GE(*closed, std::chrono::milliseconds(200));
}

// A child forked while the server listened holds a copy of the listener
// until it reaches exec or ends. Starting again on that port in the
// meantime waits for it, rather than calling the port someone else's.
TEST_F(McpCore, AStartOutwaitsAChildThatStillHoldsTheListener) {
  const auto port = testing::free_server_port();
  ASSERT_TRUE(configure(Json{{"port", port}, {"enabled", true}}).has_value());
  ASSERT_EQ(serving_port(), port);
  const pid_t child = ::fork();
  if (child == 0) {
    ::usleep(400 * 1000);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto off = configure(Json{{"enabled", false}});
  auto on = configure(Json{{"enabled", true}});
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(off.has_value()) << off.error();
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_EQ((*on)["running"], true);
  EXPECT_EQ((*on)["error"], nullptr);
  EXPECT_EQ(serving_port(), port);
}

TEST_F(McpCore, TakenCurrentPortIsRefusedAndNotStored) {
  auto taken = testing::listen_loopback();
  change_prefs([&taken](Prefs& p) { p.mcp_port = taken.port; });
  auto r = configure(Json{{"port", taken.port}, {"enabled", true}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "port_in_use");
  set_ui_lang(Lang::en);
  auto status = call("mcp.status");
  set_ui_lang(Lang::zh);
  EXPECT_EQ((*status)["running"], false);
  EXPECT_EQ((*status)["error"],
            "Port " + std::to_string(taken.port) + " is in use — choose another in Settings");
  // A file another process wrote stays.
  fs::create_directories(runtime_file.parent_path());
  std::ofstream(runtime_file) << R"({"pid":1})";
  block(testing::completed(reconfigure_mcp_server(core, Ctx{})));
  EXPECT_TRUE(fs::exists(runtime_file));
  for (const char* text : {R"({"pid":"me"})", "not json"}) {
    std::ofstream(runtime_file) << text;
    ASSERT_TRUE(remove_runtime_file(runtime_file).has_value());
    EXPECT_TRUE(fs::exists(runtime_file)) << text;
  }
  ::close(taken.fd);
}

// Restarts that overlap run one after another: none records a false "port
// in use" against the server another one started, and the runtime file of
// the running server stays.
TEST_F(McpCore, OverlappingRestartsLeaveOneRunningServer) {
  const auto port = testing::free_server_port();
  change_prefs([port](Prefs& p) {
    p.mcp_port = port;
    p.mcp_enabled = true;
  });
  std::vector<JoinHandle<void>> restarts;
  for (int i = 0; i < 8; ++i)
    restarts.push_back(spawn(runtime.executor(), reconfigure_mcp_server(core, Ctx{})));
  auto configured =
      spawn(runtime.executor(), core_call(core, Ctx{}, "mcp.configure", Json{{"port", port}}));
  for (auto& r : restarts) ASSERT_TRUE(block(r.join()).has_value());
  auto answer = block(configured.join());
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error();
  EXPECT_FALSE(mcp_port_in_use(*core));
  EXPECT_EQ(serving_port(), port);
  EXPECT_TRUE(fs::exists(runtime_file));
  auto status = call("mcp.status");
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["error"], nullptr);
}

TEST_F(McpCore, TokensCreateAndList) {
  auto create = [this](Json params) { return call("mcp.tokens.create", std::move(params)); };
  auto r = create(Json{{"name", "   "}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "请给 token 起个名字（比如 Claude Code）");

  r = create(Json{{"name", "  Claude Code "},
                  {"envIds", Json::array({"nope", 3})},
                  {"expiresDays", 30},
                  {"readOnly", true}});
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string token = (*r)["token"];
  const Json info = (*r)["info"];
  EXPECT_EQ(token.size(), 48u);
  EXPECT_TRUE(token.starts_with("tlm_pat_"));
  EXPECT_EQ(token.substr(8).find_first_of("IOl01"), std::string::npos);
  EXPECT_EQ(info["name"], "Claude Code");
  EXPECT_EQ(info["prefix"], token.substr(0, 12) + "…");
  EXPECT_EQ(to_text(info["envIds"]), "[]");
  EXPECT_EQ(info["readOnly"], true);
  EXPECT_EQ(info["autoApproveWrites"], false);
  EXPECT_EQ(info["kind"], "mcp");
  EXPECT_EQ(to_text(info["workspace"]), R"({"id":"personal","name":"这台电脑","kind":"personal"})");
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "prefix", "envIds", "readOnly",
                                            "autoApproveWrites", "expiresAt", "createdAt",
                                            "lastUsedAt", "workspaceId", "kind", "workspace"}));
  // Only the digest is kept.
  auto hashes = query_json_rows(*core->store, "SELECT json_quote(hash) FROM mcp_tokens");
  ASSERT_TRUE(hashes && hashes->size() == 1);
  EXPECT_EQ((*hashes)[0], token_hash(token));
  EXPECT_EQ(slurp(core->store->path()).find(token), std::string::npos);

  // One live personal token per personal workspace; cli tokens replace each other.
  r = create(Json{{"name", "second"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "bad_request");
  ASSERT_TRUE(create(Json{{"name", "tlm CLI"}, {"kind", "cli"}}).has_value());
  ASSERT_TRUE(create(Json{{"name", "tlm CLI"}, {"kind", "cli"}}).has_value());
  auto listed = call("mcp.tokens");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["kind"], "cli");
  EXPECT_EQ((*listed)[1]["name"], "Claude Code");
  EXPECT_EQ((*listed)[1]["replaced"], false);

  // Expiry is read as a time: a text that sorts after any date but names
  // no time has expired.
  for (const char* expiry : {"zzzz", "9999-99-99"}) {
    ASSERT_TRUE(core->store
                    ->exec("UPDATE mcp_tokens SET data = json_set(data, '$.expiresAt', ?) "
                           "WHERE json_extract(data, '$.kind') = 'mcp'",
                           {std::string(expiry)})
                    .has_value());
    EXPECT_EQ(lookup_mcp_token(*core, token), nullptr) << expiry;
  }
  // An expired personal token no longer counts against the limit.
  ASSERT_TRUE(core->store
                  ->exec("UPDATE mcp_tokens SET data = json_set(data, '$.expiresAt', "
                         "'2000-01-01T00:00:00.000Z') WHERE json_extract(data, '$.kind') = 'mcp'")
                  .has_value());
  EXPECT_EQ(lookup_mcp_token(*core, token), nullptr);
  ASSERT_TRUE(create(Json{{"name", "third"}}).has_value());

  // A restriction of the wrong form would widen the token if read leniently
  // (every environment, writes, no expiry): it is refused and nothing
  // changes, the command-line token it would replace included.
  ASSERT_TRUE(call("mcp.tokens.revoke", Json{{"id", (*call("mcp.tokens"))[0]["id"]}}).has_value());
  const auto before = call("mcp.tokens");
  const Json malformed[] = {
      {{"envIds", "e1"}},    {{"envIds", Json::object()}},  {{"readOnly", "yes"}},
      {{"readOnly", 1}},     {{"autoApproveWrites", "no"}}, {{"expiresDays", 30.0}},
      {{"expiresDays", -1}}, {{"expiresDays", "3"}},        {{"expiresDays", 2.5}},
  };
  for (const auto& m : malformed) {
    for (const char* kind : {"mcp", "cli"}) {
      Json params = m;
      params["name"] = "t";
      params["kind"] = kind;
      auto refused = create(params);
      ASSERT_FALSE(refused.has_value()) << to_text(params);
      EXPECT_EQ(refused.error().code, "bad_request") << to_text(params);
    }
  }
  EXPECT_EQ(to_text(*call("mcp.tokens")), to_text(*before));
  // Absent or null restrictions are no restriction; a whole number of days
  // sets the expiry.
  auto made = create(Json{{"name", "t"}, {"envIds", nullptr}, {"expiresDays", 1}});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE((*made)["info"]["expiresAt"].is_string());
  EXPECT_TRUE((*made)["info"]["envIds"].is_null());
  // Beyond any useful expiry the call is refused rather than overflowing.
  ASSERT_TRUE(call("mcp.tokens.revoke", Json{{"id", (*call("mcp.tokens"))[0]["id"]}}).has_value());
  EXPECT_FALSE(create(Json{{"name", "t"}, {"expiresDays", 200000000}}).has_value());
}

// A server keeps the token records its requests read, and answers from
// them only while the tokens' table stays unwritten: a revocation, an
// expiry written meanwhile or the table emptied at once takes effect at
// the next request; writes to other tables, and the times of use every
// request stamps, leave the records kept.
TEST_F(McpCore, AKeptTokenRecordLastsUntilTheTokensAreWritten) {
  auto mint = [this](const char* name, const char* kind = "cli") {
    auto made = call("mcp.tokens.create", Json{{"name", name}, {"kind", kind}});
    EXPECT_TRUE(made.has_value());
    return made ? (*made)["token"].get<std::string>() : std::string();
  };
  McpTokenCache cache;
  const std::string token = mint("a");
  const std::string personal = mint("p", "mcp");
  auto kept = lookup_mcp_token(*core, token, &cache);
  auto kept_personal = lookup_mcp_token(*core, personal, &cache);
  ASSERT_TRUE(kept && kept_personal);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lookup_mcp_token(*core, token, &cache).get(), kept.get());
    EXPECT_EQ(lookup_mcp_token(*core, personal, &cache).get(), kept_personal.get());
  }
  ASSERT_TRUE(core->store->exec("INSERT INTO kv (k, v) VALUES ('unrelated', '1')"));
  EXPECT_EQ(lookup_mcp_token(*core, token, &cache).get(), kept.get());
  EXPECT_EQ(lookup_mcp_token(*core, "tlm_pat_unknown", &cache), nullptr);

  ASSERT_TRUE(core->store->exec(
      "UPDATE mcp_tokens SET data = json_set(data, '$.expiresAt', '2000-01-01T00:00:00.000Z')"));
  EXPECT_EQ(lookup_mcp_token(*core, token, &cache), nullptr) << "an expiry written meanwhile";

  const std::string second = mint("b");  // replaces the first command-line token
  EXPECT_EQ(lookup_mcp_token(*core, token, &cache), nullptr);
  ASSERT_TRUE(lookup_mcp_token(*core, second, &cache));
  kept = lookup_mcp_token(*core, second, &cache);
  ASSERT_TRUE(call("mcp.tokens.revoke", Json{{"id", (*kept)["id"]}}).has_value());
  EXPECT_EQ(lookup_mcp_token(*core, second, &cache), nullptr) << "revoked";

  const std::string third = mint("c");
  ASSERT_TRUE(lookup_mcp_token(*core, third, &cache));
  ASSERT_TRUE(lookup_mcp_token(*core, third, &cache));
  ASSERT_TRUE(core->store->exec("DELETE FROM mcp_tokens"));
  EXPECT_EQ(lookup_mcp_token(*core, third, &cache), nullptr) << "the table emptied at once";
}

TEST_F(McpCore, OverlappingTokenCreationsKeepOneOfEachKind) {
  // Each kind's rule (one live personal token, one command-line token that
  // replaces the one before) holds however many creations overlap.
  for (const char* kind : {"mcp", "cli"}) {
    SCOPED_TRACE(kind);
    std::vector<std::thread> callers;
    std::atomic<int> made{0};
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        if (call("mcp.tokens.create", Json{{"name", "t"}, {"kind", kind}})) ++made;
      });
    }
    for (auto& t : callers) t.join();
    if (std::string(kind) == "mcp") {
      EXPECT_EQ(made.load(), 1);
    }
    auto listed = call("mcp.tokens");
    ASSERT_TRUE(listed);
    int of_kind = 0;
    for (const auto& t : *listed) of_kind += t["kind"] == kind ? 1 : 0;
    EXPECT_EQ(of_kind, 1) << to_text(*listed);
  }
}

TEST_F(McpCore, HostAuthorizesRequestsAndCalls) {
  auto made = call("mcp.tokens.create", Json{{"name", "x"}});
  ASSERT_TRUE(made.has_value());
  const std::string token = (*made)["token"];
  auto public_host = make_core_mcp_host(core, false);
  auto agent_host = make_core_mcp_host(core, true);
  auto authorize = [this](McpHost& h, std::optional<std::string> t, std::string path) {
    return block(
        h.authorize(std::move(t), RequestAddress{std::move(path), "http://127.0.0.1:1", 1}));
  };
  struct Case {
    const char* path;
    std::optional<std::string> token;
    int status;  // 0: accepted
    const char* message;
    bool advertise;
  } cases[] = {
      {"/mcp", token, 0, "", false},
      {"/mcp/", token, 0, "", false},
      {"/mcp/personal", token, 0, "", false},
      {"/mcp/personal", std::nullopt, 401, "Unauthorized: missing or invalid Rozuzover token",
       true},
      {"/mcp", std::nullopt, 401, "Unauthorized: missing or invalid Rozuzover token", false},
      {"/mcp/personal", "tlm_pat_nope", 401, "Unauthorized: missing or invalid Rozuzover token",
       true},
      {"/mcp/t/someteam", token, 403,
       "这个 token 不是这个地址的：在 设置 → MCP 里看每个工作区的地址", false},
      {"/mcp/x", token, 403, "not found", false},
      {"/mcp", "someoauthtoken", 401, "Unauthorized: missing or invalid Rozuzover token", false},
  };
  for (const auto& c : cases) {
    auto r = authorize(*public_host, c.token, c.path);
    if (c.status == 0) {
      ASSERT_TRUE(r.has_value()) << c.path;
      EXPECT_EQ(r->kind, CallerKind::mcp);
      EXPECT_EQ(r->name, "x");
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().status, c.status) << c.path;
      EXPECT_EQ(r.error().message, c.message) << c.path;
      EXPECT_EQ(r.error().advertise_metadata, c.advertise) << c.path;
    }
  }
  auto principal = *authorize(*public_host, token, "/mcp/personal");
  ASSERT_TRUE(rz::testing::eventually(
      [&] {
        auto stored = load_mcp_token(*core, principal.id);
        return stored && (*stored)["lastUsedAt"].is_string();
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10)));
  // Every use stamps its time, one a few seconds after the last too.
  const std::string recent =
      timestamp_text(std::chrono::system_clock::now() - std::chrono::seconds(5));
  ASSERT_TRUE(touch_mcp_token(*core->store, principal.id, recent));
  ASSERT_TRUE(authorize(*public_host, token, "/mcp").has_value());
  // Written after the answer, off the request's way.
  EXPECT_TRUE(rz::testing::eventually(
      [&] {
        return (*load_mcp_token(*core, principal.id))["lastUsedAt"].get<std::string>() > recent;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10)));

  // The agent-only host takes agent-session tokens on /mcp only.
  EXPECT_FALSE(authorize(*agent_host, token, "/mcp").has_value());
  ToolCaller agent;
  agent.name = "Agent";
  agent.agent = true;
  agent.read_only = true;
  agent.tab = "tab-1";
  const std::string eph = random_id("tlm_eph_");
  register_agent_session(*core, eph, agent);
  auto agent_principal = authorize(*agent_host, eph, "/mcp");
  ASSERT_TRUE(agent_principal.has_value());
  EXPECT_EQ(agent_principal->tab, "tab-1");
  EXPECT_FALSE(authorize(*agent_host, eph, "/mcp/personal").has_value());
  EXPECT_FALSE(authorize(*public_host, eph, "/mcp").has_value());
  // Claude Code sessions are agent sessions: they get the agent catalogue.
  EXPECT_EQ(agent_host->list_tools(*agent_principal).size(), 8u);
  EXPECT_EQ(public_host->list_tools(principal).size(), 7u);
  // A tool is offered exactly when the caller's list holds it.
  using Who = std::pair<std::shared_ptr<McpHost>, McpPrincipal>;
  for (const auto& [host, who] : {Who{public_host, principal}, Who{agent_host, *agent_principal}}) {
    std::vector<std::string> names = {"bash", "nope", ""};
    for (const McpTool& t : mcp_tools()) names.emplace_back(t.name);
    const auto listed = host->list_tools(who);
    for (const auto& name : names) {
      const bool in_list = std::any_of(listed.begin(), listed.end(),
                                       [&](const ToolDef& t) { return t.name == name; });
      EXPECT_EQ(host->offers_tool(who, name), in_list) << name << " for " << who.name;
    }
  }

  auto listed = block(public_host->call_tool(principal, "list_environments", Json::object()));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ((*listed)["summary"], "0 个环境");
  auto unknown_arg = block(public_host->call_tool(principal, "query", Json{{"statment", "x"}}));
  EXPECT_EQ(unknown_arg.error().message, "unknown argument `statment` for query");
  auto ws_arg = block(
      public_host->call_tool(principal, "query", Json{{"connection", "c"}, {"WorkspaceId", "w"}}));
  EXPECT_TRUE(ws_arg.error().message.starts_with("`WorkspaceId` isn't an argument"));
  auto no_conn = block(public_host->call_tool(principal, "query", Json{{"statement", "select 1"}}));
  EXPECT_EQ(no_conn.error().message, "missing `connection` (see list_connections)");
  auto array_args = block(public_host->call_tool(principal, "query", Json::array()));
  EXPECT_EQ(array_args.error().message, "tool arguments must be an object");
  auto bash = block(public_host->call_tool(principal, "bash", Json::object()));
  EXPECT_EQ(bash.error().message, "unknown tool bash");
  auto execute_by_agent = block(agent_host->call_tool(
      *agent_principal, "execute", Json{{"connection", "c"}, {"statement", "x"}}));
  EXPECT_EQ(execute_by_agent.error().message, "execute is only available through MCP");
  auto shell = block(agent_host->call_tool(*agent_principal, "bash", Json{{"cmd", "ls"}}));
  EXPECT_EQ(shell.error().message, "unknown argument `cmd` for bash");
  // A well-formed call reaches the tool itself, which looks the connection up.
  auto pool = block(
      public_host->call_tool(principal, "query", Json{{"connection", "c"}, {"statement", "x"}}));
  EXPECT_EQ(pool.error().code, "not_found");
  EXPECT_EQ(pool.error().message, "没有叫 c 的连接（用 list_connections 看可用的）");

  // Protected-resource documents: the root lists the addresses, an address
  // names itself as asked (trailing slash kept); the agent-only host has none.
  auto root = public_host->protected_resource(RequestAddress{"/", "http://127.0.0.1:9", 9});
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)["resource"], "http://127.0.0.1:9");
  EXPECT_EQ(to_text((*root)["resources"]), R"(["http://127.0.0.1:9/mcp/personal"])");
  EXPECT_EQ((*root)["resource_name"], "Rozuzover (this computer)");
  auto doc = public_host->protected_resource(RequestAddress{"/mcp/personal/", "http://h:1", 1});
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"resource", "authorization_servers", "scopes_supported",
                                            "bearer_methods_supported", "resource_name"}));
  EXPECT_EQ((*doc)["resource"], "http://h:1/mcp/personal/");
  EXPECT_EQ((*doc)["resource_name"], "Rozuzover · Personal (this computer)");
  EXPECT_FALSE(public_host->protected_resource(RequestAddress{"/mcp", "http://h:1", 1}));
  EXPECT_FALSE(public_host->protected_resource(RequestAddress{"/mcp/t/nobody", "http://h:1", 1}));
  EXPECT_FALSE(agent_host->protected_resource(RequestAddress{"/mcp/personal", "http://h:1", 1}));

  // A revoked token fails at its next request; a call of a principal that
  // brings no record of its request's check looks the token up itself.
  ASSERT_TRUE(call("mcp.tokens.revoke", Json{{"id", principal.id}}).has_value());
  EXPECT_FALSE(authorize(*public_host, token, "/mcp/personal").has_value());
  McpPrincipal unchecked = principal;
  unchecked.record.reset();
  auto revoked = block(public_host->call_tool(unchecked, "list_environments", Json::object()));
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().message, "token revoked");
  drop_agent_session(*core, eph);
  auto expired =
      block(agent_host->call_tool(*agent_principal, "list_environments", Json::object()));
  EXPECT_EQ(expired.error().message, "agent session expired");
}

// Where the runtime file goes: the override only with ROZUZOVER_ALLOW_ENV;
// the shared address in the home folder only for the usual data folder,
// any other data folder keeps its own.
TEST(McpRuntimeFile, Path) {
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  const std::string usual = "/h/.local/share/rozuzover";
  struct Case {
    std::optional<std::string> override_path, allow, home;
    std::string data_dir;
    std::optional<std::string> want;
  } cases[] = {
      {"/x/r.json", std::nullopt, "/h", usual, "/h/.rivazeru/rozuzover/runtime.json"},
      {"/x/r.json", "", "/h", "/d", "/x/r.json"},
      {"", "1", "/h", usual, "/h/.rivazeru/rozuzover/runtime.json"},
      {std::nullopt, std::nullopt, "/h", usual + "/", "/h/.rivazeru/rozuzover/runtime.json"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share/../share/rozuzover",
       "/h/.rivazeru/rozuzover/runtime.json"},
      {std::nullopt, std::nullopt, "/h", "/d", "/d/runtime.json"},
      {std::nullopt, std::nullopt, "/h", "/xdg/rozuzover", "/xdg/rozuzover/runtime.json"},
      {std::nullopt, std::nullopt, "/other", usual, usual + "/runtime.json"},
      {std::nullopt, std::nullopt, "", usual, usual + "/runtime.json"},
      {std::nullopt, std::nullopt, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const std::optional<std::string>& v) {
      if (v) {
        ::setenv(name, v->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("ROZUZOVER_RUNTIME_FILE", c.override_path);
    set("ROZUZOVER_ALLOW_ENV", c.allow);
    set("HOME", c.home);
    auto path = runtime_file_path(c.data_dir);
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.want)
        << c.data_dir;
  }
  ::unsetenv("ROZUZOVER_RUNTIME_FILE");
  ::unsetenv("ROZUZOVER_ALLOW_ENV");
  ::setenv("HOME", saved_home.c_str(), 1);

  // A missing folder is made; the temporary file does not stay.
  testing::TempDir dir;
  fs::path file = dir.path() / "a" / "b" / "runtime.json";
  ASSERT_TRUE(write_runtime_file(file, 8123).has_value());
  EXPECT_EQ((*parse_json(slurp(file)))["mcpUrl"], "http://127.0.0.1:8123/mcp");
  EXPECT_FALSE(
      fs::exists(file.parent_path() / (".runtime." + std::to_string(::getpid()) + ".tmp")));
  EXPECT_FALSE(slurp(file).ends_with("\n"));
  ASSERT_TRUE(remove_runtime_file(file).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(write_runtime_file("runtime.json", 1).has_value()) << "no folder";
}

}  // namespace
}  // namespace rz
