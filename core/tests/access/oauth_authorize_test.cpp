// Signed access tokens through the public host's authorization: what the
// token must say about the account, the application and its site grant,
// and what a stored grant decides. The key set is held in memory here, so
// no site is asked (the end-to-end suite drives the consent itself).
#include "core/mcp/oauth_authorize.h"

#include <gtest/gtest.h>

#include "core/access/grant_rows.h"
#include "core/access/grants.h"
#include "core/access/jwks.h"
#include "core/access/token_verify.h"
#include "core/account/account.h"
#include "core/mcp/core_host.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/tests/core_fixture.h"
#include "tests/support/signed_token.h"

namespace rz {
namespace {

using testing::mint;
using testing::SigningKey;

// Each test gets a core signed in as account u1, two stored grants and one trusted signing key.
// The host is not built here: a test must set host_ before it calls authorize.
class OAuthAuthorize : public testing::CoreFixture {
 protected:
  // The variable is cleared before the base SetUp, so the core starts without it whatever the
  // shell running the tests had set.
  void SetUp() override {
    ::unsetenv("ROZUZOVER_ALLOW_ENV");
    CoreFixture::SetUp();
    ASSERT_TRUE(call("app.locale", Json{{"lang", "en"}}));
    store_account_record(*core, AccountRec{"site-token", "Ann", "ann@example.com", "", "u1"});
    // The public half of the signing key goes in with the key store's own current time, so the
    // keys count as just fetched.
    core->jwks->keep(
        std::make_pair(std::vector<Jwk>{*jwk_from_json(service.jwk())}, core->jwks->now()));
    // The two grants differ in client id, name and the allowed flag. Both belong to workspace
    // personal:u1, the account stored above.
    for (auto [client, name, allowed] :
         {std::tuple{"app-ok", "OK App", true}, std::tuple{"app-denied", "Denied App", false}}) {
      Json g = new_grant_record(client, name, "personal:u1", allowed, nullptr);
      ASSERT_TRUE(save_mcp_grant(*core->store, g));
      if (allowed) ok_grant = g["id"];
    }
    // Only sg-ended is listed as ended. The default claims carry sg-1, so a token is refused for
    // this reason only when a case asks for it.
    ASSERT_TRUE(kv_put_json(*core->store, kEndedGrantsKey, Json::array({"sg-ended"})));
  }

  // These are the claims of a token that passes when the client is app-ok. It expires 600 seconds
  // after it is made, so it stays valid for the length of a test.
  Json claims(const std::string& client) const {
    const std::int64_t now = unix_now();
    return Json{{"iss", "https://rivazeru.com"},
                {"sub", "u1"},
                {"aud", "http://127.0.0.1:45123/mcp/personal"},
                {"team", "personal"},
                {"scope", "rozuzover:read"},
                {"exp", now + 600},
                {"client_id", client},
                {"grant_id", "sg-1"}};
  }

  std::expected<McpPrincipal, AuthRefusal> authorize(const std::string& token) {
    return block(
        host_->authorize(token, RequestAddress{"/mcp/personal", "http://127.0.0.1:45123", 45123}));
  }

  SigningKey service{"k1"};
  std::shared_ptr<McpHost> host_ = nullptr;
  std::string ok_grant;
};

TEST_F(OAuthAuthorize, WhatTheTokenAndTheGrantMustSay) {
  host_ = make_core_mcp_host(core, false);
  // One claim is replaced and the token is then signed with the trusted key, so a refusal can come
  // only from that claim.
  auto with = [this](const char* key, Json value) {
    Json c = claims("app-ok");
    c[key] = std::move(value);
    return mint(service, c);
  };
  struct Case {
    const char* what;
    std::string token;
    std::uint16_t status;
    std::optional<std::string> error;
    bool advertise;
    std::string message;
  };
  // The 401 rows carry invalid_token and advertise the metadata; the 403 rows carry no error word
  // and don't. The first row makes a new key under the id k1: the id is found, but the signature
  // was made with other key material.
  const Case cases[] = {
      {"signed by a key of the same id", mint(SigningKey("k1"), claims("app-ok")), 401,
       "invalid_token", true, "The token's signature doesn't verify"},
      {"another account", with("sub", "u2"), 403, std::nullopt, false,
       "This token is for another Rivazeru account than the one signed in to Rozuzover"},
      {"an ended site grant", with("grant_id", "sg-ended"), 401, "invalid_token", true,
       "This connection was disconnected on rivazeru.com: connect the app again"},
      {"no application", with("client_id", ""), 401, "invalid_token", true,
       "The token names no app"},
      {"a denied application", mint(service, claims("app-denied")), 403, std::nullopt, false,
       "Denied App was denied Personal on this computer: allow it in Rozuzover → Settings → MCP"},
  };
  for (const Case& c : cases) {
    auto r = authorize(c.token);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().status, c.status) << c.what;
    EXPECT_EQ(r.error().error, c.error) << c.what;
    EXPECT_EQ(r.error().advertise_metadata, c.advertise) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }

  // An allowed grant: its use is stamped, and the caller of each tool call
  // is read-only while the token's scope lacks the write word.
  auto accepted = authorize(mint(service, claims("app-ok")));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  // The principal is named after the stored grant, not after the client id in the token.
  EXPECT_EQ(accepted->id, "grant:" + ok_grant);
  EXPECT_EQ(accepted->name, "OK App");
  EXPECT_EQ(accepted->scope, "rozuzover:read");
  // The grant is loaded again from the store, which shows that authorize saved the stamp and the
  // token's sg-1.
  auto grant = load_mcp_grant(*core, ok_grant);
  EXPECT_TRUE((*grant)["lastUsedAt"].is_string());
  EXPECT_EQ((*grant)["grantIds"], Json::array({"sg-1"}));
  auto caller = authorize_mcp_session(core, *accepted);
  ASSERT_TRUE(caller.has_value());
  EXPECT_TRUE(caller->read_only);
  // The token says only "personal"; the caller gets the full workspace id that the grant was saved
  // for.
  EXPECT_EQ(caller->workspace, "personal:u1");
  // Only the scope of the accepted principal changes, with no new token, so read_only must follow
  // from the scope words.
  accepted->scope = "rozuzover:read rozuzover:write";
  EXPECT_FALSE(authorize_mcp_session(core, *accepted)->read_only);

  // Signed out: no token of the service is taken.
  store_account_record(*core, std::nullopt);
  // The claims are those accepted above, so the missing account record alone turns the answer into
  // a 403.
  auto signed_out = authorize(mint(service, claims("app-ok")));
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().status, 403);
  EXPECT_EQ(signed_out.error().message,
            "Rozuzover isn't signed in to a Rivazeru account on this computer");
}

TEST(OAuthAppNames, FromTheSiteListing) {
  Json entry{{"id", "sg-1"}, {"app", {{"name", "Claude Code"}}}, {"install", "laptop"}};
  // The listing is taken either as an object with a grants list or, as below, as a bare array. The
  // install name follows in brackets.
  EXPECT_EQ(app_name_from_site_grants(Json{{"grants", {entry}}}, "sg-1"), "Claude Code (laptop)");
  // An install of spaces counts as none, so the brackets go too.
  entry["install"] = "  ";
  EXPECT_EQ(app_name_from_site_grants(Json::array({entry}), "sg-1"), "Claude Code");
  // A name of white space counts as no name: the result is empty, not a blank string.
  entry["app"]["name"] = " \t";
  EXPECT_EQ(app_name_from_site_grants(Json::array({entry}), "sg-1"), std::nullopt);
  EXPECT_EQ(app_name_from_site_grants(Json::array({entry}), "sg-2"), std::nullopt);
  // When grants is a string instead of a list, the answer is no name, not an exception.
  EXPECT_EQ(app_name_from_site_grants(Json{{"grants", "x"}}, "sg-1"), std::nullopt);
}

}  // namespace
}  // namespace rz
