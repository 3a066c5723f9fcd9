// Write approvals: the record's JSON, settling exactly once, the answers of
// this computer and of tablets, the guard's announcement, and the one-time
// confirmations of front-end writes.
#include "core/access/approvals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/access/access.h"
#include "core/access/tablet_decisions.h"
#include "core/access/tablet_push.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/tests/core_fixture.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// The defaults give a protected environment, where an allow needs its name typed. Tests that are
// not about that rule pass false, so their allow goes through without a name.
ApprovalRecord sample(bool is_protected = true) {
  ApprovalRecord r;
  r.token_id = "tok1";
  r.token_name = "Claude Code";
  r.environment = ApprovalEnv{"env1", "prod", is_protected};
  r.conn_name = "orders";
  r.statement = "DELETE FROM t WHERE id = 1";
  return r;
}

// A verifier that vouches for every token with the record it was given.
class FixedVerifier : public ApprovalVerifier {
 public:
  // Ignores the token and the other arguments, so strings such as "t" or "signed" pass as good
  // signatures. Comparing the returned decision and extra with the answer is left to the code
  // under test.
  std::expected<Decision, std::string> verify(const Ctx&, std::string_view, std::string_view,
                                              std::string_view kind, std::string_view) override {
    // Fails the answer if the settling code asks for a signature of some other kind.
    if (kind != kApprovalDecisionKind) return std::unexpected("wrong_kind");
    return Decision{record};
  }
  Json record = Json::object();
};

// Each test gets its own registry, separate from the one the core holds, and a clock that moves
// only when the test adds to it. Deadlines can thus be hit to the second without sleeping.
class Approvals : public testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // Captures this, not a copy of the time, so a later clock += 600s is what the registry reads
    // at its next call.
    reg->now = [this] { return clock; };
  }
  NewApproval make(ApprovalRecord r = sample()) {
    return create_pending_approval(*reg, std::move(r), 600s);
  }
  // Answers through `check`, this test's own verifier unless another is given.
  Result<ApprovalRecord> answer(const std::string& id, ApprovalAnswer a,
                                std::optional<CallerContext> screen = std::nullopt,
                                ApprovalVerifier* check = nullptr) {
    // An empty screen means the answer comes from this computer; a filled one makes it a tablet's
    // answer, which must carry a signature.
    return settle_approval_answer(*reg, check ? *check : verifier, Ctx{}, id, a, screen);
  }
  // Sets what the verifier will report as signed, for each tablet answer until the next call.
  void trust(Json record) { verifier.record = std::move(record); }
  FixedVerifier verifier;
  std::shared_ptr<ApprovalRegistry> reg = make_approval_registry();
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
};

TEST_F(Approvals, RecordJsonAndSigningBlock) {
  auto a = make();
  Json j = approval_record(a.record);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compares a list, not a set, so the order of the keys is fixed as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source", "token", "environment", "connName",
                                            "db", "statement", "estimate", "protected", "createdAt",
                                            "expiresAt", "state", "answeredBy", "tokenName",
                                            "envName", "at", "sign"}));
  // Values that are not there yet are written as null and keep their keys, so the key list above
  // holds for every such record.
  EXPECT_EQ(j["db"], nullptr);
  EXPECT_EQ(j["estimate"], nullptr);
  EXPECT_EQ(j["answeredBy"], nullptr);
  EXPECT_EQ(j["state"], "pending");
  EXPECT_EQ(j["sign"]["kind"], kApprovalDecisionKind);
  // The deadline is part of the block to be signed, so a signature is tied to this approval's own
  // expiry.
  EXPECT_EQ(j["sign"]["extra"]["expiresAt"], j["expiresAt"]);
  EXPECT_TRUE(j["createdAt"].get<std::string>().ends_with("+00:00"));
  std::string hash = j["sign"]["extra"]["sqlHash"];
  EXPECT_EQ(hash.size(), 64u);
  auto other = a.record;
  other.statement += " ";
  // One trailing space gives another hash: the statement is hashed as written, with no trimming.
  EXPECT_NE(approval_extra(other)["sqlHash"], hash);

  using std::chrono::sys_days;
  // The fraction takes the fewest groups of three digits that hold the value: none for whole
  // seconds, .089 for 89ms, .001500 for 1500us and .000000007 for 7ns.
  auto day = sys_days{std::chrono::year{2026} / 3 / 4} + 6h + 5min + 7s;
  EXPECT_EQ(approval_time_text(day), "2026-03-04T06:05:07+00:00");
  EXPECT_EQ(approval_time_text(day + 89ms), "2026-03-04T06:05:07.089+00:00");
  EXPECT_EQ(approval_time_text(day + 1500us), "2026-03-04T06:05:07.001500+00:00");
  EXPECT_EQ(approval_time_text(day + 7ns), "2026-03-04T06:05:07.000000007+00:00");
}

TEST_F(Approvals, SettledExactlyOnceAndAnnounced) {
  auto a = make();
  // The first settle returns the updated record; the second returns nothing and must not replace
  // the outcome that the waiter reads below.
  auto first = settle_pending_approval(
      *reg, a.record.id, ApprovalOutcome{ApprovalOutcome::Kind::allowed, ApprovalSource{}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, ApprovalState::allowed);
  EXPECT_FALSE(settle_pending_approval(*reg, a.record.id,
                                       ApprovalOutcome{ApprovalOutcome::Kind::denied, {}}));
  auto got = a.waiter->get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, ApprovalOutcome::Kind::allowed);
  // Settled but not yet ended: no longer listed, no longer answerable.
  EXPECT_EQ(pending_approvals_json(*reg), Json::array());
  EXPECT_EQ(answer(a.record.id, {"deny", {}, {}}).error().code, "not_found");

  // Takes the events raised so far, so that the two counted below can only come from the guards.
  host->take_events();
  {
    // The guard works in its destructor: it announces the outcome and removes the entry. The
    // outcome therefore has to be set before the inner scope closes.
    ApprovalGuard guard(reg, core, a.record.id);
    guard.outcome = *got;
  }
  {
    // With no outcome set, the release counts as a cancellation, announced as allowed false and
    // answeredBy null.
    ApprovalGuard abandoned(reg, core, make().record.id);  // never answered
  }
  // Settling alone keeps the entry in the registry; it is the release of the guards that empties
  // it.
  EXPECT_TRUE(reg->empty());
  std::vector<Json> resolved;
  for (auto& e : host->take_events()) {
    if (e.dump().find("approval.resolved") != std::string::npos) resolved.push_back(e);
  }
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_NE(
      resolved[0].dump().find(R"("allowed":true,"state":"allowed","answeredBy":{"kind":"local"})"),
      std::string::npos)
      << resolved[0].dump();
  EXPECT_NE(resolved[1].dump().find(R"("allowed":false,"state":"cancelled","answeredBy":null)"),
            std::string::npos)
      << resolved[1].dump();
}

TEST_F(Approvals, AnswersFromThisComputer) {
  struct Case {
    const char* what;
    bool is_protected;
    ApprovalAnswer answer;
    const char* code;  // empty: settled
    ApprovalState state;
  };
  // The typed name is trimmed but compared with case, so "  prod " passes and "PROD" does not. It
  // is asked for only when allowing in a protected environment.
  const Case cases[] = {
      {"allow with the name typed, spaces around",
       true,
       {"allow", "  prod ", {}},
       "",
       ApprovalState::allowed},
      {"allow with the name in other case",
       true,
       {"allow", "PROD", {}},
       "bad_request",
       ApprovalState::pending},
      {"allow without the name", true, {"allow", {}, {}}, "bad_request", ApprovalState::pending},
      {"deny needs no name", true, {"deny", {}, {}}, "", ApprovalState::denied},
      {"unprotected allow", false, {"allow", {}, {}}, "", ApprovalState::allowed},
      {"a signature from this computer is ignored",
       false,
       {"allow", {}, "junk"},
       "",
       ApprovalState::allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new approval, since a settled one would answer not_found whatever was
    // sent.
    auto a = make(sample(c.is_protected));
    auto got = answer(a.record.id, c.answer);
    if (*c.code) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
      if (std::string(c.code) == "bad_request") {
        // The refusal names the environment, so the person can see what has to be typed.
        EXPECT_NE(got.error().message.find("prod"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(approval_record(*got)["answeredBy"], (Json{{"kind", "local"}}));
    }
    // No guard has released the entry, so it can still be read after settling. After a refusal it
    // must still be pending, which lets the person try again.
    auto entry = reg->entry(a.record.id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->record.state, c.state);
  }
}

TEST_F(Approvals, SecondLateAndReplayedAnswersAreRefused) {
  auto a = make(sample(false));
  ASSERT_TRUE(answer(a.record.id, {"deny", {}, {}}));
  EXPECT_EQ(answer(a.record.id, {"allow", {}, {}}).error().code, "not_found");
  EXPECT_EQ(a.waiter->get()->kind, ApprovalOutcome::Kind::denied);

  // Exactly at the deadline: expired, settled as such, and closed after.
  auto late = make(sample(false));
  clock += 600s;
  EXPECT_EQ(answer(late.record.id, {"allow", {}, {}}).error().code, "approval_expired");
  // No wait is running here: the late answer itself settles the approval as expired and hands that
  // to the waiter.
  EXPECT_EQ(late.waiter->get()->kind, ApprovalOutcome::Kind::expired);
  EXPECT_EQ(answer(late.record.id, {"allow", {}, {}}).error().code, "not_found");

  // A tablet's valid answer replayed after it settled the approval.
  auto tablet = make(sample(false));
  // The extra has to be built from this very record, because its id, deadline and statement differ
  // from approval to approval.
  trust(Json{{"decision", "allow"}, {"extra", approval_extra(tablet.record)}});
  CallerContext screen{"scr1", Json{{"name", "iPad"}}};
  auto ok = answer(tablet.record.id, {"allow", {}, "signed"}, screen);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(approval_record(*ok)["answeredBy"],
            (Json{{"kind", "remote"}, {"screen", {{"id", "scr1"}, {"name", "iPad"}}}}));
  // The verifier would accept the same signature again; the refusal comes from the approval being
  // settled already.
  EXPECT_EQ(answer(tablet.record.id, {"allow", {}, "signed"}, screen).error().code, "not_found");
}

TEST_F(Approvals, TabletAnswersMustBeSignedForThisWrite) {
  CallerContext screen{"scr1", Json::object()};
  auto a = make(sample(false));
  auto other = a.record;
  other.statement = "DROP TABLE t";
  struct Case {
    const char* what;
    std::optional<Json> signed_record;  // none: the program's own, with no remote link
    ApprovalAnswer answer;
    const char* code;
    const char* reason;
  };
  // The cases follow one answer through its checks: a signature must be there and not empty, must
  // verify, must carry the decision that was sent, and must match the extra of this write. All
  // share one approval, which works only because a refusal does not settle it.
  const Case cases[] = {
      {"no signature", Json::object(), {"allow", {}, {}}, "signature_required", ""},
      {"empty signature", Json::object(), {"allow", {}, ""}, "signature_required", ""},
      {"no remote link", std::nullopt, {"allow", {}, "t"}, "bad_signature", "remote_off"},
      {"signed deny, sent allow",
       Json{{"decision", "deny"}, {"extra", approval_extra(a.record)}},
       {"allow", {}, "t"},
       "bad_signature",
       "wrong_decision"},
      {"signed for another statement",
       Json{{"decision", "allow"}, {"extra", approval_extra(other)}},
       {"allow", {}, "t"},
       "bad_signature",
       "wrong_extra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a signed record the verifier keeps the previous case's one, which does no harm since
    // the core's own verifier is used for that case.
    if (c.signed_record) trust(*c.signed_record);
    auto got = answer(a.record.id, c.answer, screen,
                      c.signed_record ? nullptr : &approval_verifier(*core));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    if (*c.reason) {
      EXPECT_EQ(got.error().data, (Json{{"reason", c.reason}}));
    }
  }
  EXPECT_EQ(pending_approvals_json(*reg).size(), 1u);  // every refusal left it pending
}

TEST_F(Approvals, RacingAnswersSettleOnce) {
  for (int round = 0; round < 50; ++round) {
    auto a = make(sample(false));
    std::atomic<int> won{0}, closed{0};
    std::vector<std::thread> threads;
    // Threads 0 and 2 deny, 1 and 3 allow. Whichever comes first wins, and the other three must
    // get not_found; any other error would leave closed below 3.
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        auto got = answer(a.record.id, {i % 2 ? "allow" : "deny", {}, {}});
        if (got)
          ++won;
        else if (got.error().code == "not_found")
          ++closed;
      });
    }
    // The threads hold references to this round's approval and counters, so they must end before
    // the counts are read and the round's variables go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(closed.load(), 3);
  }
}

TEST_F(Approvals, PriorConfirmationsAreOneTimeAndExact) {
  const ApprovalEnv prod{"env1", "prod", true}, test{"env2", "test", false};
  auto run_with = [](std::string token, std::optional<std::string> typed,
                     std::string stmt = "UPDATE t SET a = 1",
                     std::optional<std::string> db = std::string("app")) {
    RunRequest r;
    r.conn_id = "c1";
    r.db = std::move(db);
    r.stmt = std::move(stmt);
    r.confirm = RunConfirm{std::move(token), std::move(typed)};
    return r;
  };
  // The deadline is taken from the clock at the time of the call, so tokens added after a clock
  // step get a full 600 seconds again.
  auto add = [this] {
    return add_prior_confirmation(*reg,
                                  {"UPDATE t SET a = 1", "c1", std::string("app"), clock + 600s});
  };
  // A run with no confirmation gives false, not an error. An error is kept for a confirmation
  // whose typed name is wrong.
  RunRequest none;
  EXPECT_EQ(check_prior_approval(*reg, none, prod), false);

  // A token is 32 random bytes as 64 lower-case hex digits, never the same twice.
  std::set<std::string> tokens;
  for (int i = 0; i < 64; ++i) {
    std::string token = add();
    ASSERT_EQ(token.size(), 64u) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 64u);

  std::string t = add();
  // A wrong name also uses up the token, so the right name on the next line comes too late and a
  // new confirmation is needed.
  auto wrong_name = check_prior_approval(*reg, run_with(t, "Prod"), prod);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().code, "bad_request");
  EXPECT_EQ(check_prior_approval(*reg, run_with(t, "prod"), prod), false);  // used up

  struct Case {
    const char* what;
    RunRequest run;
    ApprovalEnv env;
    bool ok;
  };
  // The tokens are left blank here and filled in by the loop, one new token per case. A mismatch
  // in statement or database gives a plain false: even the second space in "a =  1" counts.
  std::vector<Case> cases = {
      {"exact, name typed", run_with("", " prod "), prod, true},
      {"statement differs in white space", run_with("", "prod", "UPDATE t SET a =  1"), prod,
       false},
      {"database missing", run_with("", "prod", "UPDATE t SET a = 1", std::nullopt), prod, false},
      {"unprotected needs no name", run_with("", std::nullopt), test, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run.confirm->token = add();
    auto got = check_prior_approval(*reg, c.run, c.env);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.ok);
  }
  // Here the deadline itself is still in time: at exactly 600 seconds the token works, at 601 it
  // does not. A pending approval differs, as it has already expired at its deadline.
  std::string at_deadline = add();
  clock += 600s;
  EXPECT_EQ(check_prior_approval(*reg, run_with(at_deadline, "prod"), prod), true);
  std::string late = add();
  clock += 601s;
  EXPECT_EQ(check_prior_approval(*reg, run_with(late, "prod"), prod), false);
}

TEST_F(Approvals, MethodsTakeTheAnsweringSideFromTheCall) {
  Ctx from_tablet;
  from_tablet.caller = CallerContext{"scr1", Json::object()};
  // The methods look approvals up in the core's registry, so one created in the fixture's own
  // would not be found.
  auto a = create_pending_approval(*approval_registry_of(*core), sample(false), 600s);
  // The missing signature is refused without settling, which is why the same approval can still be
  // denied below.
  auto got = approval_answer(core, from_tablet, {"allow", {}, {}}, a.record.id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "signature_required");
  // approval.respond stays on this computer: it answers as the person here.
  ASSERT_TRUE(approval_respond(core, Ctx{}, a.record.id, false, std::nullopt));
  EXPECT_EQ(a.waiter->get()->kind, ApprovalOutcome::Kind::denied);
  EXPECT_FALSE(remote_host_handle(*core));
}

// The whole wait as the statement path runs it: the write waits, a person
// answers from another thread, the write learns the outcome once, and the
// guard's release announces it.
TEST_F(Approvals, AWaitingWriteGetsOneOutcome) {
  // The hand-moved clock stands still while a wait runs, so this test puts the registry on the
  // real one.
  reg->now = [] { return std::chrono::steady_clock::now(); };
  auto a = create_pending_approval(*reg, sample(false), 600s);
  std::thread person([&] {
    while (pending_approvals_json(*reg).empty()) std::this_thread::yield();
    EXPECT_TRUE(answer(a.record.id, {"allow", {}, {}}));
  });
  auto outcome = block(wait_for_approval(reg, a.record.id, a.waiter, a.deadline));
  person.join();
  EXPECT_EQ(outcome.kind, ApprovalOutcome::Kind::allowed);

  // Nobody answers: the wait itself expires the approval at its deadline.
  auto late = create_pending_approval(*reg, sample(false), 1s);
  auto expired = block(wait_for_approval(reg, late.record.id, late.waiter, late.deadline));
  EXPECT_EQ(expired.kind, ApprovalOutcome::Kind::expired);
  EXPECT_EQ(answer(late.record.id, {"allow", {}, {}}).error().code, "not_found");

  // The guard released elsewhere (the caller went away) ends the wait.
  auto gone = create_pending_approval(*reg, sample(false), 600s);
  std::thread drop([&] {
    // Gives the main thread time to be waiting already, so that the release has to wake it. The
    // guard then ends at once with no outcome, which cancels.
    std::this_thread::sleep_for(50ms);
    ApprovalGuard guard(reg, core, gone.record.id);
  });
  auto cancelled = block(wait_for_approval(reg, gone.record.id, gone.waiter, gone.deadline));
  drop.join();
  EXPECT_EQ(cancelled.kind, ApprovalOutcome::Kind::cancelled);
}

// A decision may come as an object with the word as its key and null as its value, and reads the
// same as the bare word. Any other value, or another case of the word, is refused.
TEST(ApprovalAnswerDecision, ObjectFormOfTheWord) {
  auto deny = parse_approval_answer(Json{{"decision", Json{{"deny", nullptr}}}});
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->decision, "deny");
  EXPECT_FALSE(parse_approval_answer(Json{{"decision", Json{{"deny", 1}}}}));
  EXPECT_FALSE(parse_approval_answer(Json{{"decision", Json{{"Allow", nullptr}}}}));
}

// A running remote link with a fixed set of paired tablets.
struct FakeRemoteHost : RemoteHost {
  std::vector<ScreenRef> screens;
  // Guards pushed, which is written by the push and read by the polling test.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> pushed;
  RemoteHostStatus status() const override { return {screens}; }
  void push_approval(std::string id) override {
    std::lock_guard l(m);
    pushed.emplace_back(std::string(kApprovalDecisionKind), std::move(id));
  }
};

// Each step adds one condition: a running host, the stored switch, a paired tablet. The call
// returns false until all three hold.
TEST_F(Approvals, NewApprovalsArePushedOnlyToPairedTablets) {
  EXPECT_FALSE(push_approval_to_tablets(*core, "a0"));  // remote access never started
  auto remote = std::make_shared<FakeRemoteHost>();
  core->remote.set(remote);
  EXPECT_FALSE(push_approval_to_tablets(*core, "a1"));  // switched off
  ASSERT_TRUE(kv_put(*core->store, "remote_enabled", true));
  EXPECT_FALSE(push_approval_to_tablets(*core, "a2"));  // on, but nothing paired
  remote->screens.push_back(ScreenRef{"scr1", "iPad", std::nullopt});
  EXPECT_TRUE(push_approval_to_tablets(*core, "a3"));
  // The call can return before the push has reached the host, so this polls for up to about a
  // second, 500 times 2ms, and lets go of the lock between looks.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(remote->m);
      if (!remote->pushed.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Exactly one entry, for a3, also shows that the three refused calls pushed nothing.
  std::lock_guard l(remote->m);
  EXPECT_EQ(remote->pushed, (std::vector<std::pair<std::string, std::string>>{
                                {std::string(kApprovalDecisionKind), "a3"}}));
}

}  // namespace
}  // namespace rz
