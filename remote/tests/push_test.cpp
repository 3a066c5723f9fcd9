/*
 * Checks push notifications from the host through the relay to the registered screens, and how the
 * relay's answers change those registrations. The fixture stores four screens before a host opens;
 * each test then sets how the relay answers and reads both the report and the messages the relay
 * received. Answers are matched to pushes by reference number, which is why the tests look at it
 * closely.
 */
#include <gtest/gtest.h>

#include "remote/tests/host_fixture.h"

namespace rz::testing {
namespace {

using remote::PushTarget;

class RemotePushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_NEED_RELAY_PEER();
    relay_hook("refuse", {{"what", "register"}, {"status", 0}});
    relay_hook("refuse", {{"what", "connect"}, {"status", 0}});
    // An empty object restores the relay's normal answers. It is also sent in TearDown, because
    // the peer outlives the test.
    relay_hook("push", Json::object());
    remote::HostState state;
    state.version = 1;
    // Has to be a real key: a host does not open on a stored key that fails to load.
    state.key = remote::host_key_json(remote::new_p256_key());
    auto screen = [](std::string id, std::optional<std::string> platform) {
      remote::Screen s{id, id, "ipad", "pk", {}, 1, {}, {}};
      if (platform) s.push = remote::PushRegistration{*platform, "tok-" + id, false};
      return s;
    };
    // Three screens can be pushed to, one for each platform; "none" has no registration and must
    // never appear among the targets.
    state.screens = {screen("a", "apns"), screen("r", "relay"), screen("f", "fcm"),
                     screen("none", std::nullopt)};
    setup.store->state = state;
  }
  void TearDown() override { relay_hook("push", Json::object()); }

  // Blocks the calling thread until the push has its result, so a push the relay leaves unanswered
  // has to run on a thread of its own.
  std::expected<remote::PushReport, std::string> push(remote::RemoteHost& host, PushTarget target) {
    return block_on(test_runtime().executor(), host.push_and_wait("k", "subject", target));
  }
  std::vector<Json> pushes() {
    std::vector<Json> out;
    for (auto& t : relay_texts()) {
      if (t.value("op", "") == "push") out.push_back(t);
    }
    return out;
  }
  HostSetup setup;
};

TEST_F(RemotePushTest, ReportsAndGoneRegistrations) {
  auto host = setup.open();
  ASSERT_TRUE(host);
  // A push without a connection fails at once and is not queued for later.
  EXPECT_EQ(push(**host, PushTarget{}).error(), "not connected to the relay");
  (*host)->set_enabled(true);
  ASSERT_TRUE(eventually([&] { return (*host)->status().connected; }));

  const auto before = pushes().size();
  auto report = push(**host, PushTarget{});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->sent, (std::vector<std::string>{"a", "r", "f"}));
  auto sent = pushes();
  // One message carries all the targets, so the count rises by 1 and not by 3.
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(to_text(sent.back()["targets"][0]),
            R"({"screen":"a","platform":"apns","token":"tok-a","sandbox":false})");
  const auto first_ref = sent.back()["ref"].get<std::uint64_t>();

  // Nobody with a registration: nothing goes to the relay.
  report = push(**host, PushTarget{PushTarget::Kind::only, {"none"}});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->sent.empty() && report->failed.empty() && report->gone.empty());
  EXPECT_EQ(pushes().size(), before + 1);

  // Gone registrations go, except the relay's own.
  relay_hook("push", {{"gone", {"a", "r"}}});
  report = push(**host, PushTarget{PushTarget::Kind::all_but, {"f"}});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->gone, (std::vector<std::string>{"a", "r"}));
  // A gone registration is also listed as failed.
  ASSERT_EQ(report->failed.size(), 2u);
  EXPECT_EQ(report->failed[0], (std::pair<std::string, std::string>{"a", "failed"}));
  // The push to nobody in between used up no reference.
  EXPECT_EQ(pushes().back()["ref"], first_ref + 1);
  // The relay's own registration, that of "r", stays although it was reported gone, while that of
  // "a" is also removed from the store.
  EXPECT_FALSE((*host)->find_screen("a")->push);
  EXPECT_TRUE((*host)->find_screen("r")->push);
  EXPECT_FALSE(setup.store->saved()->screens[0].push);

  relay_hook("push", {{"error", "quota"}});
  EXPECT_EQ(push(**host, PushTarget{}).error(), "quota");

  // Stopping the host ends a waiting push at once.
  relay_hook("push", {{"silent", true}});
  auto waiting = std::make_shared<std::optional<std::expected<remote::PushReport, std::string>>>();
  std::thread t([&] { *waiting = push(**host, PushTarget{}); });
  // The fourth message since the count was taken: the first push, the gone one, the quota one and
  // this. Once it has arrived, the push is waiting for its answer.
  ASSERT_TRUE(eventually([&] { return pushes().size() == before + 4; }));
  const auto stopped_at = std::chrono::steady_clock::now();
  (*host)->stop();
  // Joined before the result is read, which makes the read need no lock.
  t.join();
  // Well below the 20 seconds a push waits for its answer, so it was stop() that ended it and not
  // the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  ASSERT_TRUE(waiting->has_value());
  EXPECT_EQ((*waiting)->error(), "the relay connection closed");
}

// Without an answer within 20 seconds (of the host's clock) the push fails
// and its reference is forgotten: the late answer changes nothing.
TEST_F(RemotePushTest, NoAnswerInTime) {
  auto clock = std::make_shared<FastClock>();
  setup.clock = clock;
  auto host = setup.connected();
  ASSERT_TRUE(host);
  relay_hook("push", {{"silent", true}});
  EXPECT_EQ(push(*host, PushTarget{}).error(), "the relay did not answer");
  const auto waits = clock->taken();
  // Searched for among all the waits, since the keepalive records its own on the same clock.
  EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::milliseconds(20000)), waits.end());
  // The late answer would drop "a"'s registration; a "ready" after it
  // shows when it has been read.
  const auto ref = pushes().back()["ref"].get<std::uint64_t>();
  auto events = host->events().subscribe();
  relay_hook("send", {{"text", to_text(Json{{"op", "push-result"},
                                            {"ref", ref},
                                            {"results", {{{"screen", "a"}, {"gone", true}}}}})}});
  relay_hook("send", {{"text", R"({"op":"ready"})"}});
  // Takes one event per poll until the ready arrives. Messages are read in order, so the late
  // result has been handled by then.
  EXPECT_TRUE(eventually([&] {
    auto r = events.try_recv();
    auto* e = std::get_if<remote::HostEvent>(&r);
    return e && e->kind == remote::HostEvent::Kind::ready;
  }));
  EXPECT_TRUE(host->find_screen("a")->push);
}

TEST_F(RemotePushTest, RevokingTellsTheOthers) {
  auto host = setup.connected();
  ASSERT_TRUE(host);
  const auto before = pushes().size();
  EXPECT_TRUE(host->revoke_screen("f", std::nullopt));
  ASSERT_TRUE(eventually([&] { return pushes().size() == before + 1; }));
  // The revoked screen is named in the message but is no longer among its targets.
  const Json p = pushes().back();
  EXPECT_EQ(p["kind"], "remote.revoked");
  EXPECT_EQ(p["id"], "f");
  EXPECT_EQ(p["targets"].size(), 2u);  // "a" and "r"; "none" has no registration
}

}  // namespace
}  // namespace rz::testing
