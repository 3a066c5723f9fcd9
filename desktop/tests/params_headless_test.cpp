// Bad parameters through the real program, from an empty data folder: for
// each family of methods a table of calls that the method table refuses
// before any handler runs. Each is a bad request naming the member, and
// what the family keeps (the tree, the preferences and the MCP server's
// state, the tokens, the word list) reads the same after it as before.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/tests/host_process.h"

namespace rz {
namespace {

using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::result_of;
using rz::testing::TempDir;

// Rows are filled by position, so the order of these fields is part of every table below: trace
// label, method name, parameters, expected message. The two pointers are not owned; the rows pass
// string literals, which outlive the table.
struct Bad {
  const char* what;
  const char* method;
  Json params;
  // The refusal's message; one ending in ':' is only its start (the member
  // named, then what it should have been).
  std::string message;
};

// Calls each case and checks that it is refused as it says and that
// `kept` reads the same afterwards.
void expect_refused_changing_nothing(HostProcess& host, const std::vector<Bad>& cases,
                                     const std::function<Json()>& kept) {
  // The baseline is read once and not refreshed between cases. If one case does change something,
  // the cases after it are compared with the old reading too and may fail as well, so the first
  // failure is the one to look at. A table of n rows calls kept up to n + 1 times.
  const Json before = kept();
  for (const Bad& c : cases) {
    // Puts the row's label into each failure message of this pass. The checks sit in one shared
    // loop, so without it their file and line would be the same for every row.
    SCOPED_TRACE(c.what);
    Json answer = host.call(c.method, c.params);
    // A fatal check in a helper leaves only the helper: the remaining rows are skipped, but the
    // test that called it carries on after the call. It must be fatal because the checks below
    // index into the error.
    ASSERT_TRUE(answer.contains("error")) << to_text(answer);
    EXPECT_EQ(answer["error"]["code"], "bad_request") << to_text(answer);
    // An error without a message reads as an empty text here, which then fails the comparison
    // below instead of throwing.
    const std::string message = answer["error"].value("message", "");
    // The last character of the expected text picks the comparison. With "conn.kind:" any answer
    // that starts so passes, whatever follows it; "missing conn" has no colon at the end and must
    // match in full, so "missing conn.envId" would fail it. A colon inside the text, as in
    // "conn.options: expected an object", does not count.
    if (c.message.ends_with(':')) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // Read after each case and not once after the loop, so that a change is pinned to the call
    // that made it. The parameters are turned into text only when the check fails, which matters
    // for rows that carry a text of a megabyte.
    EXPECT_EQ(kept(), before) << "changed by " << to_text(c.params);
  }
}

// The test framework builds a new fixture for each test, so each one gets its own folder and its
// own host process. Nothing that one test saves can be seen by another, and each test has to
// create the state it wants to see kept.
class HeadlessParams : public ::testing::Test {
 protected:
  // The tables compare messages with English texts, so the language is set before any test body
  // runs instead of being left to the surroundings. The answer is not checked here.
  void SetUp() override { host.call("app.locale", Json{{"lang", "en"}}); }

  // Must stay declared above the host. Members are built in order of declaration and destroyed in
  // reverse, so the path exists when the host's arguments are made from it, and the host is gone
  // before the folder object is.
  TempDir dir;
  HostProcess host{headless_args(dir.path())};
};

// First builds a small tree of two environments, a tunnel and two connections, then runs the table
// against it, and last saves two good forms through the same helpers. Most rows start from a form
// that would be taken and spoil one member, so that the refusal can only be about that member.
TEST_F(HeadlessParams, BadFormsOfTheTreeAreRefusedAndSaveNothing) {
  // The ids come from the program's answers and go into the later forms. Reading one into a string
  // throws if the answer holds no text there, so a failed setup ends the test at this point.
  const std::string env = result_of(host.call("env.save", Json{{"env", {{"name", "Dev"}}}}))["id"];
  const std::string tunnel = result_of(host.call("tunnel.save", Json{{"tunnel",
                                                                      {{"envId", env},
                                                                       {"name", "jump"},
                                                                       {"host", "bastion"},
                                                                       {"port", 2200},
                                                                       {"user", "ops"}}}}))["id"];
  // A complete connection form without an id. Saved as it stands it makes a new connection; with
  // the id added, as conn_with does, it addresses the one already saved.
  const Json form = {{"envId", env}, {"name", "orders"}, {"kind", "postgres"},
                     {"host", "db"}, {"port", 5432},     {"options", {{"sslmode", "prefer"}}}};
  const std::string conn = result_of(host.call("conn.save", Json{{"conn", form}}))["id"];
  // Gives the parameters of a save of the existing connection with one member set. A member the
  // form already has is replaced, and another is added: "port" with "5432" turns the number into a
  // text, while "hots" with "db" leaves host in place and adds an unknown member beside it.
  auto conn_with = [&](const char* key, Json value) {
    // A copy, so that one row's spoilt member does not leak into the next row.
    Json f = form;
    f["id"] = conn;
    f[key] = std::move(value);
    return Json{{"conn", f}};
  };
  // The same idea for the saved tunnel, but this base has no port. A row that spoils the host or
  // the auth therefore sends no port at all, and the rows about the port add it themselves.
  auto tunnel_with = [&](const char* key, Json value) {
    Json t = {
        {"envId", env}, {"id", tunnel}, {"name", "jump"}, {"host", "bastion"}, {"user", "ops"}};
    t[key] = std::move(value);
    return Json{{"tunnel", t}};
  };
  // A second environment that holds a connection of the same name.
  const std::string prod =
      result_of(host.call("env.save", Json{{"env", {{"name", "Prod"}}}}))["id"];
  // The copy has no id, so it is saved as a connection of its own. Prod then holds an "orders" as
  // well, and the row that moves the Dev connection there is refused for its name. The environment
  // itself serves the row that tries to create a second "Prod".
  Json prod_form = form;
  prod_form["envId"] = prod;
  // Fatal, because without this connection the move to Prod in the table would meet no name to
  // clash with.
  ASSERT_TRUE(host.call("conn.save", Json{{"conn", prod_form}}).contains("result"));
  const std::string port_range = "expected a whole number from 1 to 65535";
  // Without an id this would be a new connection, so if it were saved in spite of its port, the
  // tree would show an extra entry and not just a changed one.
  Json new_conn = form;
  new_conn["port"] = 70000;
  // Sets a member at the top level of the parameters, where conn_with and tunnel_with set one
  // inside the form. So with(conn_with("port", 5432), "secrets", "pw") gives a valid conn and a
  // bad secrets beside it. The base is taken by value, so move, copy and share stay as they are
  // for the next row.
  auto with = [](Json base, const char* key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  // Names the environment the connection is already in. Rows override one member of it, such as
  // the id with 5 or envId with the id of Prod.
  const Json move = {{"id", conn}, {"envId", env}};
  // The team "t1" and the environment "e1" are not created in this test. The rows are refused over
  // a member's form, a misspelt name or a missing choice, so neither has to exist.
  const Json copy = {{"id", conn}, {"workspaceId", "t1"}, {"envId", "e1"}};
  const Json share = {{"id", conn}, {"members", Json::object()}};
  // Texts that test a limit are one character over it: 201 for a limit of 200, 256 for one of 255.
  // Ports are tried on both sides, 0 and 70000, and as a text of digits, which is refused even
  // when its value would fit. A misspelt member is named by its full path, as in
  // "secrets.readPasword". Blank texts are sent as spaces, so a check for an empty text alone
  // would not catch them. A new row should have one fault, or the message depends on which check
  // comes first.
  const std::vector<Bad> cases = {
      {"a new connection's port out of range", "conn.save", Json{{"conn", new_conn}},
       "conn.port: " + port_range},
      {"a port as text", "conn.save", conn_with("port", "5432"), "conn.port: " + port_range},
      {"a port of 0", "conn.save", conn_with("port", 0), "conn.port: " + port_range},
      {"an unknown tls", "conn.save", conn_with("tls", "always"),
       "conn.tls: expected one of prefer, require or disable"},
      {"options not an object", "conn.save", conn_with("options", "sslmode=require"),
       "conn.options: expected an object"},
      {"an unknown kind", "conn.save", conn_with("kind", "oracle"), "conn.kind:"},
      {"a name over 200 characters", "conn.save", conn_with("name", std::string(201, 'n')),
       "conn.name: expected a text of at most 200 characters"},
      {"a host over 255 characters", "conn.save", conn_with("host", std::string(256, 'h')),
       "conn.host: expected a text of at most 255 characters"},
      {"a user over 200 characters", "conn.save", conn_with("readUser", std::string(201, 'u')),
       "conn.readUser:"},
      {"no form at all", "conn.save", Json{{"secrets", {{"readPassword", "x"}}}}, "missing conn"},
      {"a form without its environment", "conn.save", Json{{"conn", {{"name", "x"}}}},
       "missing conn.envId"},
      {"a tunnel's port as text", "tunnel.save", tunnel_with("port", "2222"),
       "tunnel.port: " + port_range},
      {"a tunnel's port out of range", "tunnel.save", tunnel_with("port", 70000),
       "tunnel.port: " + port_range},
      {"a tunnel's port of 0", "tunnel.save", tunnel_with("port", 0), "tunnel.port: " + port_range},
      {"an unknown tunnel auth", "tunnel.save", tunnel_with("auth", "certificate"), "tunnel.auth:"},
      {"a tunnel's host over 255 characters", "tunnel.save",
       tunnel_with("host", std::string(256, 'h')), "tunnel.host:"},
      {"an environment name over 200 characters", "env.save",
       Json{{"env", {{"id", env}, {"name", std::string(201, 'e')}}}}, "env.name:"},
      {"protected as text", "env.save",
       Json{{"env", {{"id", env}, {"name", "Dev"}, {"protected", "yes"}}}},
       "env.protected: expected true or false"},
      {"an unknown AI policy", "env.save",
       Json{{"env", {{"id", env}, {"name", "Dev"}, {"aiPolicy", "everything"}}}}, "env.aiPolicy:"},
      {"a workspace name over 200 characters", "ws.rename", Json{{"name", std::string(201, 'w')}},
       "name: expected a text of at most 200 characters"},
      {"a misspelt member of a connection", "conn.save", conn_with("hots", "db"),
       "conn.hots: not a known member"},
      {"an environment id as a number", "conn.save", conn_with("envId", 5),
       "conn.envId: expected a text"},
      {"secrets as text", "conn.save", with(conn_with("port", 5432), "secrets", "pw"),
       "secrets: expected an object"},
      {"a misspelt secret", "conn.save",
       with(conn_with("port", 5432), "secrets", {{"readPasword", "pw"}}),
       "secrets.readPasword: not a known member"},
      {"a connection's blank name", "conn.save", conn_with("name", "  "),
       "The connection needs a name"},
      {"a test without its form", "conn.test", Json::object(), "missing conn"},
      {"a misspelt member of a test", "conn.test", with(conn_with("port", 5432), "slott", "write"),
       "slott: not a known member"},
      {"a test's port as text", "conn.test", conn_with("port", "5432"), "conn.port: " + port_range},
      {"a test of a form without a host", "conn.test",
       Json{{"conn", {{"envId", env}, {"host", " "}}}}, "Host is required"},
      {"a new environment without a form", "env.save", Json::object(), "missing env"},
      {"an environment as text", "env.save", Json{{"env", "Dev"}}, "env: expected an object"},
      {"a misspelt environment", "env.save", Json{{"envs", {{"name", "Dev"}}}},
       "envs: not a known member"},
      {"a misspelt member of an environment", "env.save",
       Json{{"env", {{"id", env}, {"name", "Dev"}, {"protect", true}}}},
       "env.protect: not a known member"},
      {"requireTls as text", "env.save",
       Json{{"env", {{"id", env}, {"name", "Dev"}, {"requireTls", "yes"}}}},
       "env.requireTls: expected true or false"},
      {"an environment's blank name", "env.save", Json{{"env", {{"id", env}, {"name", " "}}}},
       "The environment needs a name"},
      {"a second environment of one name", "env.save", Json{{"env", {{"name", "Prod"}}}},
       "An environment with this name already exists"},
      {"a tunnel without a form", "tunnel.save", Json::object(), "missing tunnel"},
      {"a tunnel's form without its environment", "tunnel.save",
       Json{{"tunnel", {{"name", "jump"}, {"host", "bastion"}, {"user", "ops"}}}},
       "missing tunnel.envId"},
      {"a misspelt member of a tunnel", "tunnel.save", tunnel_with("hots", "bastion"),
       "tunnel.hots: not a known member"},
      {"a tunnel's password as a number", "tunnel.save",
       with(tunnel_with("port", 22), "secrets", {{"password", 5}}),
       "secrets.password: expected a text"},
      {"a tunnel's blank user", "tunnel.save", tunnel_with("user", " "), "User name is required"},
      {"a tunnel test's form as text", "tunnel.test", Json{{"tunnel", "jump"}},
       "tunnel: expected an object"},
      {"a misspelt tunnel test", "tunnel.test", Json{{"tunel", {{"host", "bastion"}}}},
       "tunel: not a known member"},
      {"a tunnel test's port as text", "tunnel.test",
       Json{{"tunnel", {{"host", "bastion"}, {"port", "22"}}}}, "tunnel.port: " + port_range},
      {"a tunnel test without a user", "tunnel.test", Json{{"tunnel", {{"host", "bastion"}}}},
       "User name is required"},
      {"a move of nothing", "obj.move", Json::object(), "missing id"},
      {"a move to no environment", "obj.move", Json{{"id", conn}}, "missing envId"},
      {"a move's id as a number", "obj.move", with(move, "id", 5), "id: expected a text"},
      {"a misspelt move", "obj.move", Json{{"id", conn}, {"envid", prod}},
       "envid: not a known member"},
      {"a dry run as text", "obj.move", with(move, "dryRun", "yes"),
       "dryRun: expected true or false"},
      {"a move onto a connection's name", "obj.move", with(move, "envId", prod),
       "Prod already has a connection named orders: choose another name"},
      {"a copy of nothing", "conn.copyTo", Json::object(), "missing id"},
      {"a copy's id as a number", "conn.copyTo", with(copy, "id", 5), "id: expected a text"},
      {"a misspelt copy", "conn.copyTo", with(copy, "workspace", "t1"),
       "workspace: not a known member"},
      {"a copy to no team", "conn.copyTo", Json{{"id", conn}, {"envId", "e1"}}, "Pick a team"},
      {"a copy to a team named by a number", "conn.copyTo", with(copy, "workspaceId", 5),
       "Pick a team"},
      {"a copy to no environment", "conn.copyTo", Json{{"id", conn}, {"workspaceId", "t1"}},
       "Pick an environment"},
      {"a share of nothing", "conn.share", Json{{"members", Json::object()}}, "missing id"},
      {"a share's id as a number", "conn.share", with(share, "id", 5), "id: expected a text"},
      {"a misspelt share", "conn.share", with(share, "memberz", Json::object()),
       "memberz: not a known member"},
      {"a share with everyone as a number", "conn.share", with(share, "all", 1),
       "all: expected a text"},
      {"a member's share that is no level", "conn.share", with(share, "members", {{"m1", "admin"}}),
       "members.m1: expected one of none, read or write"},
      {"a fingerprint of 100 kB", "conn.trustCert",
       Json{{"connId", conn}, {"fingerprint", std::string(100000, 'a')}}, "fingerprint:"},
      {"a host key of 100 kB", "tunnel.trustHostKey",
       Json{{"tunnelId", tunnel}, {"fingerprint", std::string(100000, 'a')}}, "fingerprint:"},
      {"an object name over its limit", "conn.structure",
       Json{{"connId", conn}, {"object", std::string(1 << 20, 'o')}}, "object:"},
  };
  // The tree stands for the environments, tunnels and connections the rows try to change. The list
  // of workspaces is read too because one row tries to rename the workspace.
  expect_refused_changing_nothing(host, cases, [&] {
    return Json{{"tree", result_of(host.call("tree.get"))},
                {"workspaces", result_of(host.call("ws.list"))}};
  });
  // The forms the table takes still save.
  Json saved = result_of(host.call("tunnel.save", tunnel_with("port", 2222)));
  // Counterpart of the rows about the tunnel's port: the same helper with the number 2222 is
  // saved, where the text "2222" was refused. This shows that the base form was not what the table
  // refused.
  EXPECT_EQ(saved["port"], 2222);
  saved = result_of(host.call("conn.save", conn_with("tls", "require")));
  EXPECT_EQ(saved["tls"], "require");
  // The nested object has to come back as it was sent, since the form carries the options along
  // with the changed tls.
  EXPECT_EQ(saved["options"], Json({{"sslmode", "prefer"}}));
}

// Preferences, server settings and tokens are compared together after each row, so a call to one
// method that changed another's state would be noticed as well.
TEST_F(HeadlessParams, BadFormsOfMcpAndPreferencesAreRefusedAndChangeNothing) {
  // Leaves one token in the list, so the comparison covers a token that must survive as well as
  // new ones that must not appear.
  ASSERT_TRUE(host.call("mcp.tokens.create", Json{{"name", "kept"}}).contains("result"));
  // This range starts at 0, unlike the one for connections and tunnels, which starts at 1. So the
  // row below the range uses -1, and 0 is not among the bad ports.
  const std::string range = "port: expected a whole number from 0 to 65535";
  // The first row pairs a bad port with a good enabled: the call is refused as a whole, and the
  // server's status must not show the good half applied. Member names are compared by case, so
  // "readonly" and "envIDs" are unknown although readOnly and envIds exist. An expiry of 30.0 is
  // refused for being a float, though its value is whole. The grant "g1" is not created here; its
  // rows are refused over their members.
  const std::vector<Bad> cases = {
      {"a port out of range", "mcp.configure", Json{{"port", 70000}, {"enabled", true}}, range},
      {"a port as text", "mcp.configure", Json{{"port", "7467"}}, range},
      {"a negative port", "mcp.configure", Json{{"port", -1}}, range},
      {"enabled as text", "mcp.configure", Json{{"enabled", "yes"}},
       "enabled: expected true or false"},
      {"envIds as text", "mcp.tokens.create", Json{{"name", "t"}, {"envIds", "e1"}},
       "envIds: expected a list"},
      {"readOnly as text", "mcp.tokens.create", Json{{"name", "t"}, {"readOnly", "yes"}},
       "readOnly: expected true or false"},
      {"a negative expiry", "mcp.tokens.create", Json{{"name", "t"}, {"expiresDays", -1}},
       "expiresDays:"},
      {"an expiry as text", "mcp.tokens.create", Json{{"name", "t"}, {"expiresDays", "3"}},
       "expiresDays:"},
      {"a token name over 200 characters", "mcp.tokens.create",
       Json{{"name", std::string(201, 't')}}, "name:"},
      {"a patch that is no object", "prefs.set", Json{{"patch", "dark"}},
       "patch: expected an object"},
      {"a grant's envIds as text", "mcp.grants.update", Json{{"id", "g1"}, {"envIds", "all"}},
       "envIds: expected a list"},
      {"a token name that is no text", "mcp.tokens.create", Json{{"name", 5}},
       "name: expected a text of at most 200 characters"},
      {"writes approved as text", "mcp.tokens.create",
       Json{{"name", "t"}, {"autoApproveWrites", "yes"}},
       "autoApproveWrites: expected true or false"},
      {"an expiry as a float", "mcp.tokens.create", Json{{"name", "t"}, {"expiresDays", 30.0}},
       "expiresDays:"},
      {"a misspelt switch of a token", "mcp.tokens.create", Json{{"name", "t"}, {"readonly", true}},
       "readonly: not a known member"},
      {"a grant without its id", "mcp.grants.update", Json{{"readOnly", true}}, "missing id"},
      {"a grant's id that is no text", "mcp.grants.update", Json{{"id", 7}}, "id: expected a text"},
      {"a grant's switch as text", "mcp.grants.update", Json{{"id", "g1"}, {"readOnly", "no"}},
       "readOnly: expected true or false"},
      {"a misspelt member of a grant", "mcp.grants.update",
       Json{{"id", "g1"}, {"envIDs", Json::array()}}, "envIDs: not a known member"},
      {"a theme that is no text", "prefs.set", Json{{"patch", {{"theme", 5}}}},
       "patch.theme: expected a text"},
      {"a row limit as text", "prefs.set", Json{{"patch", {{"autoLimit", {{"rows", "5"}}}}}},
       "patch.autoLimit.rows:"},
      {"a misspelt patch", "prefs.set", Json{{"pach", {{"theme", "dark"}}}},
       "pach: not a known member"},
      {"a misspelt language", "app.locale", Json{{"language", "en"}},
       "language: not a known member"},
      {"a misspelt member of a dialog", "app.saveDialog", Json{{"filter", Json::array()}},
       "filter: not a known member"},
      {"an open dialog's misspelt member", "app.openDialog",
       Json{{"filters", Json::array()}, {"title", "Open"}}, "title: not a known member"},
  };
  expect_refused_changing_nothing(host, cases, [&] {
    // Only the preferences are taken out of the application's state, so other members of that
    // answer may differ between two readings without failing a row.
    return Json{{"prefs", result_of(host.call("app.state"))["prefs"]},
                {"mcp", result_of(host.call("mcp.status"))},
                {"tokens", result_of(host.call("mcp.tokens"))}};
  });
}

// Saves two words first, then sends bad calls to the methods that set, forget and promote words,
// and compares the whole vocabulary answer after each.
TEST_F(HeadlessParams, BadFormsOfTheWordListAreRefusedAndKeepIt) {
  Json view =
      result_of(host.call("speech.vocabulary.myWords", Json{{"words", {"Postgres", "Redis"}}}));
  // Fatal, since with an empty list the rows could not show that existing words are kept. The
  // order of the words is compared too.
  ASSERT_EQ(view["mine"], Json({"Postgres", "Redis"}));
  // Braces decide the form of the JSON here: {"Postgres", "Redis"} above is a list of two texts,
  // while {{"a", "b"}} is an object with the member a, which is why that row is refused as not
  // being a list. The rows with a bad or misspelt version send an empty list as words, so that the
  // words themselves give no reason to refuse. The pair id has 65 characters against a limit of
  // 64.
  const std::vector<Bad> cases = {
      {"words as text", "speech.vocabulary.myWords", Json{{"words", "x"}},
       "words: expected a list"},
      {"words as an object", "speech.vocabulary.myWords", Json{{"words", {{"a", "b"}}}},
       "words: expected a list"},
      {"a pair that is no text", "speech.vocabulary.forget", Json{{"pair", 5}},
       "pair: expected a text of at most 64 characters"},
      {"the team's words as text", "speech.vocabulary.teamWords", Json{{"words", "x"}},
       "words: expected a list"},
      {"no words at all", "speech.vocabulary.myWords", Json::object(), "missing words"},
      {"the team's words without a list", "speech.vocabulary.teamWords", Json{{"version", 3}},
       "missing words"},
      {"a negative version", "speech.vocabulary.teamWords",
       Json{{"words", Json::array()}, {"version", -1}}, "version:"},
      {"a misspelt version", "speech.vocabulary.teamWords",
       Json{{"words", Json::array()}, {"verison", 1}}, "verison: not a known member"},
      {"a pair id over 64 characters", "speech.vocabulary.promote",
       Json{{"pairId", std::string(65, 'p')}}, "pairId: expected a text of at most 64 characters"},
      {"a misspelt pair", "speech.vocabulary.forget", Json{{"pairs", "p1"}},
       "pairs: not a known member"},
  };
  // The whole answer is compared and not just the user's own words, because some rows address the
  // team's words and the pairs.
  expect_refused_changing_nothing(host, cases,
                                  [&] { return result_of(host.call("speech.vocabulary")); });
}

// Dictation: each method reads the members its row declares, and refuses
// a missing or misspelt one before anything opens or runs, in the words
// of its own reading where the table leaves it to that.
TEST_F(HeadlessParams, BadFormsOfDictationAreRefusedBeforeAnythingOpens) {
  // The recording ids show two separate checks. One of 65 characters is refused for its length
  // with "id: expected a text of at most 64 characters", while "a-b" is a short text and is
  // refused for its hyphen in other words. A correction differs likewise: without before the
  // message is "missing before", but a before of one space gives "missing before / after". None of
  // these messages ends in a colon, so each is compared in full.
  const std::vector<Bad> cases = {
      {"a status with a member", "speech.status", Json{{"screen", "main"}},
       "screen: not a known member"},
      {"a misspelt window", "speech.open", Json{{"screan", "main"}}, "screan: not a known member"},
      {"a piece without its recording", "speech.piece", Json{{"pcm", "AAAA"}}, "missing id"},
      {"a recording id that is no text", "speech.piece", Json{{"id", 5}}, "id: expected a text"},
      {"a recording id of another form", "speech.finish", Json{{"id", "a-b"}},
       "id must be 1 to 64 ASCII letters and digits"},
      {"a recording id over 64 characters", "speech.cancel", Json{{"id", std::string(65, 'a')}},
       "id: expected a text of at most 64 characters"},
      {"a tidy's cancel names no window", "speech.tidyCancel",
       Json{{"id", "r1"}, {"screen", "main"}}, "screen: not a known member"},
      {"a misspelt switch of a transcription", "speech.transcribe", Json{{"tyde", false}},
       "tyde: not a known member"},
      {"a correction without its text", "speech.learn", Json{{"after", "b"}}, "missing before"},
      {"a correction that is no text", "speech.learn", Json{{"before", "a"}, {"after", 5}},
       "after: expected a text"},
      {"a correction of spaces", "speech.learn", Json{{"before", " "}, {"after", "b"}},
       "missing before / after"},
  };
  // No words are saved first, so this compares with the vocabulary of an empty data folder. The
  // rows for speech.learn are the ones that could add to it.
  expect_refused_changing_nothing(host, cases,
                                  [&] { return result_of(host.call("speech.vocabulary")); });
}

// Methods whose refusals would otherwise reach a handler that reads the
// value its own way: the error names the member the table checked.
TEST_F(HeadlessParams, BadFormsOfReadsAndTeamChangesNameTheMember) {
  // No connection "c" is created, so a row passes only if the parameters are refused before the
  // connection is looked up. A fault inside a list is named by its index from 0, as in
  // "filters[0].op:". The e-mail is 249 letters plus the 6 characters of "@x.org", 255 in all and
  // one over the limit of 254.
  const std::vector<Bad> cases = {
      {"an unknown filter operator", "table.rows",
       Json{{"connId", "c"}, {"table", "t"}, {"filters", {{{"column", "a"}, {"op", "~"}}}}},
       "filters[0].op:"},
      {"a filter that is no object", "table.rows",
       Json{{"connId", "c"}, {"table", "t"}, {"filters", {"a = 1"}}},
       "filters[0]: expected an object"},
      {"no table", "table.rows", Json{{"connId", "c"}}, "missing table"},
      {"an unknown export format", "export",
       Json{{"connId", "c"}, {"stmt", "select 1"}, {"format", "xml"}, {"path", "/tmp/x"}},
       "format: expected one of csv or json"},
      {"a member no role has", "team.roles.save", Json{{"role", {{"name", "Dev"}, {"nope", 1}}}},
       "role.nope: not a known member"},
      {"a role that is no object", "team.roles.save", Json{{"role", "Dev"}},
       "role: expected an object"},
      {"a role name over 200 characters", "team.roles.save",
       Json{{"role", {{"name", std::string(201, 'r')}}}}, "role.name:"},
      {"a row cap as text", "team.settings.save", Json{{"settings", {{"maxRows", "5"}}}},
       "settings.maxRows:"},
      {"a setting no team has", "team.settings.save", Json{{"settings", {{"maxRowz", 5}}}},
       "settings.maxRowz: not a known member"},
      {"no settings at all", "team.settings.save", Json::object(), "missing settings"},
      {"settings that are no object", "team.settings.save", Json{{"settings", "audit"}},
       "settings: expected an object"},
      {"an audit switch as text", "team.settings.save", Json{{"settings", {{"audit", "on"}}}},
       "settings.audit: expected true or false"},
      {"a misspelt member of an audit filter", "team.audit", Json{{"filter", {{"membr", "m"}}}},
       "filter.membr: not a known member"},
      {"a misspelt filter", "team.audit", Json{{"filtre", {{"member", "m"}}}},
       "filtre: not a known member"},
      {"an export's misspelt member of its filter", "team.audit.export",
       Json{{"filter", {{"envID", "e"}}}, {"path", "/tmp/audit.csv"}},
       "filter.envID: not a known member"},
      {"an audit export to no file", "team.audit.export", Json{{"filter", Json::object()}},
       "missing path"},
      {"an e-mail over 254 characters", "team.invite",
       Json{{"email", std::string(249, 'a') + "@x.org"}, {"roleId", "r"}}, "email:"},
  };
  // Nothing has run in this test, so the history would show a statement that got through from the
  // rows for table.rows or export.
  expect_refused_changing_nothing(host, cases, [&] {
    return Json{{"history", result_of(host.call("history.list"))},
                {"tree", result_of(host.call("tree.get"))}};
  });
}

// The run and the data views read their parameters through the
// declarations, in the order the arm reads them: a missing or wrong-form
// value, a misspelt member (also inside an object whose members are
// declared) and a value the handler itself refuses keep their codes and
// texts, exactly, and record nothing.
TEST_F(HeadlessParams, TheRunAndTheDataViewsRefuseBadParametersInTheirOwnWords) {
  // The smallest run that has both required members. The rows replace one of them or add a member,
  // and the export rows reuse it because export takes connId and stmt as well.
  const Json run = {{"connId", "c"}, {"stmt", "select 1"}};
  auto with = [](Json base, const char* key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  // Where several members are missing, the message shows which is read first: an empty run reports
  // connId, and stmt only once connId is there. An export with inline set reports format first,
  // while one without it starts with connId. A null counts as missing, so a widget with a null
  // statement is refused with "missing statement" and does not fall back on the stmt beside it. An
  // empty collection name counts as missing too. Changing the order in which a handler reads its
  // members therefore breaks rows here.
  const std::vector<Bad> cases = {
      {"a run without anything", "run", Json::object(), "missing connId"},
      {"a run without its statement", "run", Json{{"connId", "c"}}, "missing stmt"},
      {"a run whose connection is a number", "run", with(run, "connId", 5),
       "connId: expected a text"},
      {"a run whose statement is a list", "run", with(run, "stmt", {"select 1"}),
       "stmt: expected a text"},
      {"a statement that is null", "run", with(run, "stmt", nullptr), "missing stmt"},
      {"a misspelt switch of a run", "run", with(run, "autoLimt", false),
       "autoLimt: not a known member"},
      {"a misspelt member of a confirmation", "run",
       with(run, "confirm", {{"token", "t"}, {"envname", "Prod"}}),
       "confirm.envname: not a known member"},
      {"an export without anything", "export", Json::object(), "missing connId"},
      {"an inline export reads its format first", "export", Json{{"inline", true}},
       "missing format"},
      {"an inline export without its statement", "export",
       Json{{"inline", true}, {"format", "csv"}, {"connId", "c"}}, "missing stmt"},
      {"an export to no file", "export", with(run, "format", "csv"), "missing path"},
      {"an export's path that is a number", "export", with(with(run, "format", "csv"), "path", 7),
       "path: expected a text"},
      {"a page without its connection", "table.rows", Json{{"table", "t"}}, "missing connId"},
      {"a misspelt member of a page's order", "table.rows",
       Json{{"connId", "c"}, {"table", "t"}, {"sort", {{"column", "a"}, {"descending", true}}}},
       "sort.descending: not a known member"},
      {"a filter's column as a number", "table.rows",
       Json{{"connId", "c"}, {"table", "t"}, {"filters", {{{"column", 1}, {"op", "="}}}}},
       "filters[0].column: expected a text"},
      {"a widget without its statement", "widget.data", Json{{"connId", "c"}}, "missing stmt"},
      {"a widget's stored statement sent as null", "widget.data",
       Json{{"connId", "c"}, {"statement", nullptr}, {"stmt", "select 1"}}, "missing statement"},
      {"a find without its collection", "mongo.find", Json{{"connId", "c"}}, "missing coll"},
      {"a find in an empty collection name", "mongo.find", Json{{"connId", "c"}, {"coll", ""}},
       "missing coll"},
      {"a key read without its key", "redis.key", Json{{"connId", "c"}}, "missing key"},
      {"a scan with a member it does not take", "redis.scan",
       Json{{"connId", "c"}, {"cursor", 0}, {"x", 1}}, "x: not a known member"},
      {"a search names no tab", "es.search", Json{{"connId", "c"}, {"tabId", "t"}},
       "tabId: not a known member"},
      {"a pipeline without a name", "mongo.pipelines.save",
       Json{{"connId", "c"}, {"db", "d"}, {"coll", "o"}, {"name", "  "}, {"pipeline", "[]"}},
       "Give the pipeline a name"},
  };
  // Each message in this table is compared in full. The history must stay as it was because
  // several rows carry a statement that could run if the bad member were ignored, such as the run
  // with "autoLimt".
  expect_refused_changing_nothing(host, cases, [&] {
    return Json{{"history", result_of(host.call("history.list"))},
                {"tree", result_of(host.call("tree.get"))}};
  });
}

}  // namespace
}  // namespace rz
