// How the folders above one follow and serve it: events reach every
// subscriber of their own type, in order, and nothing else; a core does not
// open without the implementations the lower folders need.
#include "core/runtime/hooks.h"

#include <filesystem>

#include "base/lang.h"
#include "core/entry/boot.h"
#include "core/mcp/tools.h"
#include "core/team/synced.h"
#include "core/tests/core_fixture.h"

namespace rz {
namespace {

class HooksRecord : public testing::CoreFixture {};

struct Edited {
  std::string what;
};
struct Other {};

TEST_F(HooksRecord, AnEventReachesItsOwnSubscribersInOrder) {
  Hooks hooks;
  std::vector<std::string> seen;
  hooks.subscribe<Edited>([&seen](CorePtr, Ctx, Edited e) -> Task<void> {
    seen.push_back("first " + e.what);
    co_return;
  });
  hooks.subscribe<Edited>([&seen](CorePtr, Ctx, Edited e) -> Task<void> {
    seen.push_back("second " + e.what);
    co_return;
  });
  hooks.subscribe<Other>([&seen](CorePtr, Ctx, Other) -> Task<void> {
    seen.push_back("other");
    co_return;
  });
  hooks.subscribe_inline<Edited>(
      [&seen](const CorePtr&, const Ctx&, const Edited& e) { seen.push_back("inline " + e.what); });

  // Named, not made in the awaited call: this compiler destroys such a
  // temporary twice.
  const Ctx ctx;
  const Edited a{"a"}, b{"b"};
  auto run = [&]() -> Task<int> {
    co_await hooks.publish(core, ctx, a);
    co_return 0;
  };
  block(run());
  hooks.publish_inline(core, ctx, b);
  EXPECT_EQ(seen, (std::vector<std::string>{"first a", "second a", "inline b"}));

  // Nobody subscribed: nothing happens.
  Hooks empty;
  auto none = [&]() -> Task<int> {
    co_await empty.publish(core, ctx, a);
    co_return 0;
  };
  block(none());
  empty.publish_inline(core, ctx, Other{});
  EXPECT_EQ(seen.size(), 3u);
}

// Each part left out stops the boot with a text naming it, before the data
// folder is touched.
TEST_F(HooksRecord, ACoreDoesNotOpenWithoutAnImplementationTheLowerFoldersNeed) {
  struct Case {
    const char* leave_out;
    void (*drop)(CoreParts&);
    const char* named;
  };
  const Case cases[] = {
      {"team workspaces", [](CoreParts& p) { p.team_workspaces = nullptr; },
       "the team workspaces' implementation"},
      {"agent sessions", [](CoreParts& p) { p.agent_sessions = nullptr; },
       "the Agent sessions' implementation"},
      {"team audit log", [](CoreParts& p) { p.team_audit_log = nullptr; },
       "the team audit log's implementation"},
      {"sync follow-ups", [](CoreParts& p) { p.sync_follow_ups = nullptr; },
       "the work that follows a team sync"},
      {"tablet decisions", [](CoreParts& p) { p.tablet_decisions = nullptr; },
       "the check of decisions signed on a tablet"},
      {"tablet decisions made none",
       [](CoreParts& p) {
         p.tablet_decisions = [](std::weak_ptr<Core>) {
           return std::shared_ptr<ApprovalVerifier>();
         };
       },
       "the check of decisions signed on a tablet"},
  };
  set_ui_lang(Lang::en);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leave_out);
    testing::TempDir fresh;
    BootOptions options = testing::file_vault_boot(runtime, host);
    c.drop(options.parts);
    auto opened = open_core(fresh.path(), std::move(options));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, ErrorCode::internal);
    EXPECT_NE(opened.error().message.find(c.named), std::string::npos) << opened.error();
    EXPECT_TRUE(std::filesystem::is_empty(fresh.path()));
  }
}

// The program's own parts are in a core the boot opened: the share
// folder's hold on a sync's follow-ups is one at a time per workspace, and
// lets go when dropped.
TEST_F(HooksRecord, TheBootHoldsTheProgramsOwnParts) {
  const SyncFollowUps& follow_ups = sync_follow_ups_of(*core);
  auto held = follow_ups.hold(*core, "team-1");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(follow_ups.hold(*core, "team-1"), nullptr);
  EXPECT_NE(follow_ups.hold(*core, "team-2"), nullptr);
  held.reset();
  EXPECT_NE(follow_ups.hold(*core, "team-1"), nullptr);
}

}  // namespace
}  // namespace rz
