// The cloud and site error tables, the encoders and readers the cloud
// client shares, as tables of cases.
#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/account/account.h"
#include "core/account/cloud.h"
#include "core/account/signin_listener.h"

namespace rz {
namespace {

// Keeps the UI language at a chosen value for one scope, because the expected messages below are
// compared word for word. Guards nest: a second one declared later in the same test is destroyed
// first and puts the first one's language back, then the first restores what was set before the
// test.
struct LangGuard {
  // Read by the member initializer, which runs before the constructor body changes the language;
  // reading it in the body after the change would lose the earlier value.
  Lang before = ui_lang();
  explicit LangGuard(Lang l) { set_ui_lang(l); }
  ~LangGuard() { set_ui_lang(before); }
};

// Every row is checked for code, message and data. The 400 rows show the order of preference for
// the message: the body's "message", else its "error", else nothing. For the codes with a text of
// their own, such as "not_a_member", the body's "message" is ignored.
TEST(CloudErrorTable, MapsEveryRow) {
  LangGuard en(Lang::en);
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* message;
    // Whether the error must carry the body as data. In this table that holds for the 409 rows and
    // for the 403 with "not_a_member".
    bool data;
  };
  // An unlisted 409 code falls back to "conflict": "stale" gives the message "Newer" from the
  // body, while the number 7 is no code at all and gives the default text. Statuses without a rule
  // become "network" with the code appended, so 500 with "boom" reads "Cloud error 500 boom" and
  // 502 with null ends in a bare space.
  const Case cases[] = {
      {400, "{}", "bad_request", "", false},
      {400, R"({"error":"bad_name"})", "bad_request", "bad_name", false},
      {400, R"({"error":"x","message":"Said so"})", "bad_request", "Said so", false},
      {401, R"({"message":"ignored"})", "signed_out",
       "Please sign in to your Rivazeru account again", false},
      {403, R"({"error":"not_a_member","message":"m"})", "not_a_member",
       "You're not in this team on rivazeru.com", true},
      {403, R"({"error":"nope"})", "forbidden", "Not allowed", false},
      {403, R"({"message":"Go away"})", "forbidden", "Go away", false},
      {404, "null", "not_found", "Not found in the cloud", false},
      {409, R"({"error":"in_use","message":"m"})", "in_use",
       "Connections still go through this tunnel", true},
      {409, R"({"error":"env_in_use"})", "env_in_use",
       "Other members still have their own connections or tunnels in this environment", true},
      {409, R"({"error":"team_taken"})", "team_taken",
       "This team on rivazeru.com already has a Rozuzover workspace", true},
      {409, R"({"error":"not_linked"})", "not_linked",
       "This workspace isn't in a team on rivazeru.com", true},
      {409, R"({"error":"already_linked"})", "already_linked",
       "This workspace already belongs to another team on rivazeru.com", true},
      {409, R"({"error":"stale","message":"Newer"})", "conflict", "Newer", true},
      {409, R"({"error":7})", "conflict", "Someone else changed this in the meantime — reloaded",
       true},
      {410, "{}", "expired", "The invitation has expired", false},
      {429, "{}", "rate_limited", "Too many attempts — try again later", false},
      {503, R"({"error":"maintenance","message":"Back soon"})", "unavailable", "Back soon", false},
      {503, "{}", "unavailable", "The cloud service is unavailable right now", false},
      {500, R"({"error":"boom","message":"m"})", "network", "Cloud error 500 boom", false},
      {502, "null", "network", "Cloud error 502 ", false},
      {405, "[1]", "network", "Cloud error 405 ", false},
  };
  for (const auto& c : cases) {
    // Each body has to be valid JSON, but not an object: "null" and "[1]" check that the mapping
    // copes with a body that has no fields to look up.
    Json body = Json::parse(c.body);
    RpcError e = map_cloud_error(c.status, body);
    EXPECT_EQ(e.code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(e.message, c.message) << c.status << " " << c.body;
    EXPECT_EQ(e.data.has_value(), c.data) << c.status << " " << c.body;
    // The body is passed on whole, not just its code: the "in_use" row keeps "message":"m" in the
    // data although the message shown is the table's own text.
    if (c.data) {
      EXPECT_EQ(*e.data, body);
    }
  }
  // Only the language differs from the English rows; the empty object has no code, so the text
  // again ends in a space after the status.
  LangGuard zh(Lang::zh);
  EXPECT_EQ(map_cloud_error(500, Json::object()).message, "云端错误 500 ");
}

// The first value of the failure decides the code: true gives "timeout", false gives "network"
// with the failure's own text placed after a translated prefix.
TEST(CloudErrorTable, TransportFailures) {
  LangGuard en(Lang::en);
  EXPECT_EQ(cloud_transport_error({true, "took too long"}).code, "timeout");
  RpcError refused = cloud_transport_error({false, "Connection refused"});
  EXPECT_EQ(refused.code, "network");
  EXPECT_EQ(refused.message, "Network error: Connection refused");
  LangGuard zh(Lang::zh);
  EXPECT_EQ(cloud_transport_error({false, "x"}).message, "网络错误：x");
}

// Differs from the cloud table for the same input: a 409 with "stale" is "conflict" there but
// "network" here, and a 400 with an empty body is "bad_request" there but "network" here.
TEST(SiteErrorTable, MapsEveryRowWithSiteData) {
  LangGuard en(Lang::en);
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* message;
    // The code expected in the data, as the site sent it even when the error's own code differs
    // (403 "x" becomes "forbidden"). It is empty when the body has no string under "error", as in
    // the 502 row, where "error" is an object.
    const char* site_code;
  };
  const Case cases[] = {
      {400, R"({"error":"bad_slug"})", "bad_slug", "bad_slug", "bad_slug"},
      {400, "{}", "network", "rivazeru.com error 400 ", ""},
      {401, "{}", "signed_out", "Please sign in to your Rivazeru account again", ""},
      {403, R"({"error":"wrong_account"})", "wrong_account",
       "This invitation is for another email address", "wrong_account"},
      {403, R"({"error":"x","message":"site says"})", "forbidden",
       "Only the team's owners and admins can do this on rivazeru.com", "x"},
      {404, R"({"message":"Gone"})", "not_found", "Gone", ""},
      {409, R"({"error":"slug_taken","message":"Taken"})", "slug_taken", "Taken", "slug_taken"},
      {400, R"({"error":"bad_request","message":"No name"})", "bad_request", "No name",
       "bad_request"},
      {409, R"({"error":"conflict"})", "conflict", "conflict", "conflict"},
      // A code nobody here knows: an unexpected answer, the site's code kept
      // in the data.
      {400, R"({"error":"odd_field"})", "network", "odd_field", "odd_field"},
      {409, R"({"error":"stale","message":"Later"})", "network", "Later", "stale"},
      {409, R"({"error":"already_member","message":"m"})", "already_member",
       "They're already in this team", "already_member"},
      {409, R"({"error":"too_many_teams"})", "too_many_teams",
       "An account can be in at most 20 teams", "too_many_teams"},
      {409, "{}", "network", "rivazeru.com error 409 ", ""},
      {429, "{}", "rate_limited", "Too many attempts — try again later", ""},
      {500, "null", "network", "rivazeru.com error 500 ", ""},
      {502, R"({"error":{"a":1}})", "network", "rivazeru.com error 502 ", ""},
  };
  for (const auto& c : cases) {
    RpcError e = map_site_error(c.status, Json::parse(c.body));
    EXPECT_EQ(e.code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(e.message, c.message) << c.status << " " << c.body;
    // A fatal check, since the next line dereferences the data. That comparison is on the whole
    // object, so a key beyond "site" and "error" would fail too.
    ASSERT_TRUE(e.data);
    EXPECT_EQ(*e.data, (Json{{"site", true}, {"error", c.site_code}}));
  }
}

// Encoding works byte by byte with upper-case hex, so the two UTF-8 bytes of one accented letter
// give two escapes. A space is written as %20, yet the reader also accepts "+" for a space, which
// is why a literal plus has to be written as %2B.
TEST(CloudEncoders, PercentEncodingAndQueryValues) {
  const std::pair<const char*, const char*> encoded[] = {
      {"abc-._~XYZ09", "abc-._~XYZ09"},
      {"a b", "a%20b"},
      {"a/b?c&d=e", "a%2Fb%3Fc%26d%3De"},
      {"ann+x@example.com", "ann%2Bx%40example.com"},
      {"\xC3\xA9", "%C3%A9"},
      {"personal:u1", "personal%3Au1"},
      {"", ""},
  };
  for (const auto& [in, out] : encoded) EXPECT_EQ(url_encode(in), out) << in;

  struct Query {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  // The first pair with the wanted key and a readable value wins. A part without "=", such as
  // "flag", is passed over, and a broken escape stays as it was written: "%4" and "%zz" come back
  // unchanged.
  const Query queries[] = {
      {"code=abc&app_state=s1", "app_state", "s1"},
      {"code=a+b%20c", "code", "a b c"},
      {"app_state=%73%31", "app_state", "s1"},        // an encoded value still matches
      {"%61pp_state=s1", "app_state", std::nullopt},  // an encoded key does not
      {"x=1&flag&code=2", "code", "2"},
      {"code=%", "code", "%"},
      {"code=%4", "code", "%4"},
      {"code=%zz", "code", "%zz"},
      {"app_state=%FF&app_state=ok", "app_state", "ok"},  // not UTF-8: the next pair
      {"app_state=a&app_state=b", "app_state", "a"},
      {"error=access_denied", "code", std::nullopt},
      {"", "code", std::nullopt},
  };
  for (const auto& q : queries) EXPECT_EQ(query_param(q.query, q.name), q.value) << q.query;
}

// The challenge is the SHA-256 of the verifier in base64url without padding: 32 bytes are 256
// bits, which at 6 bits a character take 43 characters. The verifier's 64 characters lie within
// the 43 to 128 that RFC 7636 allows.
TEST(CloudEncoders, SignInValuesAndPage) {
  SignInSecrets s = draw_sign_in_secrets();
  EXPECT_EQ(s.verifier.size(), 64u);
  EXPECT_EQ(s.challenge.size(), 43u);
  EXPECT_EQ(s.state.size(), 22u);
  EXPECT_EQ(s.challenge, sign_in_challenge(s.verifier));
  EXPECT_NE(draw_sign_in_secrets().state, s.state);
  // The challenge of RFC 7636's example verifier.
  EXPECT_EQ(sign_in_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  {
    LangGuard en(Lang::en);
    // An exact count of bytes, not characters, so any change to the page's text or markup that
    // alters its length needs the new number here and in the Chinese check below.
    EXPECT_EQ(signed_in_page().size(), 564u);
  }
  LangGuard zh(Lang::zh);
  EXPECT_EQ(signed_in_page().size(), 556u);
}

TEST(CloudSessionClaims, TeamListsAndTokens) {
  // Six entries go in and three come out. The empty id, the missing id and the bare 7 are dropped,
  // and so is the extra field "x". The rest are ordered by id, the two entries with "a" both stay
  // in their incoming order, and missing fields become null.
  Json teams = Json::parse(
      R"([{"id":"b","name":"B","role":"admin","x":1},{"id":"a"},{"id":""},{"name":"no id"},7,
          {"id":"a","name":"second a"}])");
  Json list = team_list_from_json(teams);
  EXPECT_EQ(list, Json::parse(R"([{"id":"a","name":null,"role":null},
                                  {"id":"a","name":"second a","role":null},
                                  {"id":"b","name":"B","role":"admin"}])"));
  // Anything other than an array, here an object, counts as no teams.
  EXPECT_EQ(team_list_from_json(Json::object()), Json::array());

  // {"sub":"u1"} as base64url, once with padding left on.
  EXPECT_EQ(decode_jwt_payload("h.eyJzdWIiOiJ1MSJ9.s"), (Json{{"sub", "u1"}}));
  EXPECT_EQ(decode_jwt_payload("h.eyJzdWIiOiJ1MSJ9==.s"), (Json{{"sub", "u1"}}));
  // A token without a payload part, or with one that is not base64url, reads as null instead of
  // throwing.
  EXPECT_TRUE(decode_jwt_payload("no-dots").is_null());
  EXPECT_TRUE(decode_jwt_payload("h.***.s").is_null());
}

}  // namespace
}  // namespace rz
