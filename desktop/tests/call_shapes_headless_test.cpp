// The shapes a call may take, through the real program from empty data
// folders: a member no declaration names is refused by its name and
// changes nothing, whether it is a misspelling of a restriction (which
// read as absent would widen a token or leave an environment unprotected)
// or a name no form has; the shapes the methods document, and the records
// their own answers give, are taken; and an id that names nothing answers
// not_found instead of ok.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "desktop/tests/fresh_hosts.h"
#include "desktop/tests/host_process.h"

namespace rz {
namespace {

using rz::testing::Computer;
using rz::testing::FreshHosts;
using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::Person;
using rz::testing::result_of;
using rz::testing::TempDir;

struct Refused {
  const char* what;
  const char* method;
  Json params;
  std::string message;  // exact
};

// Calls each case, expects bad_request with its message, and that `kept`
// reads the same afterwards.
void expect_refused(HostProcess& host, const std::vector<Refused>& cases,
                    const std::function<Json()>& kept) {
  const Json before = kept();
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    Json answer = host.call(c.method, c.params);
    ASSERT_TRUE(answer.contains("error")) << to_text(answer);
    EXPECT_EQ(answer["error"]["code"], "bad_request") << to_text(answer);
    EXPECT_EQ(answer["error"].value("message", ""), c.message);
    EXPECT_EQ(kept(), before) << "changed by " << c.method << " " << to_text(c.params);
  }
}

class CallShapes : public ::testing::Test {
 protected:
  void SetUp() override { host.call("app.locale", Json{{"lang", "en"}}); }

  Json tree() { return result_of(host.call("tree.get")); }

  TempDir dir;
  HostProcess host{headless_args(dir.path())};
};

TEST_F(CallShapes, MisspeltAndUndeclaredMembersAreRefusedByNameAndSaveNothing) {
  const Json env = result_of(host.call("env.save", Json{{"env", {{"name", "Prod"}}}}));
  const std::string env_id = env["id"];
  const Json form = {
      {"envId", env_id}, {"name", "orders"}, {"kind", "postgres"}, {"host", "db"}, {"port", 5432}};
  const Json conn = result_of(host.call("conn.save", Json{{"conn", form}}));
  const Json tunnel_form = {
      {"envId", env_id}, {"name", "jump"}, {"host", "bastion"}, {"user", "ops"}};
  const Json tunnel = result_of(host.call("tunnel.save", Json{{"tunnel", tunnel_form}}));
  auto with = [](Json object, const char* key, Json value) {
    object[key] = std::move(value);
    return object;
  };
  Json saved_conn = form;
  saved_conn["id"] = conn["id"];
  Json saved_tunnel = tunnel_form;
  saved_tunnel["id"] = tunnel["id"];

  const std::vector<Refused> cases = {
      // A token's restrictions, misspelt: read as absent they would make a
      // read-write token for every environment that never expires.
      {"readonly", "mcp.tokens.create", Json{{"name", "t"}, {"readonly", true}},
       "readonly: not a known member"},
      {"read_only", "mcp.tokens.create", Json{{"name", "t"}, {"read_only", true}},
       "read_only: not a known member"},
      {"ReadOnly", "mcp.tokens.create", Json{{"name", "t"}, {"ReadOnly", true}},
       "ReadOnly: not a known member"},
      {"envIDs", "mcp.tokens.create", Json{{"name", "t"}, {"envIDs", {env_id}}},
       "envIDs: not a known member"},
      {"expiresdays", "mcp.tokens.create", Json{{"name", "t"}, {"expiresdays", 7}},
       "expiresdays: not a known member"},
      // An environment's protection, misspelt, on a new one and on the
      // saved one.
      {"Protected", "env.save", Json{{"env", {{"name", "Live"}, {"Protected", true}}}},
       "env.Protected: not a known member"},
      {"aipolicy", "env.save",
       Json{{"env", {{"id", env_id}, {"name", "Prod"}, {"aipolicy", "off"}}}},
       "env.aipolicy: not a known member"},
      {"requiretls", "env.save",
       Json{{"env", {{"id", env_id}, {"name", "Prod"}, {"requiretls", true}}}},
       "env.requiretls: not a known member"},
      {"an environment's form under another name", "env.save", Json{{"Env", {{"name", "Live"}}}},
       "Env: not a known member"},
      // A connection's and a tunnel's pins and TLS, misspelt.
      {"TLS", "conn.save", Json{{"conn", with(saved_conn, "TLS", "require")}},
       "conn.TLS: not a known member"},
      {"pinnedcert", "conn.save", Json{{"conn", with(saved_conn, "pinnedcert", "ab:cd")}},
       "conn.pinnedcert: not a known member"},
      {"a new connection's misspelt member", "conn.save",
       Json{{"conn", with(form, "databse", "orders")}}, "conn.databse: not a known member"},
      {"a secret under another name", "conn.save",
       Json{{"conn", saved_conn}, {"secrets", {{"readpassword", "pw"}}}},
       "secrets.readpassword: not a known member"},
      {"secrets under another name", "conn.save",
       Json{{"conn", saved_conn}, {"secret", {{"readPassword", "pw"}}}},
       "secret: not a known member"},
      {"hostkey", "tunnel.save", Json{{"tunnel", with(saved_tunnel, "hostkey", "SHA256:x")}},
       "tunnel.hostkey: not a known member"},
      {"a tunnel's secret under another name", "tunnel.save",
       Json{{"tunnel", saved_tunnel}, {"secrets", {{"privatekey", "k"}}}},
       "secrets.privatekey: not a known member"},
      // Members no form of the method has, at the top and inside.
      {"a method that reads nothing", "tree.get", Json{{"all", true}}, "all: not a known member"},
      {"a tab document's misspelt member", "tabs.save", Json{{"tab", Json::array()}},
       "tab: not a known member"},
      {"a word list under another name", "speech.vocabulary.myWords", Json{{"word", {"Postgres"}}},
       "word: not a known member"},
      {"a role's misspelt member", "team.roles.save",
       Json{{"role", {{"name", "Dev"}, {"acess", Json::object()}}}},
       "role.acess: not a known member"},
      {"a setting's misspelt name", "team.settings.save", Json{{"settings", {{"maxrows", 5}}}},
       "settings.maxrows: not a known member"},
      {"a preferences patch under another name", "prefs.set",
       Json{{"Patch", {{"mcpEnabled", false}}}}, "Patch: not a known member"},
      {"a sort's misspelt member", "table.rows",
       Json{{"connId", conn["id"]}, {"table", "t"}, {"sort", {{"colum", "id"}}}},
       "sort.colum: not a known member"},
      {"a filter's misspelt member", "table.rows",
       Json{{"connId", conn["id"]}, {"table", "t"}, {"filters", {{{"column", "a"}, {"vale", 1}}}}},
       "filters[0].vale: not a known member"},
  };
  expect_refused(host, cases, [&] {
    return Json{{"tree", tree()},
                {"tokens", result_of(host.call("mcp.tokens"))},
                {"tabs", result_of(host.call("tabs.load"))},
                {"words", result_of(host.call("speech.vocabulary"))},
                {"prefs", result_of(host.call("app.state"))["prefs"]}};
  });
}

// A preferences patch takes members that are no preference and ignores
// them, as the merge does; a preference of a form its reading fails on
// would drop the whole patch, so it is refused by name instead of being
// answered ok.
TEST_F(CallShapes, APreferenceOfTheWrongFormIsRefusedAndOtherMembersAreIgnored) {
  const std::string port =
      "patch.mcpPort: expected a whole number from 0 to 65535, written "
      "without a fraction or exponent";
  const std::vector<Refused> cases = {
      {"a switch as text", "prefs.set", Json{{"patch", {{"mcpEnabled", "false"}}}},
       "patch.mcpEnabled: expected true or false"},
      {"a port out of range", "prefs.set", Json{{"patch", {{"mcpPort", 70000}}}}, port},
      {"a port written as a float", "prefs.set", Json{{"patch", {{"mcpPort", 7467.0}}}}, port},
      {"a theme that is no text", "prefs.set", Json{{"patch", {{"theme", 1}}}},
       "patch.theme: expected a text"},
      {"a theme of null", "prefs.set", Json{{"patch", {{"theme", nullptr}}}},
       "patch.theme: expected a text"},
      {"a row limit below 0", "prefs.set", Json{{"patch", {{"autoLimit", {{"rows", -1}}}}}},
       "patch.autoLimit.rows: expected a whole number from 0 to 9223372036854775807, written "
       "without a fraction or exponent"},
      {"a row limit that is no object", "prefs.set", Json{{"patch", {{"autoLimit", "on"}}}},
       "patch.autoLimit: expected an object"},
      {"a program path that is no text", "prefs.set", Json{{"patch", {{"claudePath", 5}}}},
       "patch.claudePath: expected a text"},
      {"a bad member beside a good one", "prefs.set",
       Json{{"patch", {{"theme", "dark"}, {"agentShell", 0}}}},
       "patch.agentShell: expected true or false"},
  };
  expect_refused(host, cases, [&] {
    return Json{{"prefs", result_of(host.call("app.state"))["prefs"]},
                {"mcp", result_of(host.call("mcp.status"))}};
  });

  Json stored =
      result_of(host.call("prefs.set", Json{{"patch",
                                             {{"theme", "dark"},
                                              {"notAPreference", {{"x", 1}}},
                                              {"autoLimit", {{"rows", 250}, {"later", true}}},
                                              {"claudePath", nullptr}}}}));
  EXPECT_EQ(stored["theme"], "dark");
  EXPECT_EQ(stored["autoLimit"], Json({{"on", true}, {"rows", 250}}));
  EXPECT_FALSE(stored.contains("notAPreference"));
  EXPECT_EQ(result_of(host.call("app.state"))["prefs"]["theme"], "dark");
}

TEST_F(CallShapes, DocumentedShapesAndTheMethodsOwnAnswersAreTaken) {
  // Records sent back as the methods answered them, renamed.
  Json env = result_of(host.call("env.save", Json{{"env", {{"name", "Dev"}}}}));
  ASSERT_TRUE(env.contains("connections")) << to_text(env);
  env["name"] = "Development";
  Json env_again = result_of(host.call("env.save", Json{{"env", env}}));
  EXPECT_EQ(env_again["id"], env["id"]);
  EXPECT_EQ(env_again["name"], "Development");

  Json tunnel = result_of(host.call(
      "tunnel.save",
      Json{{"tunnel", {{"envId", env["id"]}, {"name", "jump"}, {"host", "b"}, {"user", "ops"}}},
           {"secrets", {{"password", "pw"}}}}));
  ASSERT_TRUE(tunnel.contains("hasSecret")) << to_text(tunnel);
  tunnel["name"] = "bastion";
  Json tunnel_again = result_of(host.call("tunnel.save", Json{{"tunnel", tunnel}}));
  EXPECT_EQ(tunnel_again["name"], "bastion");
  EXPECT_EQ(tunnel_again["hasSecret"], true) << "the stored secret stays";

  Json conn = result_of(host.call("conn.save", Json{{"conn",
                                                     {{"envId", env["id"]},
                                                      {"name", "orders"},
                                                      {"kind", "postgres"},
                                                      {"host", "db"},
                                                      {"port", 5432},
                                                      {"readUser", "app"}}},
                                                    {"secrets", {{"readPassword", "pw"}}}}));
  ASSERT_TRUE(conn.contains("hasReadPassword")) << to_text(conn);
  conn["name"] = "orders-main";
  Json conn_again = result_of(host.call("conn.save", Json{{"conn", conn}}));
  EXPECT_EQ(conn_again["name"], "orders-main");
  EXPECT_EQ(conn_again["hasReadPassword"], true);
  EXPECT_EQ(conn_again["port"], 5432);

  // A token of 0 days never expires, as one without an expiry.
  Json token = result_of(host.call("mcp.tokens.create", Json{{"name", "t"}, {"expiresDays", 0}}));
  EXPECT_TRUE(token["info"]["expiresAt"].is_null()) << to_text(token);
  result_of(host.call("mcp.tokens.revoke", Json{{"id", token["info"]["id"]}}));
  token = result_of(host.call("mcp.tokens.create", Json{{"name", "t"}, {"expiresDays", 30}}));
  EXPECT_TRUE(token["info"]["expiresAt"].is_string()) << to_text(token);
  // Counts that would read as never without being 0 are still refused.
  for (const Json& days : {Json(30.0), Json(2.5), Json(-5), Json("30")}) {
    Json answer = host.call("mcp.tokens.create", Json{{"name", "u"}, {"expiresDays", days}});
    EXPECT_EQ(answer["error"]["code"], "bad_request") << to_text(days) << to_text(answer);
  }

  // A word list leaves out the elements that are no text.
  Json words =
      result_of(host.call("speech.vocabulary.myWords",
                          Json{{"words", {"Postgres", 1, nullptr, {{"w", "x"}}, "Redis"}}}));
  EXPECT_EQ(words["mine"], Json({"Postgres", "Redis"}));

  // The tabs are a list; anything else would replace the saved ones.
  Json tabs = {{"tabs", {{{"id", "t1"}}}}, {"activeId", "t1"}};
  result_of(host.call("tabs.save", tabs));
  for (const Json& bad : {Json("x"), Json(5), Json({{"id", "t1"}})}) {
    Json answer = host.call("tabs.save", Json{{"tabs", bad}, {"activeId", "t1"}});
    EXPECT_EQ(answer["error"]["code"], "bad_request") << to_text(answer);
    EXPECT_EQ(answer["error"]["message"], "tabs: expected a list");
  }
  EXPECT_EQ(result_of(host.call("tabs.load")), tabs);
  // Saved with nothing, the document holds nulls, as it always has.
  result_of(host.call("tabs.save", Json::object()));
  EXPECT_EQ(result_of(host.call("tabs.load")), Json({{"tabs", nullptr}, {"activeId", nullptr}}));
}

// Revoking by an id that names no token answers not_found, and the token
// stays; its own id revokes it once.
TEST_F(CallShapes, ATokenRevokedByAWrongIdIsNotFoundAndStays) {
  Json made = result_of(host.call("mcp.tokens.create", Json{{"name", "kept"}}));
  const std::string id = made["info"]["id"];
  const std::string upper = to_ascii_upper(id);
  std::string typo = id;
  typo.back() = typo.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {id + " ", upper, typo, std::string()}) {
    SCOPED_TRACE("'" + wrong + "'");
    Json answer = host.call("mcp.tokens.revoke", Json{{"id", wrong}});
    EXPECT_EQ(answer["error"]["code"], "not_found") << to_text(answer);
    Json listed = result_of(host.call("mcp.tokens"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
  }
  EXPECT_EQ(result_of(host.call("mcp.tokens.revoke", Json{{"id", id}})), Json::object());
  EXPECT_EQ(result_of(host.call("mcp.tokens")), Json::array());
  EXPECT_EQ(host.call("mcp.tokens.revoke", Json{{"id", id}})["error"]["code"], "not_found");
}

class TeamShapes : public FreshHosts {};

// In a team workspace against the maker-site peer: a role sent back as
// team.roles answers it is saved; an access level other than read or
// write is none; settings of 0 and retention days outside a year's span
// are taken as the team's settings read them; a misspelt member changes
// nothing; an e-mail address may have 254 characters.
TEST_F(TeamShapes, RolesAndSettingsTakeTheirDocumentedShapes) {
  Computer& admin = computer(Person{"u-ada", "Ada", "ada@example.com"});
  sign_in(admin);
  const Team team = create_team(admin, "Crew");
  switch_to(admin, team.id);
  admin->call("app.locale", Json{{"lang", "en"}});
  const std::string env =
      result_of(admin->call("env.save", Json{{"env", {{"name", "Dev"}}}}))["id"];
  const std::string other =
      result_of(admin->call("env.save", Json{{"env", {{"name", "Prod"}}}}))["id"];

  Json saved = result_of(admin->call(
      "team.roles.save",
      Json{{"role", {{"name", "Dev"}, {"access", {{env, "write"}, {other, "superuser"}}}}}}));
  ASSERT_TRUE(saved.is_object()) << to_text(saved);
  EXPECT_EQ(saved["access"][env], "write");
  EXPECT_NE(saved["access"].value(other, "none"), "write");
  EXPECT_NE(saved["access"].value(other, "none"), "read");

  Json listed;
  for (const auto& r : result_of(admin->call("team.roles")))
    if (r["id"] == saved["id"]) listed = r;
  ASSERT_TRUE(listed.contains("builtin")) << to_text(listed);
  listed["name"] = "Developers";
  Json again = result_of(admin->call("team.roles.save", Json{{"role", listed}}));
  EXPECT_EQ(again["name"], "Developers");
  EXPECT_EQ(again["access"], saved["access"]);

  const Json roles_before = result_of(admin->call("team.roles"));
  const Json settings_before = result_of(admin->call("team.settings"));
  for (const Json& bad : {Json{{"role", {{"id", saved["id"]}, {"Name", "x"}, {"name", "y"}}}},
                          Json{{"role", listed}, {"version", 3}}}) {
    Json answer = admin->call("team.roles.save", bad);
    EXPECT_EQ(answer["error"]["code"], "bad_request") << to_text(answer);
  }
  Json misspelt = admin->call("team.settings.save", Json{{"settings", {{"maxExports", 0}}}});
  EXPECT_EQ(misspelt["error"]["message"], "settings.maxExports: not a known member");
  EXPECT_EQ(result_of(admin->call("team.roles")), roles_before);
  EXPECT_EQ(result_of(admin->call("team.settings")), settings_before);

  for (const Json& settings : {Json{{"maxRows", 0}, {"maxExport", 0}, {"retentionDays", 0}},
                               Json{{"maxRows", 50}, {"maxExport", 7}, {"retentionDays", 40000}}}) {
    SCOPED_TRACE(to_text(settings));
    Json answer = result_of(admin->call("team.settings.save", Json{{"settings", settings}}));
    for (const auto& [key, value] : settings.items()) EXPECT_EQ(answer[key], value) << key;
    Json read = result_of(admin->call("team.settings"));
    for (const auto& [key, value] : settings.items()) EXPECT_EQ(read[key], value) << key;
  }

  const std::string local(254 - std::string("@example.com").size(), 'a');
  Json invited = result_of(
      admin->call("team.invite", Json{{"email", local + "@example.com"}, {"roleId", saved["id"]}}));
  EXPECT_EQ(invited["email"], local + "@example.com");
  Json longer =
      admin->call("team.invite", Json{{"email", local + "a@example.com"}, {"roleId", saved["id"]}});
  EXPECT_EQ(longer["error"]["message"], "email: expected a text of at most 254 characters");
}

}  // namespace
}  // namespace rz
