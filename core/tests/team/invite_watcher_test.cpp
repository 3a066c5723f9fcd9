// The invite watcher's polls: "invite" while the invite waits for its
// pairing, one refresh and "workspace" once it has left that step, and an
// end after the last poll whatever the answers.
#include "core/team/invite_watcher.h"

#include <gtest/gtest.h>

#include "core/tests/team/team_fixture.h"

namespace rz {
namespace {

using testing::TeamFixture;

// Turns a task without a result into one that answers 0, because the test passes it to block() and
// drops the answer.
Task<int> finished(Task<void> task) {
  co_await std::move(task);
  co_return 0;
}

class InviteWatcher : public TeamFixture {
 protected:
  struct Run {
    int invites = 0, workspaces = 0, lists = 0, refreshes = 0;
  };

  // Each poll answers the next listing (the last one repeats).
  Run watch(std::vector<Result<Json>> listings, bool refresh_ok = true, std::uint32_t polls = 6) {
    // The listings and the counters live on the heap and both lambdas hold them by value, so they
    // stay valid for as long as the watcher keeps the source it was given. `listings` must hold at
    // least one entry, since each poll reads the front.
    auto left = std::make_shared<std::vector<Result<Json>>>(std::move(listings));
    auto run = std::make_shared<Run>();
    InviteSource source;
    source.list_invites = [left, run]() -> Task<Result<Json>> {
      ++run->lists;
      // Copied before the erase, which would leave a reference to the front dangling. With
      // {pairing, pairing, accepted} two polls drop one entry each and the third finds only
      // "accepted", which stays for later polls.
      Result<Json> next = left->front();
      if (left->size() > 1) left->erase(left->begin());
      co_return next;
    };
    source.refresh_workspaces = [run, refresh_ok]() -> Task<Result<Json>> {
      ++run->refreshes;
      if (!refresh_ok) co_return fail(testing::cloud_error(ErrorCode::network));
      co_return Json::array();
    };
    // The rows of the table share one host, so events of an earlier row must be dropped before
    // counting.
    host->take_events();
    InviteWatch pace{std::chrono::milliseconds(1), polls};
    (void)block(finished(watch_invite(core, "inv-1", std::move(source), pace)));
    for (const auto& e : host->take_events()) {
      if (e["name"] == "invite") ++run->invites;
      if (e["name"] == "workspace") ++run->workspaces;
    }
    return *run;
  }
};

TEST_F(InviteWatcher, PollsAsTable) {
  const Json pairing = Json::array({{{"id", "inv-1"}, {"status", "pairing"}}});
  const Json accepted = Json::array({{{"id", "inv-1"}, {"status", "accepted"}}});
  const Json other = Json::array({{{"id", "inv-2"}, {"status", "pairing"}}});
  const Json number_id = Json::array({{{"id", 1}, {"status", "pairing"}}});
  const Result<Json> failing = fail(testing::cloud_error(ErrorCode::network));
  struct Case {
    const char* what;
    std::vector<Result<Json>> listings;
    bool refresh_ok;
    int invites, workspaces, lists, refreshes;
  };
  // The numbers are invites, workspaces, lists and refreshes, under the default limit of 6 polls.
  // "pairing, then accepted" gives two "invite" events, then a third listing that causes the
  // refresh and the "workspace" event. A failed listing only uses up a poll, while a failed
  // refresh ends the watch without an event.
  const Case cases[] = {
      {"stays in pairing", {pairing}, true, 6, 0, 6, 0},
      {"pairing, then accepted", {pairing, pairing, accepted}, true, 2, 1, 3, 1},
      {"no longer listed", {pairing, other}, true, 1, 1, 2, 1},
      {"not an array", {Json::object()}, true, 0, 1, 1, 1},
      {"an id that is a number", {number_id}, true, 0, 1, 1, 1},
      {"every listing fails", {failing}, true, 0, 0, 6, 0},
      {"the refresh fails", {accepted}, false, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    Run r = watch(c.listings, c.refresh_ok);
    EXPECT_EQ(r.invites, c.invites) << c.what;
    EXPECT_EQ(r.workspaces, c.workspaces) << c.what;
    EXPECT_EQ(r.lists, c.lists) << c.what;
    EXPECT_EQ(r.refreshes, c.refreshes) << c.what;
  }
}

}  // namespace
}  // namespace rz
