// Tablets over the relay peer: pairing answers and notices, the gate's
// route, the event stream, approvals and shares signed on the tablet, the
// connection log and revocation, all through the core's remote host.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/lang.h"
#include "core/access/approvals.h"
#include "core/runtime/events.h"
#include "core/tablets/notices.h"
#include "core/tablets/service.h"
#include "core/tests/tablets/tablet_fixture.h"
#include "tests/support/logged_lines.h"

namespace rz::testing {
namespace {

std::vector<Json> named(std::vector<Json> events, const std::string& name) {
  std::vector<Json> out;
  for (auto& e : events) {
    if (e.value("name", "") == name) out.push_back(std::move(e));
  }
  return out;
}

// The relay peer's push ops about `id`.
std::vector<Json> pushes_about(const std::string& id) {
  std::vector<Json> out;
  for (auto& t : relay_texts()) {
    if (t.is_object() && t.value("op", "") == "push" && t.value("id", "") == id) out.push_back(t);
  }
  return out;
}

class TabletAccessTest : public TabletHostTest {
 protected:
  void SetUp() override {
    TabletHostTest::SetUp();
    set_ui_lang(Lang::en);
  }
  void TearDown() override {
    TabletHostTest::TearDown();
    set_ui_lang(Lang::zh);
  }
  std::vector<std::pair<std::string, std::string>> notices() {
    std::lock_guard l(host_->m);
    return host_->notices;
  }
  RecordingHost* host_ = CoreFixture::host.get();
};

TEST_F(TabletAccessTest, PairingAnswersNoticesAndTheLog) {
  CoreFixture::host->take_events();
  auto denied = asking("tab-deny", "Den");
  auto allowed = asking("tab-ok", "");
  // The pairing notices follow the host's status on their own way to the
  // page: gathered until both are there.
  std::vector<Json> pairing;
  EXPECT_TRUE(eventually([&] {
    for (Json& e : named(CoreFixture::host->take_events(), "tablets.pairing"))
      pairing.push_back(std::move(e));
    return pairing.size() >= 2;
  }));
  ASSERT_EQ(pairing.size(), 2u);
  const std::string code = pairing[1]["payload"]["code"];
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(eventually([&] { return notices().size() >= 2; }));
  EXPECT_EQ(notices()[1],
            (std::pair<std::string, std::string>{
                "A tablet wants to pair",
                "Check the code " + code.substr(0, 3) + " " + code.substr(3) + " in Rozuzover"}));

  auto gone = call("tablets.allow", Json{{"id", "no-such-request"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "not_found");
  EXPECT_EQ(gone.error().message, "This pairing request has already ended");
  EXPECT_EQ(call("tablets.allow", Json{{"id", 5}}).error().message, "id: expected a text");

  auto no = call("tablets.deny", Json{{"id", pairing_id("tab-deny")}});
  ASSERT_TRUE(no) << no.error();
  auto said = denied->next();
  ASSERT_TRUE(said);
  EXPECT_EQ((*said)["op"], "pair-denied");
  EXPECT_EQ((*said)["reason"], "Not allowed on the computer.");

  auto yes = call("tablets.allow", Json{{"id", pairing_id("tab-ok")}});
  ASSERT_TRUE(yes) << yes.error();
  ASSERT_EQ((*yes)["screens"].size(), 1u);
  EXPECT_EQ((*yes)["screens"][0]["name"], "A screen");  // the tablet gave no name
  EXPECT_TRUE((*yes)["pairings"].empty());
  auto ok = allowed->next();
  ASSERT_TRUE(ok && (*ok)["op"] == "pair-ok");
  // A second answer to the same request finds it ended.
  EXPECT_EQ(call("tablets.allow", Json{{"id", pairing_id("tab-ok")}}).error().code, "not_found");

  // Every host event reaches the front end as one "tablets" event.
  EXPECT_TRUE(
      eventually([&] { return !named(CoreFixture::host->take_events(), "tablets").empty(); }));

  // The log, newest first, limited, and per screen.
  auto log = call("tablets.log");
  ASSERT_TRUE(log) << log.error();
  ASSERT_TRUE(log->is_array()) << to_text(*log);
  ASSERT_GE(log->size(), 2u) << to_text(*log);
  EXPECT_EQ((*log)[0]["screen"], "tab-ok");
  EXPECT_EQ((*log)[0]["outcome"], "allowed");
  EXPECT_EQ((*log)[1]["outcome"], "denied");
  EXPECT_EQ(call("tablets.log", Json{{"limit", 0}})->size(), 1u);
  auto denied_log = call("tablets.log", Json{{"screen", "tab-deny"}});
  ASSERT_TRUE(denied_log && !denied_log->empty());
  for (const auto& e : *denied_log) EXPECT_EQ(e["screen"], "tab-deny");

  auto unknown = call("tablets.revoke", Json{{"id", "tab-nobody"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "No such tablet");
}

TEST_F(TabletAccessTest, TheGateAndTheEventStreamOverTheRelay) {
  auto t = paired("tab-rpc");
  auto state = t.rpc("app.state");
  ASSERT_TRUE(state.contains("result")) << to_text(state);
  EXPECT_EQ(state["result"]["remote"], true);
  auto refused = t.rpc("tablets.revoke", Json{{"id", "tab-rpc"}});
  EXPECT_EQ(refused["error"]["code"], "local_only");
  EXPECT_TRUE(host->find_screen("tab-rpc"));
  auto get = t.ask(Json{{"m", "GET"}, {"p", "/rpc"}});
  ASSERT_TRUE(get);
  EXPECT_EQ((*get)["s"], 405);
  EXPECT_EQ((*get)["ct"], "application/json");

  // A stream other than /events is refused.
  t.link->send_sealed(Json{{"t", "open"}, {"sid", 9}, {"p", "/events/"}});
  auto no = t.link->next_sealed();
  ASSERT_TRUE(no);
  EXPECT_EQ(to_text(*no), R"({"t":"close","sid":9,"code":4404,"reason":"No such stream."})");

  t.link->send_sealed(Json{{"t", "open"}, {"sid", 1}, {"p", "/events?since=5"}});
  auto opened = t.link->next_sealed();
  ASSERT_TRUE(opened && (*opened)["t"] == "opened") << (opened ? to_text(*opened) : "none");
  // What stays on the computer or in another workspace never arrives; the
  // marker published last shows they were passed over, not late.
  const Ctx bg = Ctx::background();
  emit_event(*core, bg, "locale", Json{{"lang", "en"}});
  emit_event(*core, bg, "mcp.consent.resolved", Json{{"id", "x"}});
  emit_event(
      *core, bg, "recovery",
      Json{{"workspaceId", "personal"}, {"recoveryCode", "ABCDEFGHJKMNPQRSTVWXYZ234567890"}});
  publish_event(*core->bus, "tree", Json{{"ws", "elsewhere"}}, std::string("another-workspace"));
  emit_event(*core, bg, "invite", Json{{"id", "m1"}, {"pairingCode", "123456"}});
  emit_event(*core, bg, "marker", Json{{"n", 1}});
  std::vector<Json> got;
  for (int i = 0; i < 20 && (got.empty() || got.back()["name"] != "marker"); ++i) {
    auto m = t.link->next_sealed();
    ASSERT_TRUE(m);
    if ((*m)["t"] != "text") continue;
    EXPECT_EQ((*m)["sid"], 1);
    Json e = *parse_json((*m)["d"].get<std::string>());
    if (e["name"] != "tablets") got.push_back(std::move(e));  // the host's own status news
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(to_text(got[0]), R"({"name":"invite","payload":{"id":"m1"}})");
  EXPECT_EQ(got[1]["name"], "marker");
}

// A write approval is pushed to the paired tablets and answered there with
// its signed decision; the decision counts once and only for this write.
TEST_F(TabletAccessTest, ApprovalsAnsweredOnTheTablet) {
  auto t = paired("tab-approve", "Kitchen");
  const std::string host_id = *host->host_id();
  auto reg = approval_registry_of(*core);
  auto enter = [&](const std::string& statement) {
    ApprovalRecord r;
    r.token_name = "client";
    r.environment = ApprovalEnv{"env-1", "Dev", false};
    r.statement = statement;
    auto entered = create_pending_approval(*reg, r, std::chrono::seconds(600));
    EXPECT_TRUE(push_approval_to_tablets(*core, entered.record.id));
    return entered;
  };
  auto answer = [&](const NewApproval& a, const std::string& said, const std::string& token) {
    return t.rpc("approval.answer",
                 Json{{"id", a.record.id}, {"decision", said}, {"signature", token}});
  };

  // Allowed: pushed with the approval's kind, answered, and the outcome
  // names the tablet.
  auto a = enter("UPDATE t SET x = 1");
  EXPECT_TRUE(eventually([&] { return !pushes_about(a.record.id).empty(); }));
  const Json push = pushes_about(a.record.id).front();
  EXPECT_EQ(push["kind"], "rozuzover.approval");
  EXPECT_EQ(push["targets"][0]["screen"], "tab-approve");
  const std::string allow_a =
      t.sign(host_id, "rozuzover.approval", a.record.id, "allow", approval_extra(a.record));
  auto got = answer(a, "allow", allow_a);
  ASSERT_TRUE(got.contains("result")) << to_text(got);
  EXPECT_EQ(got["result"]["state"], "allowed");
  ASSERT_TRUE(a.waiter->get().has_value());
  auto outcome = *a.waiter->get();
  EXPECT_EQ(outcome.kind, ApprovalOutcome::Kind::allowed);
  ASSERT_TRUE(outcome.source && outcome.source->screen);
  EXPECT_EQ(outcome.source->screen->id, "tab-approve");
  EXPECT_EQ(outcome.source->screen->name, "Kitchen");

  // Denied with a decision that says deny.
  auto b = enter("DELETE FROM t");
  got =
      answer(b, "deny",
             t.sign(host_id, "rozuzover.approval", b.record.id, "deny", approval_extra(b.record)));
  EXPECT_EQ(got["result"]["state"], "denied") << to_text(got);

  // A decision for another write, one that says otherwise, one replayed,
  // one unsigned: refused, and the write stays pending.
  auto c = enter("DELETE FROM u");
  struct Case {
    const char* name;
    std::string said, token, reason;
  };
  const std::string allow_c =
      t.sign(host_id, "rozuzover.approval", c.record.id, "allow", approval_extra(c.record));
  const Case cases[] = {
      {"another write's decision", "allow", allow_a, "wrong_id"},
      {"says allow, answered deny", "deny", allow_c, "wrong_decision"},
      {"used up by the refusal", "allow", allow_c, "replayed"},
      {"another statement", "allow",
       t.sign(host_id, "rozuzover.approval", c.record.id, "allow", approval_extra(a.record)),
       "wrong_extra"},
      {"another kind", "allow",
       t.sign(host_id, "rozuzover.share", c.record.id, "allow", approval_extra(c.record)),
       "wrong_kind"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    got = answer(c, k.said, k.token);
    EXPECT_EQ(got["error"]["code"], "bad_signature") << to_text(got);
    EXPECT_EQ(got["error"]["data"]["reason"], k.reason);
  }
  got = t.rpc("approval.answer", Json{{"id", c.record.id}, {"decision", "allow"}});
  EXPECT_EQ(got["error"]["code"], "signature_required");
  EXPECT_FALSE(c.waiter->get().has_value());

  // Expired: past its deadline, a good decision settles nothing.
  auto d = enter("DELETE FROM v");
  reg->now = [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); };
  got =
      answer(d, "allow",
             t.sign(host_id, "rozuzover.approval", d.record.id, "allow", approval_extra(d.record)));
  EXPECT_EQ(got["error"]["code"], "approval_expired") << to_text(got);
  ASSERT_TRUE(d.waiter->get().has_value());
  EXPECT_EQ(d.waiter->get()->kind, ApprovalOutcome::Kind::expired);
}

// The push of a write approval ends in one log record of what the relay
// made of it, or of why it did not go out.
TEST_F(TabletAccessTest, ApprovalPushOutcomesAreLogged) {
  auto t = paired("tab-push", "Hall");
  LoggedLines log("%l %n: %v");
  auto reg = approval_registry_of(*core);
  int n = 0;
  // Enters a waiting write, pushes it, and answers its push record.
  auto pushed = [&]() -> std::pair<std::string, std::string> {
    ApprovalRecord r;
    r.token_name = "client";
    r.environment = ApprovalEnv{"env-1", "Dev", false};
    r.statement = "DELETE FROM t" + std::to_string(++n);
    auto entered = create_pending_approval(*reg, r, std::chrono::seconds(600));
    EXPECT_TRUE(push_approval_to_tablets(*core, entered.record.id));
    std::string line;
    EXPECT_TRUE(eventually([&] {
      for (auto& l : log.take()) {
        if (l.find(entered.record.id) != std::string::npos) line = l;
      }
      return !line.empty();
    }));
    return {entered.record.id, line};
  };
  struct Case {
    const char* name;
    Json peer_push;  // how the relay answers pushes
    std::string record;
  };
  const Case cases[] = {
      {"delivered", Json::object(),
       R"(info rozuzover_core::tablets: push rozuzover.approval {id}: sent ["tab-push"], )"
       R"(failed [], gone [])"},
      {"registration gone", Json{{"gone", {"tab-push"}}},
       R"(info rozuzover_core::tablets: push rozuzover.approval {id}: sent [], )"
       R"(failed [("tab-push", "failed")], gone ["tab-push"])"},
      {"refused by the relay", Json{{"error", "over quota"}},
       "warning rozuzover_core::tablets: push rozuzover.approval {id}: over quota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_hook("push", c.peer_push);
    auto [id, line] = pushed();
    std::string want = c.record;
    want.replace(want.find("{id}"), 4, id);
    EXPECT_EQ(line, want);
  }
  relay_hook("push", Json::object());
  // A registration of the platform "relay" stays when reported gone.
  EXPECT_TRUE(host->find_screen("tab-push")->push);

  // Without the relay the write still waits; the record says why nobody
  // was told.
  relay_hook("refuse", {{"what", "connect"}, {"status", 503}});
  relay_hook("drop");
  ASSERT_TRUE(eventually([&] { return !host->status().connected; }));
  auto [id, line] = pushed();
  EXPECT_EQ(line, "warning rozuzover_core::tablets: push rozuzover.approval " + id +
                      ": not connected to the relay");
  relay_hook("refuse", {{"what", "connect"}, {"status", 0}});
}

// A relay that answers no push within 20 seconds (of the host's clock):
// the record is a warning; a push that finds no registration sends
// nothing and records three empty lists.
TEST(ApprovalPushTask, RecordsOfPushesThatReachNobody) {
  RZ_NEED_RELAY_PEER();
  relay_hook("refuse", {{"what", "register"}, {"status", 0}});
  relay_hook("refuse", {{"what", "connect"}, {"status", 0}});
  struct Case {
    const char* name;
    std::optional<std::string> registration;  // the screen's push platform
    Json peer_push;
    std::string record;
  };
  const Case cases[] = {
      {"no answer", "apns", Json{{"silent", true}},
       "warning rozuzover_core::tablets: push rozuzover.approval a-1: the relay did not answer"},
      {"no registration", std::nullopt, Json::object(),
       "info rozuzover_core::tablets: push rozuzover.approval a-1: sent [], failed [], gone []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostSetup setup;
    setup.clock = std::make_shared<FastClock>();
    remote::HostState state;
    state.version = 1;
    state.key = remote::host_key_json(remote::new_p256_key());
    remote::Screen s{"tab-1", "Hall", "ipad", "pk", {}, 1, {}, {}};
    if (c.registration) s.push = remote::PushRegistration{*c.registration, "tok", false};
    state.screens = {s};
    setup.store->state = state;
    auto host = setup.connected();
    ASSERT_TRUE(host);
    relay_hook("push", c.peer_push);
    LoggedLines log("%l %n: %v");
    auto run = [](std::shared_ptr<remote::RemoteHost> h) -> Task<bool> {
      co_await approval_push_task(std::move(h), "a-1");
      co_return true;
    };
    block_on(test_runtime().executor(), run(host));
    const auto lines = log.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.record), lines.end())
        << (lines.empty() ? "nothing logged" : lines.back());
    relay_hook("push", Json::object());
    host->stop();
  }
  // Texts in the records are quoted as a debug listing quotes them.
  remote::PushReport report;
  report.failed.emplace_back("t\"1", "said \"no\"\n");
  EXPECT_EQ(push_outcome_text("k", "i", report),
            R"(push k i: sent [], failed [("t\"1", "said \"no\"\n")], gone [])");
}

// A stream that falls behind the core's events is told how many it
// missed, then goes on with the newest.
TEST_F(TabletAccessTest, TheEventStreamResyncsWhenItFallsBehind) {
  auto t = paired("tab-lag");
  t.link->send_sealed(Json{{"t", "open"}, {"sid", 1}, {"p", "/events"}});
  auto opened = t.link->next_sealed();
  ASSERT_TRUE(opened && (*opened)["t"] == "opened");
  // Every worker of the core is held while more events are published than
  // a stream keeps.
  std::mutex m;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  for (int i = 0; i < 4; ++i) {
    asio::post(core->executor, [&] {
      std::unique_lock l(m);
      ++held;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  }
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return held == 4; }));
  }
  const Ctx bg = Ctx::background();
  const int published = static_cast<int>(kEventChannelCapacity) + 10;
  for (int i = 0; i < published; ++i) emit_event(*core, bg, "marker", Json{{"n", i}});
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  std::optional<Json> resync, next;
  while (!next) {
    auto msg = t.link->next_sealed();
    ASSERT_TRUE(msg);
    if ((*msg)["t"] != "text") continue;
    Json e = *parse_json((*msg)["d"].get<std::string>());
    if (e["name"] == "resync") {
      resync = e;
    } else if (resync && e["name"] == "marker") {
      next = e;
    }
  }
  ASSERT_TRUE(resync);
  EXPECT_GE((*resync)["payload"]["missed"].get<int>(), 10);
  EXPECT_GE((*next)["payload"]["n"].get<int>(), 10);
}

// An allow that the relay cannot carry leaves the request waiting and says
// so; once the relay has accepted the computer, the same allow goes out.
TEST_F(TabletAccessTest, AnAllowTheRelayDidNotTakeStaysPending) {
  relay_hook("ready", {{"hold", true}});
  relay_hook("drop");
  ASSERT_TRUE(eventually([&] {
    auto stats = relay_stats();
    const Json connected = stats.value("connected", Json::array());
    const bool socket =
        std::find(connected.begin(), connected.end(), Json(*host->host_id())) != connected.end();
    return socket && !host->status().connected;
  }));
  auto t = asking("tab-late", "Late");
  const std::string id = pairing_id("tab-late");
  auto refused = call("tablets.allow", Json{{"id", id}});
  relay_hook("ready", {{"hold", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unavailable");
  EXPECT_EQ(refused.error().message,
            "The relay is not connected, so the tablet would not hear of it; try again once "
            "connected");
  EXPECT_EQ(pairing_id("tab-late"), id);
  ASSERT_TRUE(eventually([&] { return host->status().connected; }));
  auto allowed = call("tablets.allow", Json{{"id", id}});
  ASSERT_TRUE(allowed) << allowed.error();
  auto ok = t->next();
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["op"], "pair-ok");
}

// The name watcher hands a new computer name to the host, which tells the
// greeted tablets, and the front end hears of it.
TEST_F(TabletAccessTest, TheNameWatcherRenamesTheComputer) {
  auto t = paired("tab-name");
  const char* old = std::getenv("HOSTNAME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOSTNAME", "den.local", 1);
  CoreFixture::host->take_events();
  spawn_detached(core->executor, watch_computer_name(core, std::chrono::milliseconds(20)),
                 "name watcher of the test");
  auto hello = t.link->next_sealed();
  if (saved) {
    ::setenv("HOSTNAME", saved->c_str(), 1);
  } else {
    ::unsetenv("HOSTNAME");
  }
  ASSERT_TRUE(hello);
  EXPECT_EQ(to_text(*hello), R"({"t":"host","name":"den","platform":"windows"})");
  EXPECT_EQ(host->display_name(), "den");
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : named(CoreFixture::host->take_events(), "tablets")) {
      if (e["payload"]["name"] == "den") return true;
    }
    return false;
  }));
}

// A decision counts once for this computer, whether the remote host took
// it or, the request's host gone, the request's own screen record did.
TEST_F(TabletAccessTest, ADecisionCountsOnceWithOrWithoutTheHost) {
  auto t = paired("tab-once");
  const std::string host_id = *host->host_id();
  ApprovalVerifier* verifier = &approval_verifier(*core);
  const remote::Screen screen = *host->find_screen("tab-once");
  auto with_host = [&] { return tablet_request_context(screen, host); };
  auto host_gone = [&] {
    Ctx ctx = tablet_request_context(screen, nullptr);
    tablet_request_scope(ctx)->product = "rozuzover";
    tablet_request_scope(ctx)->host_id = host_id;
    return ctx;
  };
  struct Case {
    const char* name;
    std::function<Ctx()> first, again;
  };
  const Case cases[] = {
      {"two requests without the host", host_gone, host_gone},
      {"taken by the host, then without it", with_host, host_gone},
      {"taken without the host, then by it", host_gone, with_host},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string about = "c" + std::to_string(++n);
    const std::string token = t.sign(host_id, "rozuzover.share", about, "allow", Json::object());
    auto first = verifier->verify(c.first(), screen.id, token, "rozuzover.share", about);
    ASSERT_TRUE(first) << first.error();
    auto again = verifier->verify(c.again(), screen.id, token, "rozuzover.share", about);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "replayed");
  }
}

// A share from the tablet goes to the share handler only with the
// tablet's signed decision for this very share, taken once.
TEST_F(TabletAccessTest, SharesSignedOnTheTablet) {
  auto t = paired("tab-share");
  const std::string host_id = *host->host_id();
  const Json extra = Json{{"all", nullptr}, {"members", {{"A", "write"}}}};
  Json params = Json{{"id", "conn-1"}, {"members", {{"A", "write"}, {"B", "none"}}}};
  params["signature"] = t.sign(host_id, "rozuzover.share", "conn-1", "allow", extra);
  auto first = t.rpc("conn.share", params);
  const std::string code = first.contains("error") ? first["error"].value("code", "") : "";
  EXPECT_NE(code, "bad_signature") << to_text(first);
  EXPECT_NE(code, "signature_required") << to_text(first);
  auto again = t.rpc("conn.share", params);
  EXPECT_EQ(again["error"]["code"], "bad_signature");
  EXPECT_EQ(again["error"]["data"]["reason"], "replayed");
  params["signature"] = t.sign(host_id, "rozuzover.share", "conn-2", "allow", extra);
  EXPECT_EQ(t.rpc("conn.share", params)["error"]["data"]["reason"], "wrong_id");
}

// Revoked while its channel is open: the tablet is told and kicked, its
// next request never reaches the gate, and the notice names it.
TEST_F(TabletAccessTest, RevokeWhileConnected) {
  auto t = paired("tab-gone", "Hall");
  ASSERT_TRUE(t.rpc("app.state").contains("result"));
  auto revoked = call("tablets.revoke", Json{{"id", "tab-gone"}});
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_TRUE((*revoked)["screens"].empty());
  auto told = t.link->next_sealed();
  ASSERT_TRUE(told);
  EXPECT_EQ(to_text(*told), R"({"t":"revoked","by":"computer"})");
  EXPECT_FALSE(host->find_screen("tab-gone"));
  EXPECT_TRUE(eventually([&] {
    for (const auto& n : notices())
      if (n == std::pair<std::string, std::string>{"Tablet removed",
                                                   "Hall can no longer reach this computer"})
        return true;
    return false;
  }));
  // Revoked within the hold-back: "Tablet paired" is never shown.
  for (const auto& n : notices()) EXPECT_NE(n.first, "Tablet paired");
  auto log = call("tablets.log", Json{{"screen", "tab-gone"}});
  ASSERT_TRUE(log);
  EXPECT_TRUE(eventually([&] {
    auto l = call("tablets.log", Json{{"screen", "tab-gone"}});
    return l && !l->empty() && (*l)[0].value("outcome", "") == "revoked";
  })) << to_text(*log);
  EXPECT_EQ(call("tablets.revoke", Json{{"id", "tab-gone"}}).error().code, "not_found");
}

// Notices of pairings: held back for the tablet's own name, shown once.
TEST(TabletNotices, Bodies) {
  set_ui_lang(Lang::en);
  EXPECT_EQ(paired_notice_body("iPad", "ipad"), "iPad can now drive Rozuzover on this computer");
  EXPECT_EQ(paired_notice_body("Den", ""), "Den can now drive Rozuzover on this computer");
  EXPECT_EQ(paired_notice_body("Den", "ipad"),
            "Den (ipad) can now drive Rozuzover on this computer");
  EXPECT_EQ(paired_notice_body("Ä", "ä"), "Ä (ä) can now drive Rozuzover on this computer");
  EXPECT_EQ(pairing_notice_body("012345"), "Check the code 012 345 in Rozuzover");
  EXPECT_EQ(pairing_notice_body("12"), "Check the code 12  in Rozuzover");
  set_ui_lang(Lang::zh);
  EXPECT_EQ(paired_notice_body("Den", "ipad"), "Den（ipad）现在可以遥控这台电脑上的 Rozuzover");
  EXPECT_EQ(pairing_notice_body("012345"), "在 Rozuzover 里核对配对码 012 345");
}

class TabletNoticeForwarding : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    set_ui_lang(Lang::en);
  }
  void TearDown() override {
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }
  void start(std::chrono::milliseconds hold) {
    spawn_detached(runtime.executor(), forward_host_events(channel.subscribe(), core, hold),
                   "test forwarder");
  }
  static remote::HostEvent paired(const std::string& id, const std::string& name) {
    remote::HostEvent e;
    e.kind = remote::HostEvent::Kind::screen_paired;
    e.screen.id = id;
    e.screen.name = name;
    e.screen.platform = "ipad";
    return e;
  }
  static remote::HostEvent renamed(const std::string& id, const std::string& name, bool first) {
    remote::HostEvent e;
    e.kind = remote::HostEvent::Kind::screen_renamed;
    e.screen.id = id;
    e.screen.name = name;
    e.first_registration = first;
    return e;
  }
  std::vector<std::pair<std::string, std::string>> notices() {
    std::lock_guard l(host->m);
    return host->notices;
  }
  std::size_t tablets_events() {
    std::size_t n = 0;
    for (auto& e : host->take_events()) n += e.value("name", "") == "tablets";
    return n;
  }
  Broadcast<remote::HostEvent> channel{256};
};

TEST_F(TabletNoticeForwarding, PairedNoticesWaitForTheTabletsName) {
  start(std::chrono::milliseconds(300));
  host->take_events();
  // Named by its first registration: one notice, at once, with that name.
  channel.send(paired("s1", "Tablet"));
  channel.send(renamed("s1", "Kitchen", true));
  // A later rename shows nothing; a tablet that never registers is shown
  // at the deadline with the name from pairing.
  channel.send(renamed("s1", "Attic", false));
  channel.send(paired("s2", "Den"));
  remote::HostEvent opened;
  opened.kind = remote::HostEvent::Kind::channel_opened;
  channel.send(opened);
  ASSERT_TRUE(eventually([&] { return notices().size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Tablet paired", "Kitchen (ipad) can now drive Rozuzover on this computer"},
      {"Tablet paired", "Den (ipad) can now drive Rozuzover on this computer"},
  };
  EXPECT_EQ(notices(), want);
}

TEST_F(TabletNoticeForwarding, EveryHostEventGivesOneStatusAndRemovalsDropHeldNotices) {
  start(std::chrono::milliseconds(200));
  host->take_events();
  channel.send(paired("s1", "Hall"));
  remote::HostEvent revoked;
  revoked.kind = remote::HostEvent::Kind::screen_revoked;
  revoked.screen.id = "s1";
  revoked.screen.name = "Hall";
  revoked.revoker = "s9";
  channel.send(revoked);
  std::size_t seen = 0;
  ASSERT_TRUE(eventually([&] {
    seen += tablets_events();
    return seen >= 2;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  seen += tablets_events();
  EXPECT_EQ(seen, 2u);  // the deadline itself emits nothing
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Tablet removed", "Hall was removed by another tablet"}};
  EXPECT_EQ(notices(), want);
}

}  // namespace
}  // namespace rz::testing
