/*
 * Runs hosts against the relay peer and compares three views of the same step: the relay's log,
 * the stored state, and the host's status and events. The first tests follow the connection
 * through registering, failing, backing off, pinging and reconnecting; the next ones pair a test
 * tablet and try its limits. The last three need no relay and cover opening from a store,
 * overlapping saves and the buffer for message pieces. The relay's log and counters run on across
 * tests, so checks take a count beforehand or filter by host id. Host work is asynchronous, hence
 * the polling with eventually().
 */
#include <gtest/gtest.h>

#include <thread>

#include "remote/tests/host_fixture.h"
#include "remote/tests/tablet.h"

namespace rz::testing {
namespace {

using remote::TicketAnswer;

class RemoteHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_NEED_RELAY_PEER();
    // Status 0 means accept. A refusal outlives the test that set it, as
    // BackOffDoublesToThirtySeconds leaves its 503 in place, so both kinds are lifted before each
    // test.
    relay_hook("refuse", {{"what", "register"}, {"status", 0}});
    relay_hook("refuse", {{"what", "connect"}, {"status", 0}});
  }
};

// Keeps the log's order, so back() is the latest registration. The result includes those of
// earlier tests; callers compare its size before and after. The default in value() lets entries
// without an event pass by.
std::vector<Json> register_events() {
  std::vector<Json> out;
  for (const auto& e : relay_log()) {
    if (e.value("event", "") == "register") out.push_back(e);
  }
  return out;
}

// Starts three times on one store: with nothing saved, with the saved registration, and with a
// ticket for a different account.
TEST_F(RemoteHostTest, RegistersOnceAndReusesTheRegistration) {
  HostSetup setup;
  const auto before = register_events().size();
  auto host = setup.connected();
  ASSERT_TRUE(host);
  auto regs = register_events();
  ASSERT_EQ(regs.size(), before + 1);
  const Json& reg = regs.back();
  EXPECT_EQ(reg["ticket"], ticket_for("alice"));
  EXPECT_EQ(reg["contentType"], "application/json");
  auto body = parse_json(reg["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->begin().key(), "pk");
  EXPECT_EQ((*body)["pk"], remote::encode_base64url(host->public_key()));
  // 43 characters of unpadded base64url hold 32 bytes: 256 bits at 6 per character, rounded up.
  EXPECT_EQ((*body)["secret"].get<std::string>().size(), 43u);

  auto saved = setup.store->saved();
  ASSERT_TRUE(saved && saved->registration);
  EXPECT_EQ(saved->registration->relay, relay_peer().base());  // no trailing "/"
  EXPECT_EQ(saved->registration->owner, "alice");
  EXPECT_EQ(host->status().host_id, saved->registration->host_id);
  EXPECT_FALSE(saved->disabled);

  host.reset();  // a later start with the same state registers no more
  auto again = setup.connected();
  ASSERT_TRUE(again);
  EXPECT_EQ(register_events().size(), before + 1);

  // Another account's ticket: registered anew, and the paired screens go.
  again->stop();
  {
    // The screen is put straight into the stored state, where the next opening will find it. It
    // belongs to alice's registration, so it must not survive the change to bob.
    std::lock_guard l(setup.store->m);
    setup.store->state->screens.push_back(remote::Screen{"s1", "old", "ipad", "pk", {}, 1, {}, {}});
  }
  again.reset();
  setup.auth->answer.text = ticket_for("bob");
  auto bob = setup.connected();
  ASSERT_TRUE(bob);
  EXPECT_EQ(register_events().size(), before + 2);
  EXPECT_TRUE(bob->screens().empty());
  EXPECT_EQ(setup.store->saved()->registration->owner, "bob");
}

// A relay named by its websocket address: the registration goes to the
// same place over HTTP, and over TLS for wss, which a relay speaking plain
// HTTP therefore never answers.
TEST_F(RemoteHostTest, ARelayNamedByItsWebsocketAddress) {
  const std::string at = "127.0.0.1:" + std::to_string(relay_peer().port);
  HostSetup setup;
  setup.relay = "ws://" + at + "/";
  const auto before = register_events().size();
  auto host = setup.connected();
  ASSERT_TRUE(host);
  EXPECT_EQ(register_events().size(), before + 1);
  // The stored address keeps the ws scheme it was given; only the trailing slash goes.
  EXPECT_EQ(setup.store->saved()->registration->relay, "ws://" + at);
  host->stop();

  HostSetup tls;
  // The upper-case scheme also checks that the scheme is recognised whatever its case.
  tls.relay = "WSS://" + at;
  auto refused = tls.open();
  ASSERT_TRUE(refused);
  (*refused)->set_enabled(true);
  // The host starts a TLS handshake with a peer that speaks plain HTTP, so the attempt ends in an
  // error and the relay logs no registration.
  ASSERT_TRUE(eventually([&] { return (*refused)->status().error.has_value(); }));
  EXPECT_TRUE((*refused)->status().error->starts_with("The relay cannot be reached ("))
      << *(*refused)->status().error;
  EXPECT_EQ(register_events().size(), before + 1);
  (*refused)->stop();
}

// Why an attempt fails, as the host's status shows it.
TEST_F(RemoteHostTest, AttemptFailuresAndTheirTexts) {
  // One failing attempt: what the account answers, how the relay treats the registration, and the
  // error the status must then show. An unset error means the status shows none.
  struct Case {
    const char* name;
    TicketAnswer ticket;
    int status;  // refuse the registration with it (0: accept)
    const char* body;
    std::optional<std::string> error;
  };
  // An error member in the relay's answer is what the text quotes, even beside a host id or under
  // status 200; without JSON the status number takes its place, as in "(500)". A ticket whose
  // payload part is missing or carries "=" padding is turned down for not naming its account.
  const Case cases[] = {
      {"409 with an error and a host id",
       {TicketAnswer::Kind::ticket, ticket_for("a")},
       409,
       R"({"hostId":"x","error":"taken"})",
       "The relay did not register this computer (taken)."},
      {"500 without JSON",
       {TicketAnswer::Kind::ticket, ticket_for("a")},
       500,
       "oops",
       "The relay did not register this computer (500)."},
      {"200 with only an error",
       {TicketAnswer::Kind::ticket, ticket_for("a")},
       200,
       R"({"error":"no"})",
       "The relay did not register this computer (no)."},
      {"ticket without a payload",
       {TicketAnswer::Kind::ticket, "abc"},
       0,
       "",
       "The ticket does not say whose it is."},
      {"ticket with padding",
       {TicketAnswer::Kind::ticket, "a.eyJzdWIiOiJhIn0=.b"},
       0,
       "",
       "The ticket does not say whose it is."},
      {"the account's failure",
       {TicketAnswer::Kind::failure, "the site is down"},
       0,
       "",
       "the site is down"},
      {"signed out", {TicketAnswer::Kind::signed_out, ""}, 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each round, because the previous round's refusal would otherwise still apply; the
    // ticket cases pass 0 to lift it.
    relay_hook("refuse", {{"what", "register"}, {"status", c.status}, {"body", c.body}});
    HostSetup setup;
    auto fast = std::make_shared<FastClock>();
    setup.clock = fast;
    setup.auth->answer = c.ticket;
    auto host = setup.open();
    ASSERT_TRUE(host);
    (*host)->set_enabled(true);
    // The first recorded wait is the pause after the failed attempt, so by then the status holds
    // that attempt's result. This also works for the signed-out case, which has no error to poll
    // for.
    ASSERT_TRUE(eventually([&] { return !fast->taken().empty(); }));
    EXPECT_EQ((*host)->status().error, c.error);
    EXPECT_FALSE((*host)->status().connected);
    if (!c.error) {
      // Being signed out is not a failure that backs off from one second: the host waits the full
      // 30 seconds from the start.
      EXPECT_EQ(fast->taken().front(), std::chrono::milliseconds(30000));
    }
    (*host)->stop();
  }
}

TEST_F(RemoteHostTest, AnUnreachableRelay) {
  HostSetup setup;
  auto fast = std::make_shared<FastClock>();
  setup.clock = fast;
  // Nothing is expected to listen on port 1, so the connection itself fails before any HTTP
  // answer.
  setup.relay = "http://127.0.0.1:1";
  auto host = setup.open();
  ASSERT_TRUE(host);
  (*host)->set_enabled(true);
  ASSERT_TRUE(eventually([&] { return (*host)->status().error.has_value(); }));
  // Only the start is compared, which leaves the detail in the parentheses open.
  EXPECT_TRUE((*host)->status().error->starts_with("The relay cannot be reached ("))
      << *(*host)->status().error;
  (*host)->stop();
}

TEST_F(RemoteHostTest, BackOffDoublesToThirtySeconds) {
  // Each registration is refused, so no success comes between the attempts to reset the back-off.
  relay_hook("refuse", {{"what", "register"}, {"status", 503}, {"body", "{}"}});
  HostSetup setup;
  auto fast = std::make_shared<FastClock>();
  setup.clock = fast;
  auto host = setup.open();
  ASSERT_TRUE(host);
  (*host)->set_enabled(true);
  ASSERT_TRUE(eventually([&] { return fast->taken().size() >= 7; }));
  (*host)->stop();
  auto waits = fast->taken();
  // The host may have begun more waits between the poll and stop(); only the first seven are
  // compared.
  waits.resize(7);
  using std::chrono::milliseconds;
  // Doubling from 1000 gives 16000 at the fifth wait. The sixth would be 32000 and is capped at
  // 30000, where it stays. On the fast clock the first six take about 61 ms.
  EXPECT_EQ(waits,
            (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                       milliseconds(8000), milliseconds(16000), milliseconds(30000),
                                       milliseconds(30000)}));
}

// On the fast clock 30 seconds pass in about 30 ms, so three pings need roughly a tenth of a
// second.
TEST_F(RemoteHostTest, KeepaliveEveryThirtySeconds) {
  HostSetup setup;
  auto fast = std::make_shared<FastClock>();
  setup.clock = fast;
  auto host = setup.connected();
  ASSERT_TRUE(host);
  // The log also holds pings of other tests' hosts, so they are told apart by this id.
  const auto host_id = *host->host_id();
  auto pings = [&] {
    int n = 0;
    for (const auto& e : relay_log()) {
      if (e.value("host", "") == host_id && e.value("text", "") == R"({"op":"ping"})") ++n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return pings() >= 3; }));
  // A wait of a different length here would mean that the host had also backed off or timed
  // something else.
  for (auto w : fast->taken()) EXPECT_EQ(w, std::chrono::milliseconds(30000));
  host->stop();
}

TEST_F(RemoteHostTest, SwitchingOffClosesAndOnReconnects) {
  HostSetup setup;
  auto host = setup.connected();
  ASSERT_TRUE(host);
  const auto host_id = *host->host_id();
  host->set_enabled(false);
  // Checked without polling: when set_enabled(false) returns, the status has changed and the
  // switch is already saved. Only the close seen by the relay may come later.
  EXPECT_FALSE(host->status().connected);
  EXPECT_TRUE(setup.store->saved()->disabled);
  // Judges the first close logged for this host, so a close with a different code or reason is not
  // hidden by a later one.
  auto closed = [&] {
    for (const auto& e : relay_log()) {
      if (e.value("event", "") == "close" && e.value("host", "") == host_id) {
        return e.value("code", 0) == 1000 && e.value("reason", "") == "stopping";
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually(closed));
  // Read after the close has been looked for, so that the count can grow only through the
  // reconnection below.
  const int connections = relay_stats()["connections"];
  host->set_enabled(true);
  EXPECT_FALSE(setup.store->saved()->disabled);
  EXPECT_TRUE(eventually([&] { return host->status().connected; }));
  EXPECT_EQ(relay_stats()["connections"].get<int>(), connections + 1);
}

// The relay ends the session in the middle; the host comes back.
TEST_F(RemoteHostTest, ReconnectsAfterTheRelayEndsTheSession) {
  // How the relay ends the session, and what must follow. With forget set, the relay drops its
  // registrations first, so the host cannot return with the one it has saved.
  struct Case {
    const char* name;
    const char* hook;
    Json body;
    bool forget;
    std::string error;
    bool registers_again;
  };
  // The error is the close reason when there is one. With an empty reason it is built from the
  // code, as in "disconnected (4404)". 1006 is the code for a socket that went away without a
  // close frame.
  const Case cases[] = {
      {"socket dropped", "drop", Json::object(), false, "disconnected (1006)", false},
      {"closed 1001", "close", Json{{"code", 1001}, {"reason", "going away"}}, false, "going away",
       false},
      {"host forgotten", "close", Json{{"code", 4404}, {"reason", ""}}, true, "disconnected (4404)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostSetup setup;
    auto host = setup.connected();
    ASSERT_TRUE(host);
    // Subscribed before the relay is told to act, or the event with the error could be missed.
    auto events = host->events().subscribe();
    const int regs = relay_stats()["registrations"];
    if (c.forget) relay_hook("forget");
    relay_hook(c.hook, c.body);
    std::optional<std::string> seen_error;
    // The error is taken from the events because the status may already have moved on between two
    // polls if the host reconnects quickly. Later events without an error do not clear what was
    // seen.
    ASSERT_TRUE(eventually([&] {
      for (;;) {
        auto r = events.try_recv();
        auto* e = std::get_if<remote::HostEvent>(&r);
        if (!e) break;
        if (e->kind == remote::HostEvent::Kind::relay_status && e->error) seen_error = e->error;
      }
      return seen_error.has_value();
    }));
    EXPECT_EQ(seen_error, c.error);
    // No fast clock is set here, so the pause before the new attempt takes its real time and the
    // limit is longer.
    EXPECT_TRUE(eventually([&] { return host->status().connected; }, std::chrono::seconds(15)));
    // The difference shows whether the saved registration was used again (0) or a new one was made
    // (1).
    EXPECT_EQ(relay_stats()["registrations"].get<int>() - regs, c.registers_again ? 1 : 0);
    host->stop();
  }
}

// A tablet asks to pair through the relay and the request ends each way.
TEST_F(RemoteHostTest, PairingEndsByAllowDenyTimeOutOrClose) {
  enum class End { allow, deny, time_out, close };
  struct Case {
    const char* name;
    End end;
    std::optional<std::string> reply;  // the op the tablet gets last
    std::string reason;
    std::string outcome;
    bool paired;
    bool ended;  // the log entry's connection is marked ended
  };
  // Only "allowed" stores the screen. The log entry is marked ended when the request timed out or
  // the tablet left; after a plain yes or no the connection goes on and the entry stays open.
  const Case cases[] = {
      {"allowed", End::allow, "pair-ok", "", "allowed", true, false},
      {"denied", End::deny, "pair-denied", "Not allowed on the computer.", "denied", false, false},
      {"timed out", End::time_out, "pair-denied", "The pairing request timed out.", "expired",
       false, true},
      {"tablet gone", End::close, std::nullopt, "", "cancelled", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostSetup setup;
    // Long enough for the exchange below to finish first, and short enough to wait for; the other
    // cases keep the fixture's 300000 ms.
    if (c.end == End::time_out) setup.pairing_timeout = std::chrono::milliseconds(1500);
    auto host = setup.connected();
    ASSERT_TRUE(host);
    auto events = host->events().subscribe();
    TestTablet tablet("tab-" + c.outcome);
    ASSERT_TRUE(tablet.connect(relay_peer().base(), *host->host_id())) << tablet.error;
    // The host answers the request with its key and a commitment. The tablet then sends its nonce,
    // and gets a code only if what the host reveals fits that commitment.
    auto commit = tablet.ask_to_pair();
    ASSERT_TRUE(commit && (*commit)["op"] == "pair-commit") << (commit ? to_text(*commit) : "none");
    EXPECT_EQ(tablet.host_public_key(),
              remote::Bytes(host->public_key().begin(), host->public_key().end()));
    auto code = tablet.send_nonce();
    ASSERT_TRUE(code) << "the reveal does not fit the commitment";
    ASSERT_TRUE(eventually([&] { return host->status().pairings.size() == 1; }));
    const auto notice = host->status().pairings.front();
    // Both sides work out the code on their own; a person comparing the two screens relies on
    // their being equal.
    EXPECT_EQ(notice.code, *code);
    EXPECT_EQ(notice.fingerprint_digits, remote::remote_fingerprint_digits(tablet.public_key()));
    EXPECT_EQ(notice.name, "Test tablet");

    if (c.end == End::allow || c.end == End::deny) {
      EXPECT_EQ(host->answer_pairing(notice.id, c.end == End::allow), remote::PairingAnswer::done);
    }
    if (c.end == End::close) tablet.disconnect();
    // The tablet that disconnected has nothing to receive, so its case expects no reply.
    if (c.reply) {
      auto last = tablet.next();
      ASSERT_TRUE(last);
      EXPECT_EQ((*last)["op"], *c.reply);
      if (!c.reason.empty()) {
        EXPECT_EQ((*last)["reason"], c.reason);
      }
    }
    ASSERT_TRUE(eventually([&] { return host->status().pairings.empty(); }));
    // A later answer finds the request gone.
    EXPECT_EQ(host->answer_pairing(notice.id, true), remote::PairingAnswer::not_found);
    EXPECT_EQ(host->find_screen(notice.screen_id).has_value(), c.paired);
    // The outcome may reach the log a little after the request leaves the status, so it is polled
    // for separately.
    ASSERT_TRUE(eventually([&] {
      auto log = host->log();
      return !log.empty() && log.back().outcome.has_value();
    }));
    const auto entry = host->log().back();
    EXPECT_EQ(entry.kind, "pairing");
    EXPECT_EQ(entry.outcome, c.outcome);
    EXPECT_EQ(entry.disconnected_at.has_value(), c.ended);
    std::optional<std::string> ended_outcome;
    // Empties the queue and keeps the outcome of the last pairing_ended event, passing over the
    // other kinds.
    for (;;) {
      auto r = events.try_recv();
      auto* e = std::get_if<remote::HostEvent>(&r);
      if (!e) break;
      if (e->kind == remote::HostEvent::Kind::pairing_ended) ended_outcome = e->outcome;
    }
    EXPECT_EQ(ended_outcome, c.outcome);
    if (c.paired) {
      auto stored = setup.store->saved()->screens;
      // Each round has its own store, so the tablet is the one screen in it.
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].pub, remote::encode_base64url(tablet.public_key()));
    }
    host->stop();
  }
}

// Requests refused before anything waits for the person.
TEST_F(RemoteHostTest, PairingRequestsRefusedAtOnce) {
  HostSetup setup;
  setup.max_pending_pairings = 2;
  auto host = setup.connected();
  ASSERT_TRUE(host);
  TestTablet tablet("tab-many");
  ASSERT_TRUE(tablet.connect(relay_peer().base(), *host->host_id())) << tablet.error;
  auto key = remote::new_p256_key();
  const std::string pk = remote::encode_base64url(key.public_key);
  // The first 33 bytes with 0x02 in front have the shape of a compressed P-256 point. The host
  // accepts the 65-byte uncompressed form only.
  remote::Bytes compressed(key.public_key.begin(), key.public_key.begin() + 33);
  compressed[0] = 0x02;
  struct Case {
    const char* name;
    Json pair;
    std::string op, reason;
  };
  // The order matters: the refused keys take no place, the next two fill the limit of 2, and the
  // last finds it full although its key is good.
  const Case cases[] = {
      {"no key", Json{{"op", "pair"}}, "pair-denied", "Bad device key."},
      {"compressed key", Json{{"op", "pair"}, {"pk", remote::encode_base64url(compressed)}},
       "pair-denied", "Bad device key."},
      {"first", Json{{"op", "pair"}, {"pk", pk}, {"name", std::string(70, 'n')}}, "pair-commit",
       ""},
      {"second", Json{{"op", "pair"}, {"pk", pk}, {"name", "  Tab  "}}, "pair-commit", ""},
      {"one too many", Json{{"op", "pair"}, {"pk", pk}}, "pair-denied",
       "Too many pairing requests. Try again later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tablet.send(c.pair);
    auto reply = tablet.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["op"], c.op);
    if (!c.reason.empty()) {
      EXPECT_EQ((*reply)["reason"], c.reason);
    } else {
      // Unpadded base64url gives 87 characters for the 65-byte key and 43 for a 32-byte
      // commitment.
      EXPECT_EQ((*reply)["pk"].get<std::string>().size(), 87u);
      EXPECT_EQ((*reply)["commit"].get<std::string>().size(), 43u);
    }
  }
  // Only the two accepted requests were logged, with their names cut and trimmed.
  auto log = host->log();
  ASSERT_EQ(log.size(), 2u);
  // The 70 characters sent are cut to 60.
  EXPECT_EQ(log[0].screen_name, std::string(60, 'n'));
  EXPECT_EQ(log[1].screen_name, "Tab");
  // A nonce of 31 bytes cancels the oldest request without a code.
  tablet.send(Json{{"op", "pair-nonce"}, {"n", remote::encode_base64url(remote::Bytes(31, 1))}});
  auto bad = tablet.next();
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["reason"], "Bad pairing message.");
  EXPECT_EQ(host->log()[0].outcome, "cancelled");
  // The request is over but the tablet is still connected, so the entry has an outcome and no end
  // time.
  EXPECT_FALSE(host->log()[0].disconnected_at);
  host->stop();
}

// What a screen nobody has answered yet can make the computer keep is
// bounded: an overlong screen id is refused, an overlong message or one
// with a member given twice is dropped, and none of them is logged.
TEST_F(RemoteHostTest, WhatAnUnansweredScreenSaysIsBounded) {
  HostSetup setup;
  auto host = setup.connected();
  ASSERT_TRUE(host);
  TestTablet tablet("tab-bounds");
  ASSERT_TRUE(tablet.connect(relay_peer().base(), *host->host_id())) << tablet.error;
  const std::string pk = remote::encode_base64url(remote::new_p256_key().public_key);
  auto pair = [&](const std::string& device) {
    return Json{{"op", "pair"}, {"pk", pk}, {"device", device}};
  };
  tablet.send(pair("dev-1"));
  auto first = tablet.next();
  ASSERT_TRUE(first && (*first)["op"] == "pair-commit");
  // Needed for the case that goes through the relay's hook: that text bypasses the tablet and has
  // to name the connection itself.
  const auto cid = (*first)["cid"].get<std::uint32_t>();
  // Kept as text because a Json object cannot hold the same member twice.
  const std::string pk_member = "\"pk\":\"" + pk + "\"";
  struct Case {
    const char* name;
    std::function<void()> send;
    std::optional<std::string> reason;  // the pair-denied reason; none: no answer
  };
  // The id of 129 bytes is one over the limit and gets a refusal. The larger messages and the
  // repeated member get no answer at all.
  const Case cases[] = {
      {"screen id of 129 bytes", [&] { tablet.send(pair(std::string(129, 'd'))); },
       "Bad pairing message."},
      {"screen id of 8 MiB", [&] { tablet.send(pair(std::string(8u << 20, 'd'))); }, std::nullopt},
      {"name of 20,000 characters",
       [&] {
         Json p = pair("dev-x");
         p["name"] = std::string(20000, 'n');
         tablet.send(p);
       },
       std::nullopt},
      {"a member given twice",
       [&] {
         relay_hook("send", {{"text", "{\"op\":\"pair\",\"cid\":" + std::to_string(cid) + "," +
                                          pk_member + "," + pk_member + "}"}});
       },
       std::nullopt},
  };
  // Answers come back in order, which makes silence testable without a timeout: if the message was
  // dropped, the refusal of the keyless request is the first reply, and if not, the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    // A request without a key follows: its refusal is the next answer
    // unless the case has one of its own first.
    tablet.send(Json{{"op", "pair"}});
    auto reply = tablet.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["op"], "pair-denied");
    if (c.reason) {
      EXPECT_EQ((*reply)["reason"], *c.reason);
      reply = tablet.next();
      ASSERT_TRUE(reply);
    }
    EXPECT_EQ((*reply)["reason"], "Bad device key.");
  }
  // A screen id of 128 bytes is still taken.
  tablet.send(pair(std::string(128, 'd')));
  auto second = tablet.next();
  ASSERT_TRUE(second && (*second)["op"] == "pair-commit");
  auto log = host->log();
  // The opening request and the one at the limit are the two entries; the refused and dropped ones
  // left no trace.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].screen, "dev-1");
  EXPECT_EQ(log[1].screen, std::string(128, 'd'));
  {
    std::lock_guard l(setup.store->m);
    // Checks the stored form as a whole, so an overlong value kept in any member would show.
    EXPECT_LT(to_text(remote::log_json(setup.store->log)).size(), 4096u);
  }

  // The screen going ends both requests, oldest first.
  auto events = host->events().subscribe();
  tablet.disconnect();
  std::vector<std::string> ended;
  EXPECT_TRUE(eventually([&] {
    for (;;) {
      auto r = events.try_recv();
      auto* e = std::get_if<remote::HostEvent>(&r);
      if (!e) break;
      if (e->kind == remote::HostEvent::Kind::pairing_ended) ended.push_back(e->screen_id);
    }
    return ended.size() >= 2;
  }));
  // Both requests came over one tablet connection, so a single disconnect ends them.
  EXPECT_EQ(ended, (std::vector<std::string>{"dev-1", std::string(128, 'd')}));
  host->stop();
}

// Uses TEST without the relay fixture, since no host here is switched on. The config is passed by
// copy and serves all three openings.
TEST(RemoteHostOpen, StoredStateAndLogOnOpening) {
  // A store that cannot be read fails the opening and nothing is made anew.
  auto store = std::make_shared<MemoryStore>();
  store->fail_load = "local store: disk I/O error";
  remote::HostConfig c;
  c.relay = "http://127.0.0.1:9";
  c.store = store;
  c.auth = std::make_shared<FixedAuth>(TicketAnswer{});
  auto failed = remote::RemoteHost::open(test_runtime().executor(), c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "local store: disk I/O error");
  EXPECT_EQ(store->state_saves, 0);

  // A bad stored key fails with the reason.
  store->fail_load.reset();
  // The key object has no jwk member, which is the reason the error must give.
  store->state = remote::HostState{1, Json{{"pub", "x"}}, {}, {}, {}, false};
  failed = remote::RemoteHost::open(test_runtime().executor(), c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the stored host key does not load: no jwk");
  EXPECT_EQ(store->state_saves, 0);

  // First start: a new disabled state, saved at once; open log entries closed.
  store->state.reset();
  // The first entry has neither outcome nor end time; the second was allowed but never marked as
  // ended.
  store->log = {remote::LogEntry{1, "pairing", "s", "n", 5, {}, {}, {}},
                remote::LogEntry{2, "channel", "s", "n", 6, {}, "allowed", {}}};
  auto host = remote::RemoteHost::open(test_runtime().executor(), c);
  ASSERT_TRUE(host) << host.error();
  ASSERT_TRUE(store->saved());
  EXPECT_TRUE(store->saved()->disabled);
  // Both entries are closed with one save. "host stopped" fills only a missing outcome, so
  // "allowed" stays, while both get an end time.
  EXPECT_EQ(store->log_saves, 1);
  EXPECT_EQ(store->log[0].outcome, "host stopped");
  EXPECT_EQ(store->log[1].outcome, "allowed");
  EXPECT_TRUE(store->log[0].disconnected_at && store->log[1].disconnected_at);
  EXPECT_TRUE(remote::load_host_key(store->saved()->key));
}

// If each change saved a snapshot without regard to order, a slow thread could write its older
// copy over a newer one. The stored switch would then differ from the live one after the threads
// are done.
TEST(RemoteHostOpen, OverlappingSavesNeverStoreAnOlderCopyLast) {
  auto store = std::make_shared<MemoryStore>();
  remote::HostConfig c;
  c.relay = "http://127.0.0.1:9";
  c.store = store;
  c.auth = std::make_shared<FixedAuth>(TicketAnswer{});
  auto host = remote::RemoteHost::open(test_runtime().executor(), c);
  ASSERT_TRUE(host);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The offset by t makes neighbouring threads ask for opposite values in the same round, 400
      // calls in all.
      for (int i = 0; i < 50; ++i) (*host)->set_enabled((i + t) % 2 == 0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->saved()->disabled, (*host)->disabled());
  (*host)->stop();
}

TEST(RemotePieces, CountAndByteCaps) {
  remote::PieceBuffer buf;
  // Leaves room for one byte: "b" reaches the cap exactly and is taken, "c" goes over it.
  ASSERT_TRUE(buf.append(std::string(remote::PieceBuffer::kMaxBytes - 1, 'a')));
  EXPECT_TRUE(buf.append("b"));
  EXPECT_FALSE(buf.append("c"));  // one byte over: dropped
  // The append that goes over empties the whole buffer, not just the new piece, so a cut-off
  // message is never joined.
  EXPECT_EQ(buf.pieces(), 0u);
  // The count is capped apart from the bytes: one piece more than kMaxPieces fails even at one
  // byte each.
  for (std::size_t i = 0; i < remote::PieceBuffer::kMaxPieces; ++i) ASSERT_TRUE(buf.append("x"));
  EXPECT_FALSE(buf.append("x"));
  EXPECT_EQ(buf.bytes(), 0u);
  // After an overflow the buffer can be used again at once.
  EXPECT_TRUE(buf.append("{}"));
  EXPECT_EQ(buf.join(), "{}");
}

}  // namespace
}  // namespace rz::testing
