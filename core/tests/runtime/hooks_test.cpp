// The record through which the folders above one reach into it: events
// reach every subscriber of their own type, in order, and nothing else; the
// boot leaves none of the tables the lower folders declare empty.
#include "core/runtime/hooks.h"

#include "core/mcp/tools.h"
#include "core/records/history.h"
#include "core/team/synced.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/edit.h"

namespace rz {
namespace {

class HooksRecord : public testing::CoreFixture {};

struct Edited {
  std::string what;
};
struct Other {};
struct Row {
  int n = 0;
};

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

  // Nobody subscribed, nobody registered: nothing happens, nothing is there.
  Hooks empty;
  auto none = [&]() -> Task<int> {
    co_await empty.publish(core, ctx, a);
    co_return 0;
  };
  block(none());
  empty.publish_inline(core, ctx, Other{});
  EXPECT_EQ(empty.row<Row>(), nullptr);
  hooks.add_row(Row{1});
  hooks.add_row(Row{2});
  ASSERT_NE(hooks.row<Row>(), nullptr);
  EXPECT_EQ(hooks.row<Row>()->n, 2);
}

TEST_F(HooksRecord, TheBootFillsEveryTableOfTheLowerFolders) {
  const auto* agent = core->hooks.row<AgentSessionTools>();
  ASSERT_NE(agent, nullptr);
  EXPECT_NE(agent->visualize, nullptr);
  EXPECT_NE(agent->propose_query, nullptr);
  EXPECT_NE(agent->tab_database, nullptr);
  const auto* audit = core->hooks.row<TeamAuditLog>();
  ASSERT_NE(audit, nullptr);
  EXPECT_NE(audit->list, nullptr);
  const auto* hold = core->hooks.row<SyncFollowUpHold>();
  ASSERT_NE(hold, nullptr);
  ASSERT_NE(hold->hold, nullptr);
  // The hold is one at a time per workspace, and lets go when dropped.
  auto held = hold->hold(*core, "team-1");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(hold->hold(*core, "team-1"), nullptr);
  EXPECT_NE(hold->hold(*core, "team-2"), nullptr);
  held.reset();
  EXPECT_NE(hold->hold(*core, "team-1"), nullptr);
}

}  // namespace
}  // namespace rz
