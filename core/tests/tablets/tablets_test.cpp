/*
 * Checks remote access for tablets from the switch and status calls down to the pieces a host is
 * built from: its sealed store, its ticket source, its event sink and its request handler. Most
 * cases run on a fresh core from the fixture, sign in by writing an account record directly, act
 * through `call` or the host functions, then compare the reply with the stored rows and the
 * emitted events. The order matters, since switching on is refused without an account, and events
 * are drained before a step whose own events are to be counted. The last two cases need no core
 * and read only environment variables.
 */
#include "core/tablets/tablets.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/account/account.h"
#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/tablets/remote_host.h"
#include "core/tablets/service.h"
#include "core/tests/core_fixture.h"
#include "remote/tests/host_fixture.h"

namespace rz::testing {
namespace {

// Sets (or with none, clears) environment variables for one scope.
class EnvScope {
 public:
  // Every old value is copied into a string before its variable is changed, because the pointer
  // from getenv may stop being valid after setenv. List a name once: restoring runs in listing
  // order, so a second entry would put back the first entry's value instead of the original.
  EnvScope(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // A variable that was unset before is unset again rather than left empty; the code under test
  // can tell the two apart, as with ROZUZOVER_ALLOW_ENV.
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  // Names are kept as bare pointers, so they must outlive the scope; string literals do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class TabletsTest : public CoreFixture {
 protected:
  void sign_in() { store_account_record(*core, AccountRec{"site-token", "Ann", "a@x", "", "u1"}); }
  // Takes whatever events have gathered and drops those with other names, so a later look in the
  // same test sees only newer ones.
  std::vector<Json> tablets_events() {
    std::vector<Json> out;
    for (auto& e : host->take_events()) {
      if (e.value("name", "") == "tablets") out.push_back(e);
    }
    return out;
  }
};

TEST_F(TabletsTest, StatusBeforeAnyStart) {
  EnvScope env({{"HOSTNAME", "studio.local"}, {"ROZUZOVER_RELAY", std::nullopt}});
  auto s = call("tablets.status");
  ASSERT_TRUE(s) << s.error();
  std::vector<std::string> keys;
  for (const auto& [k, _] : s->items()) keys.push_back(k);
  // Compares the order as well as the names. The list is not alphabetical, so the reply has to
  // keep its keys in the order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "signedIn", "running", "connected", "relay",
                                            "name", "hostId", "fingerprint", "fingerprintDigits",
                                            "error", "screens", "pairings"}));
  EXPECT_EQ((*s)["running"], false);
  EXPECT_EQ((*s)["name"], "studio");
  EXPECT_TRUE((*s)["hostId"].is_null());
  EXPECT_TRUE((*s)["screens"].empty() && (*s)["pairings"].empty());
  EXPECT_TRUE((*s)["relay"].get<std::string>().ends_with("/v1/remote"));
}

TEST_F(TabletsTest, SwitchingRemoteAccessOnAndOff) {
  // Signed out: refused, and nothing is stored.
  auto refused = call("tablets.enable", Json{{"on", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "signed_out");
  // Asks whether a value exists at all: a stored false would also fail here, since a refused
  // switch must leave no trace.
  EXPECT_FALSE(kv_get<bool>(*core->store, "remote_enabled").has_value());

  sign_in();
  host->take_events();
  auto on = call("tablets.enable", Json{{"on", true}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["running"], true);
  // Twelve digits in three groups of four with two spaces make 14 characters, as in "1234 5678
  // 9012"; the digits field is the same number without the spaces.
  EXPECT_EQ((*on)["fingerprint"].get<std::string>().size(), 14u);
  EXPECT_EQ((*on)["fingerprintDigits"].get<std::string>().size(), 12u);
  // Each switch emits one; the host's own events (a relay that cannot be
  // reached, say) add theirs through the forwarder.
  EXPECT_GE(tablets_events().size(), 1u);
  // Kept to compare pointers later: switching off and on must reuse this host, not build another.
  auto running = running_remote_host(*core);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->disabled());

  // Anything but true switches off; the host stays, stopped and disabled.
  for (const Json& off : {Json("yes"), Json(1), Json(nullptr)}) {
    auto got = call("tablets.enable", Json{{"on", off}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["enabled"], false);
    EXPECT_EQ((*got)["running"], false);
    EXPECT_FALSE((*got)["fingerprint"].is_null());
  }
  EXPECT_EQ(running_remote_host(*core), running);
  EXPECT_TRUE(running->disabled());
  // Reads through a newly made store, so the disabled mark is proved to be saved and not just held
  // by the running host. The outer result tells whether reading worked, the inner one whether
  // there was a state.
  auto stored = make_host_store(core)->load_state();
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->disabled);
  EXPECT_EQ(kv_get<bool>(*core->store, "remote_enabled"), false);

  // On again: the same host, enabled, and one more event.
  auto again = call("tablets.enable", Json{{"on", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ(running_remote_host(*core), running);
  EXPECT_FALSE(running->disabled());
  // Counts from the previous drain, just after the first switch on, hence 4 and not 5.
  EXPECT_GE(tablets_events().size(), 5u - 1u);  // three offs and this on
}

TEST_F(TabletsTest, HostStateStorageIsSealedPerRow) {
  auto store = make_host_store(core);
  auto empty = store->load_state();
  ASSERT_TRUE(empty);
  // Success with nothing inside: an absent state is no error, which lets a first start be told
  // from a failed read.
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(store->load_log()->empty());

  remote::HostState state;
  state.key = Json{{"jwk", "x"}};
  state.screens.push_back(remote::Screen{"s1", "iPad", "ipad", "pk", {}, 5, 6, {}});
  ASSERT_TRUE(store->save_state(state));
  ASSERT_TRUE(store->save_log({remote::LogEntry{1, "pairing", "s1", "iPad", 5, {}, {}, {}}}));
  EXPECT_EQ(**store->load_state(), state);
  EXPECT_EQ(store->load_log()->size(), 1u);

  const auto state_text = *secret_read(*core->store, "remote_host");
  const auto log_text = *secret_read(*core->store, "remote_log");
  EXPECT_EQ(state_text.find('='), std::string::npos);
  // The log's text is properly sealed but belongs to another row, so moving it here must fail. The
  // other two add padding to a text stored without any; a second spelling of the same bytes is
  // refused too.
  for (const std::string& wrong : {log_text, state_text + "=", state_text + "=="}) {
    ASSERT_TRUE(secret_write(*core->store, "remote_host", wrong));
    auto got = store->load_state();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "invalid data: the remote host's state does not decrypt");
  }
}

// The host key and the pairings are never made anew over rows that could
// not be read.
TEST_F(TabletsTest, AStoreThatCannotBeReadIsNoFirstStart) {
  sign_in();
  // Renaming the table makes reads fail while its rows survive, so the failure can be undone
  // below.
  ASSERT_TRUE(core->store->exec_batch("ALTER TABLE secrets RENAME TO secrets_away"));
  auto state = make_host_store(core)->load_state();
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().message.starts_with("local store: ")) << state.error();
  auto started = start_remote_host(core);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "remote");
  EXPECT_NE(started.error().message.find("local store: "), std::string::npos);
  EXPECT_FALSE(running_remote_host(*core));
  ASSERT_TRUE(core->store->exec_batch("ALTER TABLE secrets_away RENAME TO secrets"));
  // With the table back, there is still no host row: the failed start did not leave a new key
  // behind.
  EXPECT_FALSE(secret_read(*core->store, "remote_host"));
}

TEST_F(TabletsTest, OverlappingStartsOpenOneHost) {
  sign_in();
  std::vector<std::shared_ptr<remote::RemoteHost>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own slot, and the slots are read after the joins, so no lock is needed.
    threads.emplace_back([&, i] {
      auto h = start_remote_host(core);
      if (h) got[i] = *h;
    });
  }
  for (auto& t : threads) t.join();
  // A failed start leaves its slot null, which counts as a distinct entry: seven equal hosts and
  // one failure give a size of 2. If all eight failed the size would be 1, hence the null check.
  std::set<remote::RemoteHost*> distinct;
  for (const auto& h : got) distinct.insert(h.get());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);
  EXPECT_EQ(running_remote_host(*core).get(), *distinct.begin());
}

TEST_F(TabletsTest, RelayTicketAndPairingNotices) {
  using K = remote::TicketAnswer::Kind;
  auto auth = make_host_auth(core);
  EXPECT_EQ(block(auth->ticket()).kind, K::signed_out);
  sign_in();
  // Signed in: the ticket would be the cloud session, which this build lacks.
  EXPECT_EQ(block(auth->ticket()).kind, K::failure);

  host->take_events();
  remote::PairingNotice notice{"req1",           "s1",           "iPad", "ipad", "012345",
                               "1234 5678 9012", "123456789012", 7};
  make_host_events(core)->pairing_requested(notice);
  std::vector<Json> pairing;
  for (auto& e : host->take_events()) {
    if (e.value("name", "") == "tablets.pairing") pairing.push_back(e);
  }
  ASSERT_EQ(pairing.size(), 1u);
  // Matches the serialized text, so key order counts, and the code must stay a string to keep its
  // leading zero.
  EXPECT_NE(
      to_text(pairing[0])
          .find(
              R"({"id":"req1","screenId":"s1","name":"iPad","platform":"ipad","code":"012345","fingerprint":"1234 5678 9012","fingerprintDigits":"123456789012","at":7})"),
      std::string::npos)
      << to_text(pairing[0]);
}

// Remote access switched on but nobody signed in: the host starts stopped
// and never calls the relay; signing in brings it in line and it connects.
TEST_F(TabletsTest, AStartWhileSignedOutWaitsForTheSignIn) {
  RZ_NEED_RELAY_PEER();
  relay_hook("refuse", {{"what", "register"}, {"status", 0}});
  relay_hook("refuse", {{"what", "connect"}, {"status", 0}});
  // The relay address is honoured only while ROZUZOVER_ALLOW_ENV is set.
  EnvScope env({{"ROZUZOVER_RELAY", relay_peer().base()}, {"ROZUZOVER_ALLOW_ENV", "1"}});
  // Written straight to the store, since `tablets.enable` refuses while signed out.
  ASSERT_TRUE(kv_put(*core->store, "remote_enabled", true));
  // A baseline, so that registrations made before this test do not matter.
  const auto registrations = relay_stats()["registrations"].get<int>();
  // Tickets as the cloud session gives them: none while signed out.
  class AccountTickets final : public remote::HostAuth {
   public:
    explicit AccountTickets(std::weak_ptr<Core> core) : core_(std::move(core)) {}
    Task<remote::TicketAnswer> ticket() override {
      using K = remote::TicketAnswer::Kind;
      auto core = core_.lock();
      // The account is looked up at each request, so a later sign-in is noticed without replacing
      // this object. A core that has gone counts as signed out and is not dereferenced.
      if (!core || !load_account_record(*core)) co_return remote::TicketAnswer{K::signed_out, {}};
      co_return remote::TicketAnswer{K::ticket, ticket_for("ann")};
    }

   private:
    std::weak_ptr<Core> core_;
  };
  // The ticket source is passed in because the usual one answers with a failure here even when
  // signed in.
  auto started = start_remote_host(core, std::make_shared<AccountTickets>(core));
  ASSERT_TRUE(started) << started.error();
  auto host_ = *started;
  auto status = call("tablets.status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], false);
  EXPECT_EQ((*status)["signedIn"], false);
  // Longer than the first wait of the relay session.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(relay_stats()["registrations"].get<int>(), registrations);
  EXPECT_FALSE(host_->status().connected);

  sign_in();
  // Signing in only writes the record; this call makes the host act on it.
  align_remote_host(core, Ctx{});
  ASSERT_TRUE(eventually([&] { return host_->status().connected; }))
      << host_->status().error.value_or("");
  EXPECT_EQ(call("tablets.status")->value("running", false), true);
  host_->stop();
}

// The tablet service once the core is gone: a stream still open ends with
// 1001, a new request answers 503 and a new stream 4503; an unknown path
// stays 4404.
TEST_F(TabletsTest, TheTabletServiceWhenTheCoreHasGone) {
  const remote::Screen screen{"tab-1", "Hall", "ipad", "pk", {}, 1, {}, {}};
  auto handler = make_host_handler(core);
  auto opened = block(handler->open_stream(screen, "/events"));
  ASSERT_TRUE(opened);
  // Works only if neither the handler nor the open stream keeps the core alive; otherwise the
  // close awaited below would not arrive.
  core.reset();
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first wins and the other is cancelled; index 0 is the stream. After ten
  // seconds the result is empty, so a missing close fails the test instead of hanging it. The
  // receiver is taken by reference and must outlive the task.
  auto next = [](remote::StreamReceiver& r) -> Task<std::optional<remote::StreamItem>> {
    auto got = co_await (r.next() || sleep_for(std::chrono::seconds(10)));
    if (got.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(got));
  };
  auto item = block(next(opened->from_local));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, remote::StreamItem::Kind::close);
  EXPECT_EQ(item->code, 1001);
  EXPECT_EQ(item->reason, "Rozuzover stopped");

  auto answer = block(handler->serve_request(screen, remote::TunnelRequest{1, "POST", "/rpc"}));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, R"({"error":"unavailable","message":"Rozuzover is shutting down."})");
  struct Case {
    const char* path;
    std::uint16_t code;
    const char* reason;
  };
  // The unknown path is still 4404 with the core gone, so the path decides before the core is
  // looked for. The query after "/events" does not make it unknown.
  for (const Case& c : {Case{"/events?since=1", 4503, "Rozuzover is shutting down."},
                        Case{"/other", 4404, "No such stream."}}) {
    SCOPED_TRACE(c.path);
    auto refused = block(handler->open_stream(screen, c.path));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().reason, c.reason);
  }
}

TEST(TabletsRelay, EnvironmentOverridesTakenOnlyForSafeAddresses) {
  struct Case {
    std::optional<std::string> relay;
    bool allow;
    std::optional<std::string> taken;
  };
  const Case cases[] = {
      {"https://relay.example/r", true, "https://relay.example/r"},
      {"wss://relay.example", true, "wss://relay.example"},
      {"http://127.0.0.1:8123", true, "http://127.0.0.1:8123"},
      {"ws://localhost:9/x", true, "ws://localhost:9/x"},
      {"http://relay.example", true, std::nullopt},
      {"ws://10.0.0.2:80", true, std::nullopt},
      {"relay.example", true, std::nullopt},
      {"https://relay.example", false, std::nullopt},
      {"", true, std::nullopt},
      {std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay.value_or("(unset)"));
    // The allowing variable is set to an empty text, so its presence counts and not its value. The
    // cloud address ends in two slashes to show that both are cut before "/v1/remote" is added.
    EnvScope env({{"ROZUZOVER_RELAY", c.relay},
                  {"ROZUZOVER_ALLOW_ENV", c.allow ? std::optional<std::string>("") : std::nullopt},
                  {"ROZUZOVER_CLOUD", "https://cloud.example//"}});
    EXPECT_EQ(relay_override(), c.taken);
    EXPECT_EQ(relay_base_url(),
              c.taken.value_or(c.allow ? "https://cloud.example/v1/remote" : relay_base_url()));
  }
}

TEST(TabletsName, TrailingLocalIsCut) {
  // The ending is cut repeatedly and only in lower case. "computer" stands in for an empty
  // HOSTNAME, not for a name that cutting leaves empty, so ".local" gives "".
  const std::pair<const char*, const char*> cases[] = {
      {"studio.local", "studio"}, {"LOCAL.local", "LOCAL"}, {"studio.LOCAL", "studio.LOCAL"},
      {"pc.local.local", "pc"},   {".local", ""},           {"", "computer"},
  };
  for (const auto& [name, shown] : cases) {
    EnvScope env({{"HOSTNAME", name}});
    EXPECT_EQ(computer_display_name(), shown) << name;
  }
}

}  // namespace
}  // namespace rz::testing
