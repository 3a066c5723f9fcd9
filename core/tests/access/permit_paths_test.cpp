// What each caller is refused on its own way in, against the real
// PostgreSQL server: the person's `run` from the desktop and from a tablet,
// an outside client's `query` and `execute`, and the in-app agent's
// `query`, on a team workspace where the member may write in one
// environment, read in another, has no role in a third and may not let
// agents read the data of a fourth.
#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/entry/methods.h"
#include "core/mcp/tool_call.h"
#include "core/runtime/core.h"
#include "core/runtime/dispatcher.h"
#include "core/tests/core_fixture.h"
#include "core/tests/pg_object.h"
#include "core/workspace/scope.h"

namespace rz {
namespace {

using testing::CoreFixture;

// The person and the outside client are both answered with this text, so it is kept once and
// compared whole.
const char* kMoved =
    "This object was changed: its sealed parts were sealed in another environment than the one "
    "it is in now, so this computer won't open or use it";

// Each refusal is checked at the entry point its caller uses, dispatch or call_mcp_tool, so the
// code and the wording are those the caller receives.
class PermitPaths : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    const rz::testing::Peers loaded = rz::testing::require_peers();
    // Messages are compared word for word, so the language must be English before a call is made.
    // TearDown sets it back to zh for the tests that follow.
    set_ui_lang(Lang::en);
    Workspace team = rz::testing::acme_team();
    // e-secret is left out on purpose: having no entry is what no access means here. e-schema has
    // write access, so a refusal there can come only from its AI policy.
    team.roles[0].access = {
        {"e-dev", Access::write}, {"e-stage", Access::read}, {"e-schema", Access::write}};
    team.envs = {{"e-dev", "Dev", false, false, "full", 1, 0},
                 {"e-stage", "Staging", false, false, "full", 2, 0},
                 {"e-secret", "Secret", false, false, "full", 3, 0},
                 {"e-schema", "Outline", false, false, "schema", 4, 0}};
    // Ids follow one pattern: "dev" gives connection c-dev in environment e-dev.
    for (const char* env : {"dev", "stage", "secret", "schema"}) {
      team.objects.push_back(rz::testing::postgres_object(loaded, std::string("c-") + env,
                                                          std::string("e-") + env, "m1"));
    }
    // Moved into Dev by the team document, its parts sealed in Staging.
    team.objects.push_back(rz::testing::postgres_object(loaded, "c-moved", "e-dev", "m1"));
    // back() is the object pushed just above, so nothing may be added between the two lines.
    // Sealed in e-stage while placed in e-dev, it is the moved object.
    team.objects.back().sealed_in = "e-stage";
    // The workspace and the trusted policy are set from the same team, so they agree on what the
    // member may do. Changing one alone would make the cases test that difference instead.
    workspace_handle(core->spaces, "team-a")->replace(team);
    rz::testing::trust_team_policy(core, team);
    // The preference to confirm writes is switched off, so the answers below don't depend on it.
    change_prefs([](Prefs& p) { p.confirm_writes_in_test = false; });
  }
  void TearDown() override {
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }

  // A tablet differs from the desktop only in having a caller set; workspace and member stay the
  // same.
  Ctx tablet_ctx() const {
    Ctx t = ctx;
    t.caller = CallerContext{"scr-1", Json{{"name", "iPad"}}};
    return t;
  }
  // The environments listed are those its authorization covers. e-secret is missing here as well
  // as from the member's role.
  ToolCaller client() const {
    ToolCaller c;
    c.workspace = "team-a";
    c.name = "Claude Code";
    c.mcp = true;
    c.env_ids = std::vector<std::string>{"e-dev", "e-stage", "e-schema"};
    return c;
  }
  // The pinned connection is what a statement runs on when the call names none.
  ToolCaller agent() const {
    ToolCaller c;
    c.workspace = "team-a";
    c.name = "Agent";
    c.agent = true;
    c.tab = "tab-1";
    c.pinned_connection = "c-dev";
    return c;
  }
  Result<Json> run(const Ctx& on, const std::string& conn, const std::string& stmt) {
    return block(dispatch(core, on, "run", Json{{"connId", conn}, {"stmt", stmt}}));
  }
  Result<Json> tool(const ToolCaller& who, const std::string& name, Json args) {
    return block(call_mcp_tool(core, ctx, who, name, std::move(args)));
  }
  // ASSERT_FALSE leaves this helper when the call succeeded, so error() is not read from a good
  // result. The calling test still goes on to its next check.
  static void expect_refused(const Result<Json>& got, const char* code,
                             const std::string& message) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, code);
    EXPECT_EQ(got.error().message, message);
  }

  const Ctx ctx = Ctx{}.in_workspace("team-a");
};

TEST_F(PermitPaths, ThePersonIsRefusedAlikeAtTheDesktopAndOnATablet) {
  // The whole list runs once for each context, and the same words are expected both times.
  for (const Ctx& on : {ctx, tablet_ctx()}) {
    SCOPED_TRACE(on.caller ? "a tablet" : "the desktop");
    expect_refused(run(on, "c-gone", "SELECT 1"), "not_found", "Connection not found");
    // The person is told that the connection exists but is closed to them, unlike the unknown id
    // above.
    expect_refused(run(on, "c-secret", "SELECT 1"), "forbidden",
                   "You have no access to this connection");
    // A temporary table counts as a write too, so read access in Staging is not enough.
    expect_refused(
        run(on, "c-stage", "CREATE TEMP TABLE rz_permit_x (a int)"), "read_only",
        "You have read-only access in Staging: writes aren't allowed (pg's share or your role)");
    // The member may write in e-dev, where the object now sits; the sealing environment alone gets
    // it refused, even for a SELECT.
    expect_refused(run(on, "c-moved", "SELECT 1"), "forbidden", kMoved);
    // The AI policy holds agents back, never the person.
    EXPECT_TRUE(run(on, "c-schema", "SELECT 1"));
  }
}

TEST_F(PermitPaths, AnOutsideClientIsRefusedAsBefore) {
  auto on = [&](const char* conn, const char* stmt = "SELECT 1") {
    return Json{{"connection", conn}, {"statement", stmt}};
  };
  // Connections it may not use are missing to it, whatever the reason.
  expect_refused(tool(client(), "query", on("c-gone")), "not_found",
                 "No connection named c-gone (see list_connections)");
  // The answer has the same form as for c-gone, so the client can't tell a closed connection from
  // one that doesn't exist.
  expect_refused(tool(client(), "query", on("c-secret")), "not_found",
                 "No connection named c-secret (see list_connections)");
  // A schema-only connection is not hidden, since its structure may be read; only the query for
  // data is refused.
  expect_refused(tool(client(), "query", on("c-schema")), "forbidden",
                 "The AI policy of Outline is Schema only: AI tools (the Agent, MCP, tlm) can "
                 "read structure, not data");
  expect_refused(tool(client(), "query", on("c-moved")), "forbidden", kMoved);
  const char* write = "CREATE TEMP TABLE rz_permit_x (a int)";
  expect_refused(tool(client(), "execute", on("c-stage", write)), "read_only",
                 "You have read-only access in Staging: writes aren't allowed (pg's share, your "
                 "role or this app's authorization)");
  // The member has write access in Dev, so this refusal comes from the client's own read-only
  // mark.
  ToolCaller read_only = client();
  read_only.read_only = true;
  expect_refused(tool(read_only, "execute", on("c-dev", write)), "read_only",
                 "You have read-only access in Dev: writes aren't allowed (pg's share, your role "
                 "or this app's authorization)");
  EXPECT_TRUE(tool(client(), "query", on("c-dev")));
}

TEST_F(PermitPaths, TheAgentStaysOnItsTabsConnection) {
  // The member may read Staging, but the pinned agent is told there is no such connection.
  expect_refused(tool(agent(), "query", Json{{"connection", "c-stage"}, {"statement", "SELECT 1"}}),
                 "not_found", "No connection named c-stage (see list_connections)");
  // With no connection named, this goes to c-dev, where the member may write. The write is still
  // refused to the agent and it is pointed to propose_query.
  expect_refused(tool(agent(), "query", Json{{"statement", "CREATE TABLE rz_permit_x (a int)"}}),
                 "read_only",
                 "This is a write: hand it to the user with propose_query — you can't run it "
                 "yourself");
  EXPECT_TRUE(tool(agent(), "query", Json{{"statement", "SELECT 1"}}));
}

TEST_F(PermitPaths, ADeletedConnectionIsMissingToEveryCaller) {
  // The connection is used with success first, so the refusals below show that nothing kept from
  // that run lets a later call through.
  ASSERT_TRUE(run(ctx, "c-dev", "SELECT 1"));
  // The team document no longer lists it.
  workspace_handle(core->spaces, "team-a")->edit([](Workspace& ws) {
    // Only the object goes; the role still has write access in e-dev, so the missing id is the one
    // reason left.
    std::erase_if(ws.objects, [](const WorkspaceObject& o) { return o.id == "c-dev"; });
  });
  expect_refused(run(ctx, "c-dev", "SELECT 1"), "not_found", "Connection not found");
  expect_refused(run(tablet_ctx(), "c-dev", "SELECT 1"), "not_found", "Connection not found");
  expect_refused(tool(client(), "query", Json{{"connection", "c-dev"}, {"statement", "SELECT 1"}}),
                 "not_found", "No connection named c-dev (see list_connections)");
  // The agent's tab still names it.
  expect_refused(tool(agent(), "query", Json{{"statement", "SELECT 1"}}), "not_found",
                 "Connection not found");
}

}  // namespace
}  // namespace rz
