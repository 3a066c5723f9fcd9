// An in-app agent session of a team workspace on the team's Claude account
// may use only what is shared in the team: its tool calls, through the
// agent's tool runner and the MCP server's tool entry, never reach the
// member's own unshared connection, on the real PostgreSQL server.
#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/agent/runtime.h"
#include "core/agent/tool_runner.h"
#include "core/mcp/mcp.h"
#include "core/runtime/core.h"
#include "core/tests/core_fixture.h"
#include "core/tests/pg_object.h"
#include "core/workspace/scope.h"

namespace rz {
namespace {

using testing::CoreFixture;

class AgentSessionAccess : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    const rz::testing::Peers loaded = rz::testing::require_peers();
    set_ui_lang(Lang::en);
    Workspace team = rz::testing::acme_team();
    team.objects.push_back(rz::testing::postgres_object(loaded, "c-mine", "e-dev", "m1"));
    team.objects.push_back(rz::testing::postgres_object(loaded, "c-team", "e-dev", "alice"));
    team.objects.back().meta->share = "read";
    team.objects.back().read->operator[]("name") = "shared";
    workspace_handle(core->spaces, "team-a")->replace(team);
    rz::testing::trust_team_policy(core, team);
  }
  void TearDown() override {
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }

  // A session as agent.send registers it for an ask conversation.
  Result<Json> tool(bool shared_only, const std::string& name, Json args) {
    ToolCaller session;
    session.workspace = "team-a";
    session.name = "Agent";
    session.tab = "ask:team-a:c1";
    session.agent_session = "tlm_eph_test";
    session.shared_only = shared_only;
    session.read_only = true;
    session.agent = true;
    register_agent_session(*core, "tlm_eph_test", session);
    CoreToolRunner runner(core, Ctx{});
    agent::McpCaller caller{"tlm_eph_test", "Agent", "ask:team-a:c1", true};
    return block(runner.call_mcp_tool(caller, name, std::move(args)));
  }
};

TEST_F(AgentSessionAccess, ASharedOnlySessionReachesOnlyTheTeamsConnections) {
  auto listed = tool(true, "list_connections", Json::object());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ((*listed)["connections"].size(), 1u) << listed->dump();
  EXPECT_EQ((*listed)["connections"][0]["id"], "c-team");

  auto shared = tool(true, "query", Json{{"connection", "shared"}, {"statement", "SELECT 7 AS n"}});
  ASSERT_TRUE(shared) << shared.error().message;
  EXPECT_EQ((*shared)["results"][0]["rows"], Json::parse("[[7]]"));

  for (const char* arg : {"c-mine", "Dev/pg", "pg"}) {
    auto own = tool(true, "query", Json{{"connection", arg}, {"statement", "SELECT 1"}});
    ASSERT_FALSE(own) << arg;
    EXPECT_EQ(own.error().code, "not_found") << arg;
    EXPECT_EQ(own.error().message,
              std::string("No connection named ") + arg + " (see list_connections)");
  }

  // The same member on a custom model is not limited to shared connections.
  auto mine =
      tool(false, "query", Json{{"connection", "c-mine"}, {"statement", "SELECT 1 AS one"}});
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ((*mine)["results"][0]["rows"], Json::parse("[[1]]"));

  // A session that has ended calls nothing.
  drop_agent_session(*core, "tlm_eph_test");
  CoreToolRunner runner(core, Ctx{});
  auto ended = block(runner.call_mcp_tool({"tlm_eph_test", "Agent", std::nullopt, true},
                                          "list_connections", Json::object()));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "unauthorized");
}

}  // namespace
}  // namespace rz
