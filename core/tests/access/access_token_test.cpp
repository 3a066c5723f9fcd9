// Signed access tokens of outside MCP applications: the key set as the
// maker-site peer serves it, and the verdict on tokens minted here with a
// P-256 key of our own.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "core/access/ended_grants.h"
#include "core/access/grants.h"
#include "core/access/jwks.h"
#include "core/access/token_expiry.h"
#include "core/access/token_verify.h"
#include "core/access/trust_root.h"
#include "core/account/account.h"
#include "core/runtime/kv.h"
#include "core/runtime/timestamps.h"
#include "core/tests/core_fixture.h"
#include "tests/support/block_on.h"
#include "tests/support/eventually.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"
#include "tests/support/signed_token.h"

namespace rz {
namespace {

using testing::block_on;
using testing::test_runtime;

using testing::b64url;
using testing::mint;
using testing::SigningKey;

Jwk parsed(const SigningKey& key) { return *jwk_from_json(key.jwk()); }

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kIssuer = "https://rivazeru.com";

const TokenAddress kPersonal{"/mcp/personal", "http://127.0.0.1:45123", 45123, "personal"};

Json good_claims() {
  return Json{{"iss", "https://rivazeru.com/"},
              {"sub", "u1"},
              {"aud", "http://127.0.0.1:45123/mcp/personal"},
              {"team", "personal"},
              {"scope", "openid rozuzover:read"},
              {"exp", kNow + 600},
              {"iat", kNow - 5},
              {"client_id", "c1"},
              {"grant_id", "g1"}};
}

// An HMAC token keyed with the service's public key, as an attacker who
// read the key set could make it.
std::string mint_hs256(const SigningKey& key, const Json& claims) {
  Json header{{"alg", "HS256"}, {"kid", key.kid}};
  std::string signed_text = b64url(to_text(header)) + "." + b64url(to_text(claims));
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.point.data(), static_cast<int>(key.point.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &n);
  return signed_text + "." + b64url(std::string(reinterpret_cast<char*>(mac), n));
}

std::string with_claim(const SigningKey& key, const char* name, Json value) {
  Json c = good_claims();
  if (value.is_null())
    c.erase(name);
  else
    c[name] = value;
  return mint(key, c);
}

TEST(AccessToken, VerdictTable) {
  SigningKey service("k1"), stranger("k1");  // the stranger reuses the service's kid
  const std::vector<Jwk> keys{parsed(service)};
  std::string good = mint(service, good_claims());
  std::string unsigned_token =
      b64url(R"({"alg":"none","kid":"k1"})") + "." + b64url(to_text(good_claims())) + ".";
  std::string none_with_sig = b64url(R"({"alg":"none","kid":"k1"})") + "." +
                              b64url(to_text(good_claims())) + "." + b64url(std::string(64, 'x'));
  std::string der_sig = good.substr(0, good.rfind('.') + 1) + b64url(std::string(71, '\x30'));

  struct Case {
    const char* what;
    std::string token;
    TokenVerdict::Kind kind;
    std::uint16_t status;
    std::string message;  // a prefix of the refusal's message
  };
  using K = TokenVerdict::Kind;
  const std::string bad(kBadSignature);
  std::vector<Case> cases = {
      {"good", good, K::valid, 0, ""},
      {"signed by another key with the same kid", mint(stranger, good_claims()), K::refused, 401,
       bad},
      {"wrong issuer", with_claim(service, "iss", "https://evil.example"), K::refused, 401,
       "The token wasn't issued by"},
      {"issuer missing", with_claim(service, "iss", nullptr), K::refused, 401,
       "The token wasn't issued by"},
      {"audience of another port",
       with_claim(service, "aud", "http://127.0.0.1:45124/mcp/personal"), K::refused, 401,
       "The token is for another address, not http://127.0.0.1:45123/mcp/personal"},
      {"audience over https", with_claim(service, "aud", "https://127.0.0.1:45123/mcp/personal"),
       K::refused, 401, "The token is for another address"},
      {"audience as an array",
       with_claim(service, "aud", Json::array({"http://127.0.0.1:45123/mcp/personal"})), K::refused,
       401, "The token is for another address"},
      {"expired 61 s ago", with_claim(service, "exp", kNow - 61), K::refused, 401,
       "The token has expired"},
      {"expired 60 s ago is within the skew", with_claim(service, "exp", kNow - 60), K::valid, 0,
       ""},
      {"exp as text", with_claim(service, "exp", std::to_string(kNow + 600)), K::refused, 401,
       "The token has no expiry"},
      {"exp with a fraction", with_claim(service, "exp", static_cast<double>(kNow) + 600.5),
       K::refused, 401, "The token has no expiry"},
      {"exp at the far past", with_claim(service, "exp", std::numeric_limits<std::int64_t>::min()),
       K::refused, 401, "The token has expired"},
      {"not yet valid", with_claim(service, "iat", kNow + 61), K::refused, 401,
       "The token was issued in the future"},
      {"issued 60 s ahead is within the skew", with_claim(service, "iat", kNow + 60), K::valid, 0,
       ""},
      {"bound to a team", with_claim(service, "team", "t1"), K::refused, 401,
       "The token is bound to another space"},
      {"no product scope", with_claim(service, "scope", "rozuzover openid"), K::refused, 403,
       "The token doesn't carry a Rozuzover scope"},
      {"scope after a tab", with_claim(service, "scope", "openid\trozuzover:write"), K::valid, 0,
       ""},
      {"alg none, empty signature", unsigned_token, K::refused, 401, bad},
      {"alg none with a signature", none_with_sig, K::refused, 401,
       "Only rivazeru.com signs tokens, with ES256 (got none)"},
      {"alg es256 in lower case",
       mint(service, good_claims(), Json{{"alg", "es256"}, {"kid", "k1"}}), K::refused, 401,
       "Only rivazeru.com signs tokens, with ES256 (got es256)"},
      {"alg HS256 keyed with the public key", mint_hs256(service, good_claims()), K::refused, 401,
       "Only rivazeru.com signs tokens, with ES256 (got HS256)"},
      {"kid not in the key set", mint(SigningKey("k2"), good_claims()), K::no_matching_key, 0, ""},
      {"DER signature", der_sig, K::refused, 401, bad},
      {"four parts", good + ".x", K::refused, 401, bad},
  };
  for (const Case& c : cases) {
    TokenVerdict v = verify_access_token(c.token, keys, kPersonal, kIssuer, kNow);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    if (c.kind == K::valid) {
      EXPECT_EQ(v.claims.value("grant_id", ""), "g1") << c.what;
    }
    if (c.kind != K::refused) continue;
    EXPECT_EQ(v.refusal.status, c.status) << c.what;
    EXPECT_EQ(v.refusal.error, c.status == 403 ? "insufficient_scope" : "invalid_token") << c.what;
    EXPECT_TRUE(v.refusal.message.starts_with(c.message)) << c.what << ": " << v.refusal.message;
  }
  // No key at all (a key set that never loaded) finds no key either.
  EXPECT_EQ(verify_access_token(good, {}, kPersonal, kIssuer, kNow).kind, K::no_matching_key);
}

TEST(AccessToken, AudienceForms) {
  struct Case {
    const char* aud;
    bool ok;
  };
  const Case cases[] = {
      {"http://localhost:45123/mcp/personal", true},
      {"http://127.0.0.1:0045123/mcp/personal", true},
      {"http://127.0.0.1:+45123/mcp/personal", true},
      {"http://127.0.0.1:45123/mcp/personal/", false},
      {"http://127.0.0.1/mcp/personal", false},
      {"http://user@127.0.0.1:45123/mcp/personal", false},
      {"http://[::1]:45123/mcp/personal", false},
      {"http://127.0.0.1:45123/mcp/personal?x=1", false},
      {"http://127.0.0.1:110659/mcp/personal", false},  // 45123 + 65536
  };
  for (const Case& c : cases) EXPECT_EQ(audience_matches(Json(c.aud), kPersonal), c.ok) << c.aud;
}

TEST(AccessToken, TrustRootOverrides) {
  EXPECT_TRUE(trust_root_address_allowed("https://sso.example.com/"));
  EXPECT_TRUE(trust_root_address_allowed("http://127.0.0.1:9/.well-known/jwks.json"));
  EXPECT_TRUE(trust_root_address_allowed("http://localhost:9"));
  EXPECT_TRUE(trust_root_address_allowed("http://[::1]:9/x"));
  EXPECT_FALSE(trust_root_address_allowed("http://sso.example.com/"));
  EXPECT_FALSE(trust_root_address_allowed("http://127.0.0.1.example.com/"));
  EXPECT_FALSE(trust_root_address_allowed("http://127.0.0.1@evil.example/"));
  EXPECT_FALSE(trust_root_address_allowed("file:///etc/passwd"));

  ::unsetenv("ROZUZOVER_ALLOW_ENV");
  ::setenv("ROZUZOVER_OAUTH_ISSUER", "http://127.0.0.1:9//", 1);
  EXPECT_EQ(trusted_oauth_issuer(), "https://rivazeru.com");  // not allowed without the switch
  ::setenv("ROZUZOVER_ALLOW_ENV", "", 1);
  EXPECT_EQ(trusted_oauth_issuer(), "http://127.0.0.1:9");
  ::setenv("ROZUZOVER_OAUTH_ISSUER", "http://sso.example.com", 1);
  EXPECT_EQ(trusted_oauth_issuer(), "https://rivazeru.com");
  ::setenv("ROZUZOVER_SITE", "https://staging.example.com///", 1);
  EXPECT_EQ(jwks_address(), "https://staging.example.com/.well-known/jwks.json");
  ::unsetenv("ROZUZOVER_SITE");
  ::unsetenv("ROZUZOVER_OAUTH_ISSUER");
  ::unsetenv("ROZUZOVER_ALLOW_ENV");
}

TEST(AccessToken, KeyReading) {
  SigningKey k("k1");
  Json bare = k.jwk();
  bare.erase("alg");
  bare.erase("use");
  auto key = jwk_from_json(bare);
  ASSERT_TRUE(key && key->usable() && key->public_key() == k.point);
  EXPECT_EQ(to_text(jwk_to_json(*key)).find("\"alg\":null,\"use\":null}") != std::string::npos,
            true);
  EXPECT_EQ(jwk_from_json(jwk_to_json(*key)), key);

  Json doc{
      {"keys", Json::array({Json{{"kty", "EC"}, {"crv", "P-256"}},  // no kid
                            Json{{"kid", "r"}, {"kty", "RSA"}},
                            Json{{"kid", "p"}, {"kty", "EC"}, {"crv", "P-384"}},
                            Json{{"kid", "a"}, {"kty", "EC"}, {"crv", "P-256"}, {"alg", "ES384"}},
                            Json{{"kid", "e"}, {"kty", "EC"}, {"crv", "P-256"}, {"use", "enc"}},
                            Json{{"kid", "n"}, {"kty", "EC"}, {"crv", 256}}, bare})}};
  auto keys = usable_keys_of(doc);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].kid, "k1");
}

using testing::maker_site;
using testing::maker_site_call;

int jwks_requests() { return testing::maker_site_count("/.well-known/jwks.json"); }

class KeySetFetch : public testing::CoreFixture {
 protected:
  void SetUp() override {
    if (maker_site().port == 0)
      RZ_MISSING_PEER("the maker-site peer (tests/peers/maker_site/peer.py) did not start");
    CoreFixture::SetUp();
    ::setenv("ROZUZOVER_ALLOW_ENV", "1", 1);
    ::setenv("ROZUZOVER_OAUTH_JWKS", (maker_site().base() + "/.well-known/jwks.json").c_str(), 1);
    maker_site_call("/_peer/fail", Json{{"status", 0}});
    maker_site_call("/_peer/jwks", Json{{"keys", Json::array({service.jwk()})}});
    state.now = [this] { return clock; };
  }
  void TearDown() override {
    ::unsetenv("ROZUZOVER_OAUTH_JWKS");
    ::unsetenv("ROZUZOVER_ALLOW_ENV");
    CoreFixture::TearDown();
  }
  std::vector<Jwk> fetch(bool force = false) { return block(fetch_jwks(core, state, force)); }
  void fail_site(Json status) {
    maker_site_call("/_peer/fail", Json{{"path", "/.well-known/jwks.json"}, {"status", status}});
  }

  SigningKey service{"k1"};
  JwksState state;
  JwksState::Clock::time_point clock = JwksState::Clock::now();
};

TEST_F(KeySetFetch, DownloadsKeepsAndRespectsTheLimits) {
  int before = jwks_requests();
  auto keys = fetch();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], parsed(service));
  EXPECT_EQ(jwks_requests(), before + 1);
  // The stored copy is the compact seven-member form.
  auto stored = kv_detail::read_text(*core->store, kJwksStoreKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, to_text(Json::array({jwk_to_json(parsed(service))})));

  clock += std::chrono::seconds(30);
  EXPECT_EQ(fetch(true).size(), 1u);  // forced, but within a minute of the last attempt
  clock += std::chrono::seconds(270);
  EXPECT_EQ(fetch().size(), 1u);  // exactly 300 s old: still fresh
  EXPECT_EQ(jwks_requests(), before + 1);

  // A rotated key set is picked up once the list is stale.
  SigningKey rotated("k2");
  maker_site_call("/_peer/jwks", Json{{"keys", Json::array({rotated.jwk()})}});
  clock += std::chrono::seconds(1);
  keys = fetch();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].kid, "k2");
  EXPECT_EQ(jwks_requests(), before + 2);
}

TEST_F(KeySetFetch, AKeySetThatFailsToLoadFallsBack) {
  std::string token = mint(service, good_claims());
  for (Json failure : {Json(500), Json("not-json")}) {
    SCOPED_TRACE(to_text(failure));
    JwksState fresh;
    fresh.now = [this] { return clock; };
    // Nothing held yet: an empty list, and every token finds no key.
    fail_site(failure);
    ASSERT_TRUE(kv_delete(*core->store, kJwksStoreKey));
    auto keys = block(fetch_jwks(core, fresh, false));
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(verify_access_token(token, keys, kPersonal, kIssuer, kNow).kind,
              TokenVerdict::Kind::no_matching_key);
    // The next attempt waits a minute, then the site is asked again.
    maker_site_call("/_peer/fail", Json{{"status", 0}});
    clock += std::chrono::seconds(60);
    EXPECT_TRUE(block(fetch_jwks(core, fresh, true)).empty());
    clock += std::chrono::seconds(1);
    EXPECT_EQ(block(fetch_jwks(core, fresh, true)).size(), 1u);
    clock += std::chrono::seconds(120);
  }
  // A later start with the site down uses the stored copy.
  fail_site(503);
  auto keys = fetch();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(verify_access_token(mint(service, good_claims()), keys, kPersonal, kIssuer, kNow).kind,
            TokenVerdict::Kind::valid);
  // A stored copy with one damaged element gives nothing at all.
  Json damaged = Json::array({jwk_to_json(parsed(service)), Json{{"kty", "EC"}}});
  ASSERT_TRUE(kv_put_json(*core->store, kJwksStoreKey, damaged));
  JwksState other;
  EXPECT_TRUE(block(fetch_jwks(core, other, false)).empty());
}

TEST_F(KeySetFetch, ARotatedKeyIsFetchedOnceThenAnUnknownOneIsRefused) {
  ASSERT_EQ(fetch().size(), 1u);  // k1 held and fresh
  SigningKey rotated("k2");
  maker_site_call("/_peer/jwks", Json{{"keys", Json::array({service.jwk(), rotated.jwk()})}});
  Json claims = good_claims();
  claims["exp"] = unix_now() + 600;
  claims["iat"] = unix_now();
  clock += std::chrono::seconds(61);
  auto v = block(verify_token_with_keys(core, state, mint(rotated, claims), kPersonal));
  EXPECT_EQ(v.kind, TokenVerdict::Kind::valid) << v.refusal.message;

  int before = jwks_requests();
  v = block(verify_token_with_keys(core, state, mint(SigningKey("k3"), claims), kPersonal));
  EXPECT_EQ(v.kind, TokenVerdict::Kind::refused);
  EXPECT_EQ(v.refusal.error, "invalid_token");
  EXPECT_TRUE(v.refusal.message.starts_with("The token's signing key isn't one of"));
  EXPECT_EQ(jwks_requests(), before);  // within a minute: no second download
}

class EndedGrantsPoll : public testing::CoreFixture {
 protected:
  void SetUp() override {
    if (maker_site().port == 0)
      RZ_MISSING_PEER("the maker-site peer (tests/peers/maker_site/peer.py) did not start");
    CoreFixture::SetUp();
    ::setenv("ROZUZOVER_ALLOW_ENV", "1", 1);
    ::setenv("ROZUZOVER_SITE", maker_site().base().c_str(), 1);
    maker_site_call("/_peer/fail", Json{{"status", 0}});
    state.now = [this] { return clock; };
  }
  void TearDown() override {
    ::unsetenv("ROZUZOVER_SITE");
    ::unsetenv("ROZUZOVER_ALLOW_ENV");
    CoreFixture::TearDown();
  }
  bool poll(std::string token = "site-token") {
    return block(poll_ended_grants_once(core, state, std::move(token)));
  }
  std::optional<std::string> stored() {
    return kv_detail::read_text(*core->store, kEndedGrantsKey);
  }
  EndedPollState state;
  JwksState::Clock::time_point clock = JwksState::Clock::now();
};

TEST_F(EndedGrantsPoll, KeepsOnlyEndedIdsAndAsksEvery240Seconds) {
  EXPECT_FALSE(poll(""));  // signed out: no request at all
  maker_site_call(
      "/_peer/grants",
      Json::array({Json{{"id", "b"}, {"active", false}}, Json{{"id", "c"}, {"active", true}},
                   Json{{"id", "d"}}, Json{{"id", "a"}, {"active", false}},
                   Json{{"id", "b"}, {"active", false}}, Json{{"active", false}}}));
  ASSERT_TRUE(poll());
  EXPECT_EQ(stored(), R"(["a","b"])");
  EXPECT_TRUE(site_grant_ended(*core, "a"));

  clock += std::chrono::seconds(239);
  EXPECT_FALSE(poll());
  clock += std::chrono::seconds(1);
  maker_site_call("/_peer/fail", Json{{"path", "/api/oauth/grants"}, {"status", 500}});
  EXPECT_TRUE(poll());  // asked, failed: the set stays
  EXPECT_EQ(stored(), R"(["a","b"])");
  EXPECT_FALSE(poll());  // and the failure counts as an ask
  maker_site_call("/_peer/fail", Json{{"status", 0}});
  clock += std::chrono::seconds(240);
  EXPECT_TRUE(poll("wrong-token"));  // refused by the site: nothing changes
  EXPECT_EQ(stored(), R"(["a","b"])");
}

// The poller asks at once, then once a period, and lets the core go: it
// ends with it instead of keeping it alive.
TEST_F(EndedGrantsPoll, ThePollerAsksAtOnceAndEndsWithTheCore) {
  store_account_record(*core, AccountRec{"site-token", "Ann", "ann@example.com", "", "u1"});
  maker_site_call("/_peer/grants", Json::array({Json{{"id", "z"}, {"active", false}}}));
  auto poller = spawn(runtime.executor(), poll_ended_grants(core, std::chrono::milliseconds(20)));
  rz::testing::eventually([&] { return stored().has_value(); }, std::chrono::seconds(10),
                          std::chrono::milliseconds(10));
  EXPECT_EQ(stored(), R"(["z"])");
  std::weak_ptr<Core> weak = core;
  core.reset();
  EXPECT_TRUE(rz::testing::eventually([&] { return poller.finished(); }, std::chrono::seconds(5),
                                      std::chrono::milliseconds(10)));
  EXPECT_TRUE(weak.expired());
}

TEST(AccessToken, Base64url) {
  EXPECT_EQ(decode_b64url("AQI=="), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(decode_b64url("AQ+"));  // standard alphabet
  EXPECT_FALSE(decode_b64url("A"));    // dangling character
  EXPECT_FALSE(decode_b64url("AR"));   // leftover bits
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

TEST(PersonalTokenExpiry, ComparedAsTimes) {
  using namespace std::chrono;
  auto now = *parse_rfc3339("2030-01-01T00:00:00.500Z");
  struct Case {
    const char* expires;
    bool expired;
  };
  const Case cases[] = {
      {"2030-01-01T00:00:01Z", false},
      {"2030-01-01T00:00:00Z", true},        // shorter text, earlier instant
      {"2030-01-01T09:00:00+09:00", true},   // sorts after now as text, is before it
      {"2029-12-31T23:00:01-01:00", false},  // sorts as 2029, is after now
      {"2030-01-01T00:00:00.6Z", false},
      {"2030-01-01T00:00:00.499999Z", true},
      {"2030-01-01 00:00:01Z", true},  // not RFC 3339: unreadable counts as expired
      {"never", true},
      {"2030-02-30T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_expired(Json{{"expiresAt", c.expires}}, now), c.expired) << c.expires;
  }
  EXPECT_FALSE(token_expired(Json::object(), now));
  EXPECT_FALSE(token_expired(Json{{"expiresAt", nullptr}}, now));
  // The form the tokens are written in reads back to the same millisecond.
  auto t = floor<milliseconds>(system_clock::now());
  EXPECT_EQ(parse_rfc3339(timestamp_text(t)), t);
}

}  // namespace
}  // namespace rz
