/*
 * Tests signed decision tokens at two levels: the pure check of one token against expected values,
 * and a host that takes decisions and remembers which it has seen. The helpers build a decision
 * that passes, then sign it, so a test changes one field and signs again to reach one particular
 * refusal. The first test runs on a fixed time to hit boundaries to the millisecond. The second
 * uses the real clock and a stored state, which it rewrites between two openings of the host to
 * fill the list of seen decisions.
 */
#include "remote/decision.h"

#include <gtest/gtest.h>

#include "remote/crypto.h"
#include "remote/tests/host_fixture.h"

namespace rz::testing {
namespace {

using remote::DecisionError;

// The time in milliseconds that expectations() hands to the checker; the issue and expiry times in
// the token cases are offsets from it.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Agrees with expectations() in every compared field. It was issued 1000 ms ago and expires in
// 60000 ms, a lifetime of 61000 ms, well under the 600000 ms limit.
remote::Decision base_decision() {
  remote::Decision d;
  d.product = "rozuzover";
  d.host = "h1";
  d.screen = "s1";
  d.kind = "remote.revoke";
  d.id = "s2";
  d.decision = "allow";
  d.issued_at = kNow - 1000;
  d.expires_at = kNow + 60000;
  d.nonce = "n-42";
  return d;
}

// The signature covers the hash of the prefix plus the encoded payload, not the raw JSON. Taking
// the payload as text lets a test put a correct signature on JSON that the normal writer would not
// produce.
std::string sign_payload(const seal::SecretBytes& secret, const std::string& payload_json) {
  const std::string signed_part = std::string(remote::kDecisionPrefix) +
                                  remote::encode_base64url(remote::as_bytes(payload_json));
  const auto sig =
      remote::ecdsa_p256_sign(secret, remote::sha256_concat({remote::as_bytes(signed_part)}));
  return signed_part + "." + remote::encode_base64url(sig);
}

// Keep these values in step with base_decision(); if one differs, the good case fails and other
// cases may stop at the wrong refusal.
remote::DecisionExpectations expectations() {
  remote::DecisionExpectations w;
  w.product = "rozuzover";
  w.host = "h1";
  w.screen = "s1";
  w.kind = "remote.revoke";
  w.id = "s2";
  w.now = kNow;
  return w;
}

// Each refusal once, and the lifetime, skew and expiry boundaries.
TEST(RemoteDecisions, TokenChecks) {
  const auto key = remote::new_p256_key();
  const auto other = remote::new_p256_key();
  // Signs after the change, so the signature is right and the refusal comes from the changed
  // field.
  auto with = [&](auto change) {
    auto d = base_decision();
    change(d);
    return sign_payload(key.secret, to_text(remote::decision_json(d)));
  };
  // For payloads that must reach the parser exactly as spelled, such as 1.0 for an integer or a
  // member given twice.
  auto raw = [&](const std::string& json) { return sign_payload(key.secret, json); };
  const std::string good = with([](auto&) {});
  const std::string prefix(remote::kDecisionPrefix);
  struct Case {
    const char* name;
    std::string token;
    std::optional<DecisionError> want;
  };
  // The order of the checks shows here too. The raw payloads also have the wrong kind and are long
  // expired, yet they count as malformed, so the shape is judged before the content. With ttl zero
  // the token has already expired, but the lifetime is what gets reported. An empty signature is a
  // bad signature, not a malformed token. The issuedAt case uses 2^53 + 1, the first whole number
  // a double cannot hold.
  const Case cases[] = {
      {"good", good, std::nullopt},
      {"empty", "", DecisionError::malformed},
      {"wrong prefix", "x" + good.substr(1), DecisionError::malformed},
      {"too long", good + std::string(16385 - good.size(), 'A'), DecisionError::malformed},
      {"empty payload", prefix + "." + good.substr(good.rfind('.') + 1), DecisionError::malformed},
      {"three parts", good + ".AA", DecisionError::malformed},
      {"padding", good.substr(0, good.rfind('.')) + "=." + good.substr(good.rfind('.') + 1),
       DecisionError::malformed},
      {"v 2", with([](auto& d) { d.v = 2; }), DecisionError::malformed},
      {"v 1.0",
       raw(R"({"v":1.0,"product":"rozuzover","host":"h1","screen":"s1","kind":"k","id":"i","decision":"allow","issuedAt":1,"expiresAt":2,"nonce":"n","extra":null})"),
       DecisionError::malformed},
      {"extra twice",
       raw(R"({"v":1,"product":"rozuzover","host":"h1","screen":"s1","kind":"k","id":"i","decision":"allow","issuedAt":1,"expiresAt":2,"nonce":"n","extra":null,"extra":{}})"),
       DecisionError::malformed},
      {"extra a string", with([](auto& d) { d.extra = "x"; }), DecisionError::malformed},
      {"issuedAt past 2^53", with([](auto& d) { d.issued_at = 9007199254740993; }),
       DecisionError::malformed},
      {"empty signature", good.substr(0, good.rfind('.') + 1), DecisionError::bad_signature},
      {"another key", sign_payload(other.secret, to_text(remote::decision_json(base_decision()))),
       DecisionError::bad_signature},
      {"product", with([](auto& d) { d.product = "other"; }), DecisionError::wrong_product},
      {"host", with([](auto& d) { d.host = ""; }), DecisionError::wrong_host},
      {"screen", with([](auto& d) { d.screen = "s2"; }), DecisionError::wrong_screen},
      {"kind", with([](auto& d) { d.kind = "remote.other"; }), DecisionError::wrong_kind},
      {"id", with([](auto& d) { d.id = "s3"; }), DecisionError::wrong_id},
      {"ttl zero", with([](auto& d) { d.expires_at = d.issued_at; }), DecisionError::ttl_too_long},
      {"ttl 600000", with([](auto& d) { d.expires_at = d.issued_at + 600000; }), std::nullopt},
      {"ttl 600001", with([](auto& d) { d.expires_at = d.issued_at + 600001; }),
       DecisionError::ttl_too_long},
      {"issued 60000 ahead", with([](auto& d) {
         // A token may be issued up to 60000 ms ahead of the checker's clock, and that limit
         // itself still passes.
         d.issued_at = kNow + 60000;
         d.expires_at = kNow + 70000;
       }),
       std::nullopt},
      {"issued 60001 ahead", with([](auto& d) {
         // One millisecond past the allowed skew. The lifetime is just 9999 ms, so no other time
         // check can refuse it.
         d.issued_at = kNow + 60001;
         d.expires_at = kNow + 70000;
       }),
       DecisionError::not_yet_valid},
      {"expires now", with([](auto& d) {
         // The expiry time is itself already too late: a token is valid while now is less than
         // expiresAt.
         d.issued_at = kNow - 10;
         d.expires_at = kNow;
       }),
       DecisionError::expired},
      {"expires 1 ms later", with([](auto& d) {
         d.issued_at = kNow - 10;
         d.expires_at = kNow + 1;
       }),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure message in this round of the loop.
    SCOPED_TRACE(c.name);
    auto got = remote::verify_decision_token(c.token, key.public_key, expectations());
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(remote::decision_error_code(got.error()), remote::decision_error_code(*c.want));
    } else {
      EXPECT_TRUE(got) << (got ? "" : std::string(remote::decision_error_code(got.error())));
    }
  }
}

// Taking a decision: once only, and a screen whose share of the list is
// full of live decisions is refused more instead of one being forgotten.
TEST(RemoteDecisions, TakenOnceAndNeverForgottenEarly) {
  HostSetup setup;
  setup.relay = "http://127.0.0.1:9/";  // never connects; the host id is ""
  const auto key = remote::new_p256_key();
  remote::HostState state;
  state.version = 1;
  auto hk = remote::new_p256_key();
  state.key = remote::host_key_json(hk);
  // All screens here share one key, so the signature fits whichever of them is named, and they
  // differ by id and by whether a signing key is present.
  remote::Screen s1{"s1",
                    "one",
                    "ipad",
                    remote::encode_base64url(key.public_key),
                    remote::encode_base64url(key.public_key),
                    1,
                    {},
                    {}};
  remote::Screen s2 = s1;
  s2.id = "s2";
  remote::Screen bare = s1;
  bare.id = "bare";
  bare.signing_key.reset();
  state.screens = {s1, s2, bare};
  // The state has to be in the store before open(), since the host is to start with these screens.
  setup.store->state = state;
  auto host = setup.open();
  ASSERT_TRUE(host);
  auto token = [&](const std::string& screen, const std::string& nonce) {
    auto d = base_decision();
    d.host = "";
    d.screen = screen;
    d.nonce = nonce;
    // take_decision is given no time, so these tokens need the real clock; ones built around kNow
    // would not fit it.
    d.issued_at = remote::now_millis() - 1000;
    d.expires_at = remote::now_millis() + 60000;
    return sign_payload(key.secret, to_text(remote::decision_json(d)));
  };
  auto take = [&](const std::string& screen, const std::string& t) {
    auto got = (*host)->take_decision(screen, t, "remote.revoke", "s2");
    return got ? std::string("ok") : std::string(remote::decision_error_code(got.error()));
  };
  EXPECT_EQ(take("s1", token("s1", "a")), "ok");
  // The token is signed anew and its times may differ from the first, so a replay is recognised by
  // screen and nonce, not by equal token text.
  EXPECT_EQ(take("s1", token("s1", "a")), "replayed");
  EXPECT_EQ(take("s1", token("s1", "b")), "ok");
  EXPECT_EQ(take("s2", token("s2", "a")), "ok");  // the same nonce of another screen
  // The token is empty in both calls, yet the answer is about the screen: the screen and its
  // signing key are looked up before the token is read.
  EXPECT_EQ(take("bare", ""), "no_signing_key");
  EXPECT_EQ(take("nobody", ""), "unknown_screen");
  // Three decisions were accepted and each left one entry; the replay and the two refused screens
  // added none.
  EXPECT_EQ(setup.store->saved()->seen.size(), 3u);

  // Fill s1's share of the list with live entries (and one expired): the
  // expired one goes, then s1 is refused and keeps every live entry, while
  // the other screens still decide. Entries of a paired screen whose id
  // begins with s1's and a colon are not s1's.
  {
    // Copy the saved state first, then drop the host, so that no running host works on the store
    // while it is rewritten.
    auto saved = *setup.store->saved();
    (*host).reset();
    remote::Screen s1x = saved.screens.front();
    s1x.id = "s1:x";
    saved.screens.push_back(s1x);
    saved.seen.clear();
    // A key is the screen id, a colon and the nonce. The expiry of 1 is long past, so this entry
    // may be dropped.
    saved.seen.push_back(remote::Seen{"s1:old", 1});
    // Adds one entry fewer than the limit: with a limit of 4, i would run from 0 to 2 and leave
    // one place free.
    for (std::size_t i = 0; i + 1 < remote::kMaxLiveDecisionsPerScreen; ++i) {
      saved.seen.push_back(
          remote::Seen{"s1:live" + std::to_string(i), remote::now_millis() + 600000});
    }
    // These keys also begin with "s1:", so counting by that prefix alone would charge them to s1
    // and fill its share too early.
    for (std::size_t i = 0; i < 5; ++i) {
      saved.seen.push_back(
          remote::Seen{"s1:x:live" + std::to_string(i), remote::now_millis() + 600000});
    }
    setup.store->state = saved;
  }
  auto again = setup.open();
  ASSERT_TRUE(again);
  auto take_again = [&](const std::string& screen, const std::string& nonce) {
    auto got = (*again)->take_decision(screen, token(screen, nonce), "remote.revoke", "s2");
    return got ? std::string("ok") : std::string(remote::decision_error_code(got.error()));
  };
  EXPECT_EQ(take_again("s1", "last"), "ok");  // the last place of s1's share
  EXPECT_EQ(take_again("s1", "c"), "replay_list_full");
  // s1's share is full by now, but a known nonce still answers replayed, so the replay check comes
  // before the check for room.
  EXPECT_EQ(take_again("s1", "live0"), "replayed");  // the oldest live one is kept
  EXPECT_EQ(take_again("s2", "c"), "ok");
  EXPECT_EQ(take_again("s1:x", "c"), "ok");
  const auto seen = setup.store->saved()->seen;
  // s1's full share, the five prepared entries of s1:x, and one new entry each for s2 and s1:x.
  EXPECT_EQ(seen.size(), remote::kMaxLiveDecisionsPerScreen + 5 + 2);
  // The expired entry stood first; with it gone, the oldest live one leads, so the order was kept.
  EXPECT_EQ(seen.front().key, "s1:live0");
}

}  // namespace
}  // namespace rz::testing
