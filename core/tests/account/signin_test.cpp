// Sign-in through a browser against the maker-site peer, the cloud
// session's refresh, the binding of the Personal workspace and sign-out.
#include "core/signin/signin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/lang.h"
#include "core/access/caller.h"
#include "core/account/account.h"
#include "core/account/cloud.h"
#include "core/mcp/mcp.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/tablets/remote_host.h"
#include "core/team/device.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/store.h"
#include "seal/secret_bytes.h"
#include "tests/support/eventually.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using testing::browse_sign_in;
using testing::BrowserAnswer;
using testing::maker_site;
using testing::maker_site_call;
using testing::maker_site_count;

// A host whose "browser" fetches the sign-in address on a thread of its own
// and follows it back, after the stray requests of `before`.
class BrowsingHost : public testing::RecordingHost {
 public:
  // Returns at once and leaves the round trip to the thread, so the caller is free to go on while
  // the browser is under way. The address is copied into a string first, because the view need not
  // outlive this call.
  Result<void> open_url(std::string_view url) override {
    (void)RecordingHost::open_url(url);
    // With `browse` off the address is still recorded and the call still succeeds, but nobody
    // visits it. The timeout and abort tests rely on this.
    if (!browse) return {};
    std::string u(url);
    std::thread([this, u] {
      BrowserAnswer a = browse_sign_in(u, before);
      std::lock_guard l(m);
      landed = a;
    }).detach();
    return {};
  }
  bool browse = true;
  // Called with the origin the sign-in listens on, so a test can send its own requests there ahead
  // of the real return.
  std::function<void(const std::string&)> before;
  // The answer the browser ended on; empty until its thread has finished.
  std::optional<BrowserAnswer> landed;
};

// Boots a core against the local peer instead of the real site, with a browser that signs in as
// Ada. Tests that need no browser store an account record directly and script the peer's answers
// through its "/_peer/" paths.
class MakerAccount : public testing::CoreFixture {
 protected:
  void SetUp() override {
    if (maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
    // Set before boot(), so that the core starts with the peer's addresses in its environment.
    peer_env = testing::use_maker_site_peer();
    // Clears what an earlier test scripted or logged, since the tests below count requests and
    // read the peer's logs.
    maker_site_call("/_peer/reset", Json::object());
    maker_site_call("/_peer/signin",
                    Json{{"mode", "normal"},
                         {"token", "acct-1"},
                         {"sub", "u-ada"},
                         {"user", {{"name", "Ada"}, {"email", "ada@example.com"}}}});
    // Also before boot(), so that the core is started with the browsing host; the line after
    // boot() needs the core that it creates.
    host = browsing;
    boot();
    account_of(*core)->sign_in_wait.set(std::chrono::seconds(30));
  }
  void TearDown() override {
    // The core goes down first, while the environment still points at the peer; only then are the
    // earlier values put back.
    testing::CoreFixture::TearDown();
    peer_env.restore();
  }
  testing::ScopedEnv peer_env;
  // One value from the peer's own state. An answer that is not JSON gives null, so the caller's
  // comparison fails instead of throwing.
  Json peer_state(const std::string& key) {
    auto j = parse_json(maker_site_call("/_peer/state?key=" + key));
    return j ? (*j)["value"] : Json();
  }
  std::shared_ptr<BrowsingHost> browsing = std::make_shared<BrowsingHost>();
};

TEST_F(MakerAccount, SignsInPastStrayRequestsAndBindsTheAccount) {
  maker_site_call(
      "/_peer/account",
      Json{{"token", "acct-1"}, {"sub", "u-ada"}, {"teams", {{{"id", "t1"}, {"name", "Ops"}}}}});
  std::vector<BrowserAnswer> strays;
  // Three requests that must not end the sign-in: another path, a code with the wrong state, and a
  // code with no state. Each has to get a plain 404 while the listener goes on waiting for the
  // real return.
  browsing->before = [&strays](const std::string& origin) {
    strays.push_back(testing::browser_get(origin + "/favicon.ico"));
    strays.push_back(testing::browser_get(origin + "/auth?app_state=stale&code=x"));
    strays.push_back(testing::browser_get(origin + "/auth?code=x"));
  };
  auto state = call("account.signIn");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["signedIn"], true);
  EXPECT_EQ((*state)["name"], "Ada");
  // The peer's team has no role, so the list says null for it.
  EXPECT_EQ((*state)["teams"], Json::parse(R"([{"id":"t1","name":"Ops","role":null}])"));
  ASSERT_EQ(strays.size(), 3u);
  for (const auto& s : strays) {
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(s.body, "Not found");
  }
  ASSERT_TRUE(browsing->landed);
  EXPECT_EQ(browsing->landed->status, 200);
  EXPECT_NE(browsing->landed->body.find("Rozuzover"), std::string::npos);

  auto record = load_account_record(*core);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->token, "acct-1");
  EXPECT_EQ(record->user_id, "u-ada");  // from the session's "sub"
  // Binding renames the workspace: the owner is noted in the store and "personal" becomes
  // "personal:" followed by the user id.
  EXPECT_EQ(kv_get<std::string>(*core->store, "personal_owner"), "u-ada");
  EXPECT_EQ(core->spaces.default_workspace->get(), "personal:u-ada");
  // The exchange carried the verifier of the challenge the site was given.
  auto log = parse_json(maker_site_call("/_peer/log?path=/api/apps/token"));
  ASSERT_TRUE(log);
  // Exactly one exchange, so the code "x" of the stray requests was never sent to the site.
  ASSERT_EQ((*log)["log"].size(), 1u);
  EXPECT_EQ((*log)["log"][0]["json"]["verifier"].get<std::string>().size(), 64u);
  // Other events may come as well; the test only asks that "workspaces" is among them.
  bool workspaces = false;
  for (const auto& e : host->take_events()) workspaces = workspaces || e["name"] == "workspaces";
  EXPECT_TRUE(workspaces);
}

// app.state keeps its parts between calls and follows the account as the
// program's own calls change it: the sign-in (the account, its Personal
// workspace and that workspace's MCP address), a renewed session with
// other teams, and the sign-out.
TEST_F(MakerAccount, AppStateFollowsTheSignInTheSessionAndTheSignOut) {
  // Gives null when the call fails, so the comparisons that follow fail too. Text values are
  // expanded first, so that the fields inside them can be looked up.
  auto state = [&] {
    auto r = call("app.state");
    EXPECT_TRUE(r) << r.error();
    if (r) expand_text_values(*r);
    return r ? *r : Json();
  };
  const Json out = state();
  EXPECT_EQ(to_text(out["account"]), R"({"signedIn":false})");
  EXPECT_EQ(out["workspace"]["id"], "personal");
  EXPECT_EQ(out["mcp"]["addresses"][0]["oauth"], false);
  // Nothing has changed between the two calls, so the answer must be the same to the letter.
  EXPECT_EQ(to_text(state()), to_text(out));

  maker_site_call(
      "/_peer/account",
      Json{{"token", "acct-1"}, {"sub", "u-ada"}, {"teams", {{{"id", "t1"}, {"name", "Ops"}}}}});
  ASSERT_TRUE(call("account.signIn"));
  const Json in = state();
  EXPECT_EQ(in["account"]["name"], "Ada");
  EXPECT_EQ(in["account"]["teams"], Json::parse(R"([{"id":"t1","name":"Ops","role":null}])"));
  EXPECT_EQ(in["workspace"]["id"], "personal:u-ada");
  EXPECT_EQ(in["mcp"]["addresses"][0]["workspaceId"], "personal:u-ada");
  // The address keeps the plain "personal" path although the workspace it serves is now
  // "personal:u-ada".
  EXPECT_EQ(in["mcp"]["addresses"][0]["url"], "http://127.0.0.1:7466/mcp/personal");
  EXPECT_EQ(in["mcp"]["addresses"][0]["oauth"], true);

  // The record stays as it is; only the session says other teams.
  maker_site_call(
      "/_peer/account",
      Json{{"token", "acct-1"}, {"sub", "u-ada"}, {"teams", {{{"id", "t2"}, {"name", "Data"}}}}});
  // Fetches a new session even though the sign-in left one; reusing that one would still say team
  // t1.
  ASSERT_TRUE(block(ensure_cloud_session(core)));
  EXPECT_EQ(state()["account"]["teams"], Json::parse(R"([{"id":"t2","name":"Data","role":null}])"));

  ASSERT_TRUE(call("account.signOut", Json{{"removeDevice", false}}));
  const Json again = state();
  EXPECT_EQ(to_text(again["account"]), R"({"signedIn":false})");
  EXPECT_EQ(again["workspace"]["id"], "personal");
  EXPECT_EQ(again["mcp"]["addresses"][0]["workspaceId"], "personal");
  EXPECT_EQ(again["mcp"]["addresses"][0]["oauth"], false);
}

TEST_F(MakerAccount, SignInFailuresStoreNothing) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* code;
  };
  // One failure at each stage: the person refuses, nobody comes back, and the exchange itself is
  // refused. In the last the body holds a token, and the status has to outweigh it.
  const Case cases[] = {
      {"the person cancels at the site: no code",
       [] {
         maker_site_call("/_peer/signin", Json{{"mode", "deny"}});
       },
       "cancelled"},
      {"the browser never comes back",
       [this] {
         browsing->browse = false;
         // Short, so that the case ends quickly; the loop puts the 30 seconds back for the next
         // one.
         account_of(*core)->sign_in_wait.set(300ms);
       },
       "timeout"},
      {"an error answer of the exchange carries a token",
       [] {
         maker_site_call(
             "/_peer/fail",
             Json{{"path", "/api/apps/token"}, {"status", 400}, {"body", {{"token", "sneaky"}}}});
       },
       "auth"},
  };
  for (const auto& c : cases) {
    // Each case starts from the defaults, because `arrange` changes them. Left in "deny" mode, for
    // instance, the peer would give the third case no code and the exchange would never be
    // reached.
    maker_site_call("/_peer/reset", Json::object());
    browsing->browse = true;
    account_of(*core)->sign_in_wait.set(std::chrono::seconds(30));
    account_of(*core)->callback_read.set(std::chrono::seconds(5));
    c.arrange();
    auto r = call("account.signIn");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_FALSE(load_account_record(*core)) << c.what;
  }
}

TEST_F(MakerAccount, AnAbortedSignInClosesItsListener) {
  browsing->browse = false;
  // Spawned instead of called, so that the test holds a handle it can abort while the sign-in
  // waits for a browser that never comes.
  auto task = spawn(runtime.executor(), account_sign_in(core, Ctx{}, std::nullopt));
  // Once the address has been handed to the host, the listener's port can be read from it. This
  // polls every 10 ms for up to 2 s.
  rz::testing::eventually([&] { return !host->opened.empty(); }, 2s, 10ms);
  ASSERT_EQ(host->opened.size(), 1u);
  const std::string url = host->opened[0];
  const std::string ret = url.substr(url.find("return=") + 7);
  const std::string port =
      ret.substr(ret.find("%3A", 10) + 3, ret.find("%2F", 12) - ret.find("%3A", 10) - 3);
  task.abort();
  auto joined = block(task.join());
  EXPECT_FALSE(joined);
  // Leaves the aborted task a moment to close its socket; status 0 below means that no answer came
  // at all.
  std::this_thread::sleep_for(50ms);
  BrowserAnswer after = testing::browser_get("http://127.0.0.1:" + port + "/auth");
  EXPECT_EQ(after.status, 0) << "the port still answers";
}

TEST_F(MakerAccount, ConcurrentCallersShareOneRefresh) {
  maker_site_call("/_peer/account", Json{{"token", "acct-1"}, {"sub", "u-ada"}});
  // Stored directly instead of signing in, so there is no session yet and the first call has to
  // fetch one.
  store_account_record(*core, AccountRec{"acct-1", "Ada", "a@x", "", "u-ada"});
  // Both calls are spawned before either is joined, so they can overlap. Each join wraps the
  // call's own result in one of its own, and the dereference takes off the outer layer. The core
  // is a parameter, so the coroutine keeps its own copy.
  auto both = [](CorePtr c) -> Task<std::pair<Result<std::string>, Result<std::string>>> {
    auto a = spawn(c->executor, cloud_session(c));
    auto b = spawn(c->executor, cloud_session(c));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::make_pair(*ra, *rb);
  };
  auto [a, b] = block(both(core));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // One ticket request for two callers; equal sessions alone would not prove that.
  EXPECT_EQ(maker_site_count("/api/apps/ticket"), 1);
  // A call with `since` after that refresh gets a refresh of its own.
  ASSERT_TRUE(block(ensure_cloud_session(core)));
  EXPECT_EQ(maker_site_count("/api/apps/ticket"), 2);
  // The cloud's 401 forgets the session: the next call fetches another.
  maker_site_call("/_peer/fail", Json{{"path", "/v1/workspaces"}, {"status", 401}});
  auto refused = block(cloud_call(core, "GET", "/v1/workspaces"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "signed_out");
  EXPECT_FALSE(cached_cloud_session(*core));
  EXPECT_TRUE(load_account_record(*core));  // a cloud 401 leaves the account alone
}

// The relay's ticket is the account's cloud session: none while signed
// out or when the site says the account is signed out, the site's failure
// text when it fails otherwise.
TEST_F(MakerAccount, TheRelayTicketIsTheCloudSession) {
  using K = remote::TicketAnswer::Kind;
  // Made while signed out and kept for the whole test, so each ticket() call has to look at the
  // account as it is then.
  auto auth = make_host_auth(core);
  EXPECT_EQ(block(auth->ticket()).kind, K::signed_out);

  maker_site_call("/_peer/account", Json{{"token", "acct-1"}, {"sub", "u-ada"}});
  store_account_record(*core, AccountRec{"acct-1", "Ada", "a@x", "", "u-ada"});
  auto ticket = block(auth->ticket());
  ASSERT_EQ(ticket.kind, K::ticket) << ticket.text;
  // The relay gets the very session the cloud calls use, not a second one.
  EXPECT_EQ(std::optional(ticket.text), cached_cloud_session(*core));

  struct Case {
    int status;
    K kind;
  };
  for (const Case& c : {Case{401, K::signed_out}, Case{500, K::failure}}) {
    // Without this the kept session would be the answer and the site's failure would not be seen.
    forget_cloud_session(*core);
    maker_site_call("/_peer/fail", Json{{"path", "/api/apps/ticket"}, {"status", c.status}});
    auto refused = block(auth->ticket());
    EXPECT_EQ(refused.kind, c.kind) << c.status;
    // Only a failure carries text; signed_out has to come with none.
    EXPECT_EQ(refused.text.empty(), c.kind != K::failure) << c.status << ": " << refused.text;
    // Status 0 takes the scripted failure away. The record is stored again because the 401 deleted
    // it, and the 500 has to be tested on a signed-in account.
    maker_site_call("/_peer/fail", Json{{"status", 0}});
    store_account_record(*core, AccountRec{"acct-1", "Ada", "a@x", "", "u-ada"});
  }
}

// The refusal takes 0.5 s and the new record is written after 0.2 s, so the 401 arrives when
// another token is in place. The write goes through store_account_record, which does not wait for
// the refresh as the changes in the next test do.
TEST_F(MakerAccount, AStale401DeletesOnlyTheTokenItWasAbout) {
  // The site refuses "old" slowly; meanwhile a new sign-in stores "new".
  maker_site_call("/_peer/fail",
                  Json{{"path", "/api/apps/ticket"}, {"status", 401}, {"delay", 0.5}});
  store_account_record(*core, AccountRec{"old", "Ada", "a@x", "", "u-ada"});
  auto refresh = spawn(runtime.executor(), cloud_session(core));
  std::this_thread::sleep_for(200ms);
  store_account_record(*core, AccountRec{"new", "Ada", "a@x", "", "u-ada"});
  auto r = block(refresh.join());
  // The task itself ended normally; the refresh inside it failed, which the next line checks.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto kept = load_account_record(*core);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, "new");
  // A 401 about the token still stored signs out.
  auto again = block(cloud_session(core));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "signed_out");
  EXPECT_FALSE(load_account_record(*core));
}

// Runs a change and raises the flag once it has ended, so a test can see from outside whether it
// is still waiting. The change's own result is dropped, which lets changes of different result
// types share one signature. The shared pointer keeps the flag alive for as long as the coroutine.
template <typename T>
Task<void> marking(Task<T> step, std::shared_ptr<std::atomic<bool>> done) {
  (void)co_await std::move(step);
  done->store(true);
}
// An empty step for callbacks that must return a task but have nothing to await.
Task<void> nothing() { co_return; }

// Each change of the stored record waits for a refresh that is talking to
// the site, and happens once it has ended: a refresh never sees the record
// change half-way.
TEST_F(MakerAccount, RecordChangesWaitForARefreshAtTheSite) {
  const AccountRec old{"old", "Ada", "a@x", "", "u-ada"};
  std::string last_used;
  // `change` builds the task that alters the record and marks the flag; `after` checks the record
  // as stored once the refresh and the change are both over.
  struct Case {
    const char* name;
    std::function<Task<void>(std::shared_ptr<std::atomic<bool>>)> change;
    std::function<void(const std::optional<AccountRec>&)> after;
  };
  const Case cases[] = {
      {"replace",
       [&](auto done) {
         return marking(replace_account_record(core, AccountRec{"new", "Bo", "b@x", "", "u-bo"}),
                        done);
       },
       [](const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->token, "new");
       }},
      {"user id", [&](auto done) { return marking(set_account_user_id(core, "u-other"), done); },
       [](const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->token, "old");
         EXPECT_EQ(r->user_id, "u-other");
       }},
      {"end",
       [&](auto done) {
         // Called with the record while it is being ended. It captures `last_used` by reference,
         // which holds because the loop joins the change before the test goes on.
         auto note = [&last_used](const AccountRec& r) {
           last_used = r.token;
           return nothing();
         };
         return marking(end_account_record(core, note), done);
       },
       [&](const auto& r) {
         EXPECT_FALSE(r);
         EXPECT_EQ(last_used, "old");  // the last use saw the record before it went
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_account_record(*core, old);
    // The site fails with 500 instead of 401 because a 401 would delete the record itself, and the
    // test could not tell that from the change. The answer takes 0.6 s; the checks come after
    // about 0.4 s, while the refresh is still waiting.
    maker_site_call("/_peer/fail",
                    Json{{"path", "/api/apps/ticket"}, {"status", 500}, {"delay", 0.6}});
    auto refresh = spawn(runtime.executor(), cloud_session(core));
    std::this_thread::sleep_for(200ms);  // the refresh now waits on the site
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto change = spawn(runtime.executor(), c.change(done));
    std::this_thread::sleep_for(200ms);
    // The change has had 200 ms to run and must still be waiting. The record is checked as well,
    // since an early write could happen before the flag is raised.
    EXPECT_FALSE(done->load());
    auto held = load_account_record(*core);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->token, "old");
    EXPECT_EQ(held->user_id, "u-ada");
    auto refreshed = block(refresh.join());
    ASSERT_TRUE(refreshed);
    EXPECT_FALSE(*refreshed);  // the site's 500
    // Joined before the record is read again, so that `after` sees the finished change.
    ASSERT_TRUE(block(change.join()));
    EXPECT_TRUE(done->load());
    c.after(load_account_record(*core));
    maker_site_call("/_peer/fail", Json{{"status", 0}});
  }
}

// The binding, with the history move failing half-way through.
TEST_F(MakerAccount, ABindingThatFailsHalfWayMovesNothing) {
  auto& store = *core->store;
  ASSERT_TRUE(store.exec("INSERT INTO envs (ws, id, data) VALUES ('personal', 'e1', '{}')"));
  ASSERT_TRUE(save_key(*core, "personal", "e1", "read", 1, seal::SecretBytes::random(32)));
  // A key row that does not open is not copied, so it must stay.
  ASSERT_TRUE(
      store.exec("INSERT INTO keys (ws, env_id, slot, epoch, enc) VALUES ('personal', 'e1', "
                 "'write', 1, 'x')"));
  ASSERT_TRUE(store.exec("INSERT INTO history (id, ws) VALUES ('h1', 'personal')"));
  ASSERT_TRUE(store.exec("INSERT INTO tabs (ws, data) VALUES ('personal#screen:s1', '{}')"));
  // Makes any update of a history row fail, so the binding breaks off at the history although the
  // other tables could be moved.
  ASSERT_TRUE(store.exec(
      "CREATE TRIGGER no_history BEFORE UPDATE ON history BEGIN SELECT RAISE(ABORT, 'injected'); "
      "END"));
  store_account_record(*core, AccountRec{"t", "Ada", "a@x", "", "u1"});

  // Starts at -1, so a query that fails or gives no row cannot pass for a count of 0.
  auto count = [&store](const std::string& sql) {
    std::int64_t n = -1;
    (void)store.exec(sql, {}, [&n](const SqlRow& r) -> Result<void> {
      n = r.integer(0).value_or(-1);
      return {};
    });
    return n;
  };
  bind_personal_workspace(core);
  // The owner must not be noted after a failed move. The counts show that the rows of the other
  // tables are back under "personal", both keys included, with nothing left under the new name.
  EXPECT_FALSE(kv_get<Json>(store, "personal_owner"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM envs WHERE ws = 'personal'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keys WHERE ws = 'personal'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keys WHERE ws = 'personal:u1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tabs WHERE ws = 'personal#screen:s1'"), 1);

  ASSERT_TRUE(store.exec("DROP TRIGGER no_history"));
  // The same call again, now without the trigger, has to do the whole move: the failed attempt
  // leaves nothing that stands in its way.
  bind_personal_workspace(core);
  EXPECT_EQ(kv_get<std::string>(store, "personal_owner"), "u1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM envs WHERE ws = 'personal:u1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history WHERE ws = 'personal:u1'"), 1);
  // Only the workspace part of the name changes; the screen's suffix "#screen:s1" stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tabs WHERE ws = 'personal:u1#screen:s1'"), 1);
  // Counting rows would not be enough here: the moved key also has to open under the new workspace
  // name.
  EXPECT_TRUE(load_env_key(*core, "personal:u1", "e1", "read", 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM keys WHERE ws = 'personal'"), 1);  // the unreadable one
  EXPECT_EQ(count("SELECT COUNT(*) FROM keys WHERE ws = 'personal' AND slot = 'write'"), 1);
}

TEST_F(MakerAccount, SignOutWithAndWithoutDeviceRemoval) {
  maker_site_call("/_peer/account", Json{{"token", "acct-1"}, {"sub", "u-ada"}});
  // Stores a team workspace for the signed-in person, which gives the sign-out plan one team to
  // list. It is called in each pass, since the removing sign-out deletes the row.
  auto team_row = [this] {
    Workspace ws = Workspace::default_personal();
    ws.id = "w-team";
    ws.team = true;
    ws.version = 3;
    ws.me.user_id = "u-ada";
    ASSERT_TRUE(save_workspace(*core, ws));
  };
  std::string removed;  // the device id the removing sign-out took away
  // The pass without removal comes first. Both end signed out, so the account, the record and the
  // team row are set up anew each time.
  for (bool remove : {false, true}) {
    maker_site_call("/_peer/account", Json{{"token", "acct-1"}, {"sub", "u-ada"}});
    store_account_record(*core, AccountRec{"acct-1", "Ada", "a@x", "", "u-ada"});
    team_row();
    auto plan = call("account.signOutPlan");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ((*plan)["teams"].size(), 1u);
    // Read before the sign-out, because removal deletes the stored id that the peer's list is
    // compared with.
    const auto device = device_id(*core);
    ASSERT_TRUE(device);
    // An agent session with no Claude Code process of its own.
    ToolCaller agent;
    agent.name = "agent";
    agent.tab = "ask:personal:t1";
    register_agent_session(*core, "tlm_eph_signout", agent);
    auto out = call("account.signOut", Json{{"removeDevice", remove}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["signedIn"], false);
    EXPECT_FALSE(load_account_record(*core));
    // The key is there only when removal was asked for; without it the answer says nothing about
    // the device.
    EXPECT_EQ(out->contains("deviceRevoked"), remove);
    EXPECT_EQ(load_workspace(*core, "w-team").has_value(), !remove);
    EXPECT_EQ(core->spaces.default_workspace->get(), "personal");
    // The agent's session ends with the account in both passes, whether or not the device is
    // removed.
    EXPECT_FALSE(find_agent_session(*core, "tlm_eph_signout"));
    if (remove) {
      // The peer's list holds this one id, so the earlier pass without removal deleted nothing at
      // the site.
      EXPECT_EQ(peer_state("devices_deleted"), Json::array({*device}));
      EXPECT_FALSE(kv_get<std::string>(*core->store, "device_id:u-ada"));
      removed = *device;
    }
  }
  // Signed in again as the same person, through the site, the computer is
  // a new device: the id read before the removal is never given again.
  auto back = call("account.signIn");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["signedIn"], true);
  const auto again = device_id(*core);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, removed);
  EXPECT_EQ(kv_get<std::string>(*core->store, "device_id:u-ada"), *again);
  // Still one: signing in again gives the computer a new id without another deletion at the site.
  EXPECT_EQ(peer_state("devices_deleted").size(), 1u);
  // One logout for each pass, both with the token of the record being ended, so the site is told
  // with or without device removal.
  EXPECT_EQ(peer_state("logouts"), Json::parse(R"(["Bearer acct-1","Bearer acct-1"])"));
}

}  // namespace
}  // namespace rz
