// Event scoping, the front-end test and the broadcast to subscribers, and
// the workspace view and screen resolution they rest on.
#include "core/runtime/kv.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/scope.h"

namespace rz {
namespace {

class Events : public testing::CoreFixture {};

TEST_F(Events, ScopedNamesFollowTheCallsWorkspace) {
  auto rx = core->bus->subscribe();
  // Empties the host's list before the first case, so the counts below cover just the events this
  // test emits.
  host->take_events();
  Ctx tablet;
  tablet.workspace_scope = "team-7";
  // front_end tells whether the host must receive the event, and scope what the bus subscriber
  // must find on it, none for a name that is not scoped.
  struct Case {
    const char* name;
    Ctx ctx;
    bool front_end;
    std::optional<std::string> scope;
  } cases[] = {
      {"tree", tablet, false, "team-7"},      {"tree", Ctx{}, true, "personal"},
      {"workspace", tablet, false, "team-7"}, {"workspaces", tablet, true, std::nullopt},
      {"Tree", tablet, true, std::nullopt},
  };
  // The subscriber receives all five events, the host just those marked front_end. "tree" from the
  // tablet's call carries team-7 and stays off the host; from an empty Ctx it carries "personal"
  // and arrives. "Tree" does not match the scoped name, so it goes out without a scope.
  for (const auto& c : cases) {
    emit_event(*core, c.ctx, c.name, Json{{"n", 1}});
    auto got = host->take_events();
    EXPECT_EQ(got.size(), c.front_end ? 1u : 0u) << c.name;
    auto read = rx.try_recv();
    // try_recv answers a variant that can also be ChannelEmpty, and std::get would throw on that,
    // so the check ends the test first.
    ASSERT_TRUE(std::holds_alternative<CoreEvent>(read)) << c.name;
    EXPECT_EQ(std::get<CoreEvent>(read).scope, c.scope) << c.name;
  }
  // The emitter handle never scopes, whatever the name.
  static_cast<EventEmitter&>(*core->bus).emit("tree", nullptr);
  auto got = host->take_events();
  ASSERT_EQ(got.size(), 1u);
  // The host's record has a name and a payload; the scope is not part of it.
  EXPECT_EQ(to_text(got[0]), R"({"name":"tree","payload":null})");
  EXPECT_FALSE(std::get<CoreEvent>(rx.try_recv()).scope.has_value());
}

TEST_F(Events, SubscribersSeeOnlyLaterEvents) {
  emit_event(*core, Ctx{}, "before", nullptr);
  auto rx = core->bus->subscribe();
  EXPECT_TRUE(std::holds_alternative<ChannelEmpty>(rx.try_recv()));
  emit_event(*core, Ctx{}, "after", nullptr);
  EXPECT_EQ(std::get<CoreEvent>(rx.try_recv()).name, "after");
}

TEST_F(Events, ScreenWorkspaceResolution) {
  // No stored choice: the default, recorded in memory only.
  EXPECT_EQ(screen_workspace(core, std::string("s1")), "personal");
  EXPECT_FALSE(kv_get<std::string>(*core->store, "active_ws#screen:s1"));
  // A stored choice of another account's personal workspace is not usable.
  ASSERT_TRUE(kv_put(*core->store, "active_ws#screen:s2", std::string("personal:other")));
  EXPECT_EQ(screen_workspace(core, std::string("s2")), "personal");
  // A stored value that is not a JSON text counts as absent.
  ASSERT_TRUE(kv_put_json(*core->store, "active_ws#screen:s3", Json(12)));
  EXPECT_EQ(screen_workspace(core, std::string("s3")), "personal");
}

TEST(WorkspaceView, TeamWorkspaceCounts) {
  Workspace ws = Workspace::default_personal();
  ws.id = "team-1";
  ws.team = true;
  ws.name = "Ops";
  ws.me.is_admin = false;
  ws.me.role_id = "viewer";
  Json v = workspace_kind_view(ws);
  EXPECT_EQ(v["memberCount"], 1);
  // me.role_id names "viewer", but ws.roles holds no such record yet, so the view shows a dash and
  // no export right.
  EXPECT_EQ(v["role"], "\u2014");
  EXPECT_EQ(v["canExport"], false);
  EXPECT_EQ(v["scope"], "team");
  ws.member_count = 0;
  EXPECT_EQ(workspace_kind_view(ws)["memberCount"], 1);
  ws.member_count = 5;
  EXPECT_EQ(workspace_kind_view(ws)["memberCount"], 5);
  for (const char* status : {"active", "invited", "active"}) {
    MemberRec m;
    m.status = status;
    ws.members.push_back(m);
  }
  // Once ws.members has entries they decide the count: two of the three are active, and the
  // member_count of 5 no longer matters.
  EXPECT_EQ(workspace_kind_view(ws)["memberCount"], 2);
  RoleRec viewer;
  viewer.id = "viewer";
  viewer.name = "Viewer";
  viewer.export_right = true;
  ws.roles.push_back(viewer);
  // With the role record present, the same role_id now yields its name and its export right.
  EXPECT_EQ(workspace_kind_view(ws)["role"], "Viewer");
  EXPECT_EQ(workspace_kind_view(ws)["canExport"], true);
  Workspace account = Workspace::default_personal();
  account.id = "personal:u1";
  EXPECT_EQ(workspace_kind_view(account)["scope"], "account");
}

}  // namespace
}  // namespace rz
