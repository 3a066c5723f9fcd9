// The agent runtime's own pieces over a live core: the environment a Claude
// Code child gets for a custom model, the sweep that closes kept children
// left idle and ends their tabs' agent sessions, and what a team's Claude
// account may be sent about.
#include <gtest/gtest.h>
#include <signal.h>

#include "agent/session.h"
#include "base/lang.h"
#include "core/agent/models.h"
#include "core/agent/runtime.h"
#include "core/mcp/mcp.h"
#include "core/tests/core_fixture.h"
#include "core/tests/pg_object.h"
#include "core/workspace/scope.h"

namespace rz {
namespace {

using Pairs = agent::EnvPairs;

Pairs with_model(Pairs p, const std::string& model) {
  for (const char* v : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                        "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"})
    p.emplace_back(v, model);
  return p;
}

TEST(CustomModelEnvironment, BaseKeyVariableAndModels) {
  struct Case {
    const char* record;
    Pairs pairs;
  };
  const Case cases[] = {
      {R"({"baseUrl":"  https://llm.example//  ","model":" m1 ","authEnv":"ANTHROPIC_API_KEY"})",
       with_model({{"ANTHROPIC_BASE_URL", "https://llm.example"}, {"ANTHROPIC_API_KEY", "k"}},
                  "m1")},
      // No variable named: the API's own variable only on the API's own host.
      {R"({"baseUrl":"https://llm.example","model":"m1"})",
       with_model({{"ANTHROPIC_BASE_URL", "https://llm.example"}, {"ANTHROPIC_AUTH_TOKEN", "k"}},
                  "m1")},
      {R"({"baseUrl":"https://api.anthropic.com/","model":"m1","authEnv":null})",
       with_model({{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}, {"ANTHROPIC_API_KEY", "k"}},
                  "m1")},
      // Any other value, the API's variable in another case included.
      {R"({"baseUrl":"https://api.anthropic.com","model":"m1","authEnv":"ANTHROPIC_AUTH_TOKEN"})",
       with_model(
           {{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}, {"ANTHROPIC_AUTH_TOKEN", "k"}},
           "m1")},
      {R"({"baseUrl":"https://api.anthropic.com","model":"m1","authEnv":"anthropic_api_key"})",
       with_model(
           {{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}, {"ANTHROPIC_AUTH_TOKEN", "k"}},
           "m1")},
      {R"({"baseUrl":"https://api.anthropic.com","model":"m1","authEnv":""})",
       with_model(
           {{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}, {"ANTHROPIC_AUTH_TOKEN", "k"}},
           "m1")},
      {R"({"baseUrl":"https://api.anthropic.com","model":"m1","authEnv":5})",
       with_model(
           {{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}, {"ANTHROPIC_AUTH_TOKEN", "k"}},
           "m1")},
      // No model (blank, missing or not a string): the two pairs alone.
      {R"({"baseUrl":"http://127.0.0.1:9","model":"   "})",
       {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}, {"ANTHROPIC_AUTH_TOKEN", "k"}}},
      {R"({"baseUrl":7,"model":3})", {{"ANTHROPIC_BASE_URL", ""}, {"ANTHROPIC_AUTH_TOKEN", "k"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(custom_model_env(*parse_json(c.record), "  k\n"), c.pairs) << c.record;
}

struct AgentSweep : testing::CoreFixture {
  std::unique_ptr<agent::ClaudeSession> child_session(const char* program,
                                                      std::vector<std::string> args) {
    agent::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.env = agent::current_environment();
    auto child = agent::Child::start(core->executor, cmd);
    EXPECT_TRUE(child.has_value());
    auto s = std::make_unique<agent::ClaudeSession>();
    if (child) s->child = std::move(*child);
    return s;
  }
  std::string session_of(const std::string& tab) {
    ToolCaller c;
    c.name = "Agent";
    c.agent = true;
    c.read_only = true;
    c.tab = tab;
    return agent_session_for(*core, c);
  }
};

TEST_F(AgentSweep, IdleChildrenCloseAndTheirTabsSessionsEnd) {
  using namespace std::chrono_literals;
  auto maps = agent_runtime(*core).maps;
  const auto now = std::chrono::steady_clock::now();
  auto idle = child_session("/bin/sleep", {"60"});
  const pid_t idle_pid = idle->child->pid();
  idle->turn_started = now - kSessionIdleLimit - 1ms;
  auto at_limit = child_session("/bin/sleep", {"60"});
  at_limit->turn_started = now - kSessionIdleLimit;
  // A child that has exited and been reaped is dropped without a kill.
  auto exited = child_session("/bin/true", {});
  EXPECT_EQ(block([](agent::Child* c) -> Task<int> {
              co_return co_await c->wait();
            }(exited->child.get())),
            0);
  exited->turn_started = now - 2 * kSessionIdleLimit;
  maps->claude_sessions["idle"] = std::move(idle);
  maps->claude_sessions["at-limit"] = std::move(at_limit);
  maps->claude_sessions["exited"] = std::move(exited);
  const std::string idle_token = session_of("idle"), kept_token = session_of("at-limit"),
                    exited_token = session_of("exited");
  // A tab keeps its token while its session stays the same.
  EXPECT_EQ(session_of("idle"), idle_token);

  block([](CorePtr c, std::chrono::steady_clock::time_point at) -> Task<bool> {
    co_await sweep_idle_agent_sessions(c, at);
    co_return true;
  }(core, now));
  ASSERT_EQ(maps->claude_sessions.size(), 1u);
  ASSERT_TRUE(maps->claude_sessions.contains("at-limit"));
  EXPECT_TRUE(maps->claude_sessions["at-limit"]->child->running());
  // Killed and waited for: no such process any more.
  EXPECT_NE(::kill(idle_pid, 0), 0);
  EXPECT_FALSE(find_agent_session(*core, idle_token));
  EXPECT_FALSE(find_agent_session(*core, exited_token));
  EXPECT_TRUE(find_agent_session(*core, kept_token));
  maps->claude_sessions.clear();
}

// On the team's Claude account the agent works only with what the team
// shares; a model of the member's own is not limited so.
struct TeamSend : testing::CoreFixture {
  testing::TempDir home{"rz-home"};
  std::optional<std::string> saved_home;
  void SetUp() override {
    // Account folders are placed in the home folder.
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", home.path().c_str(), 1);
    CoreFixture::SetUp();
    const rz::testing::Peers loaded = rz::testing::require_peers();
    set_ui_lang(Lang::en);
    Workspace team = rz::testing::acme_team();
    team.objects.push_back(rz::testing::postgres_object(loaded, "c-mine", "e-dev", "m1"));
    team.objects.push_back(rz::testing::postgres_object(loaded, "c-team", "e-dev", "alice"));
    team.objects.back().meta->share = "read";
    workspace_handle(core->spaces, "team-a")->replace(team);
    rz::testing::trust_team_policy(core, team);
  }
  void TearDown() override {
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
    if (saved_home)
      ::setenv("HOME", saved_home->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  Result<Json> send(const std::string& tab, const std::string& conn, Json model) {
    Json params{{"tabId", tab}, {"text", "hi"}, {"context", {{"connId", conn}}}};
    if (!model.is_null()) params["model"] = std::move(model);
    // Inside the team workspace's scope, as a request from its screen runs.
    return block(dispatch(core, Ctx{}.in_workspace("team-a"), "agent.send", std::move(params)));
  }
};

TEST_F(TeamSend, TheTeamsAccountTakesOnlySharedConnections) {
  auto own = send("t-own", "c-mine", nullptr);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().code, "team_only");
  EXPECT_EQ(own.error().message,
            "This connection is yours and isn't shared in Acme: the Agent on Acme's Claude account "
            "only works "
            "with the team's shared connections. Share it, or pick a model of your own in the "
            "model menu");
  // Refused before anything is kept: the tab is free for the next send.
  auto shared = send("t-own", "c-team", nullptr);
  ASSERT_TRUE(shared) << shared.error().message;
  auto custom = send("t-custom", "c-mine", Json{{"kind", "custom"}, {"id", "gone"}});
  ASSERT_TRUE(custom) << custom.error().message;
  auto missing = send("t-missing", "no-such", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
}

// A conversation row that cannot be read is never saved over: the send is
// refused, the row stays as it was and the tab is free for the next send.
TEST_F(TeamSend, ARowThatCannotBeReadIsNotSavedOver) {
  ASSERT_TRUE(
      core->store->exec("INSERT INTO chats (tab_id, data, updated_at, created_at) VALUES ('t-bad', "
                        "'garbage', 'x', 'x')"));
  auto sent = send("t-bad", "c-team", nullptr);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("not a JSON array"), std::string::npos);
  std::string data;
  ASSERT_TRUE(core->store->exec("SELECT data FROM chats WHERE tab_id = 't-bad'", {},
                                [&](const SqlRow& r) -> Result<void> {
                                  data = r.text(0).value_or("");
                                  return {};
                                }));
  EXPECT_EQ(data, "garbage");
  ASSERT_TRUE(core->store->exec("DELETE FROM chats WHERE tab_id = 't-bad'"));
  auto again = send("t-bad", "c-team", nullptr);
  EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
}  // namespace rz
