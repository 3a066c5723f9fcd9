// Editing a workspace through the dispatcher, as the front end does:
// environments, connections and tunnels with their secrets kept, cleared
// and replaced, the tree the edits leave, moves, copies and deletes.
#include <gtest/gtest.h>

#include <regex>

#include "base/lang.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/pins.h"
#include "core/workspace/records.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"

namespace rz {
namespace {

using testing::CoreFixture;

// Fixture for the edit tests. Its helpers wrap a dispatcher call in the outcome the test expects,
// success through `ok` or an error through `refused`, and hand back something usable either way.
// The builders return what later steps need: an id for environments and tunnels, the whole saved
// record for connections.
class WorkspaceEdit : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The messages compared below are English texts, so the language is set before the first call
    // of the test.
    set_ui_lang(Lang::en);
  }
  void TearDown() override {
    // The language is set outside the fixture object and would outlast it. It goes back to zh,
    // whatever it was before the test.
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }

  // Reports a failed call without ending the test and returns a null Json in its place, so the
  // `r.error()` text appears in the output instead of a read of an empty result.
  Json ok(const std::string& method, Json params = nullptr) {
    auto r = call(method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().debug());
    return r ? *r : Json();
  }
  // The reverse of `ok`: an unexpected success is reported with its answer, and the empty RpcError
  // returned then makes the caller's comparison of code or message fail too.
  RpcError refused(const std::string& method, Json params = nullptr) {
    auto r = call(method, std::move(params));
    EXPECT_FALSE(r) << method << " answered " << (r ? to_text(*r) : "");
    return r ? RpcError{} : r.error();
  }
  // `extra` carries further fields such as `protected` or `id`; the name is written into it last
  // and so wins over one given there.
  std::string env(const std::string& name, Json extra = Json::object()) {
    extra["name"] = name;
    return ok("env.save", Json{{"env", extra}})["id"];
  }
  // Fills in name, host and port only where the form lacks them, so a test can still send its own
  // values. An edit is a whole form as well: sending just an id and a read user renames the
  // connection to "db".
  Json conn(const std::string& env_id, Json form, Json secrets = Json::object()) {
    form["envId"] = env_id;
    if (!form.contains("name")) form["name"] = "db";
    if (!form.contains("host")) form["host"] = "127.0.0.1";
    if (!form.contains("port")) form["port"] = 5432;
    return ok("conn.save", Json{{"conn", form}, {"secrets", secrets}});
  }
  std::string tunnel(const std::string& env_id, const std::string& name,
                     Json secrets = Json::object()) {
    Json form{{"envId", env_id}, {"name", name}, {"host", "bastion"}, {"user", "u"}};
    return ok("tunnel.save", Json{{"tunnel", form}, {"secrets", secrets}})["id"];
  }
  // Goes past the dispatcher, because the replies to the front end carry flags such as
  // `hasReadPassword` and not the secrets. This is how the tests see which secret was really kept.
  ResolvedConnection resolved(const std::string& id) {
    auto r = resolve_connection(core, Ctx{}, id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ResolvedConnection{};
  }
  Json tree() { return ok("tree.get"); }
  // Needed after `save_object`, which writes an object without going through the dispatcher. A
  // failed assertion here leaves only this helper; the test itself runs on.
  void refresh() {
    auto r = block(tree_refresh(core, Ctx{}));
    ASSERT_TRUE(r) << r.error();
  }
  // The result points into `t`, so the tree must live as long as the pointer is used. It is null
  // when the id isn't listed.
  const Json* env_entry(const Json& t, const std::string& id) {
    for (const auto& e : t["envs"]) {
      if (e["id"] == id) return &e;
    }
    return nullptr;
  }
  // Keeps the order of the list, so comparing the result checks the sorting as well as the
  // content.
  std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["name"]);
    return out;
  }
  // Reads the first column of the last row as a number. It serves for single values such as a
  // `deleted` flag as well as for COUNT(*), and no count can be mistaken for the starting -1.
  std::int64_t count(std::string_view sql) {
    std::int64_t n = -1;
    // A failed read leaves -1, which the checks catch.
    (void)core->store->exec(sql, {}, [&n](const SqlRow& row) -> Result<void> {
      n = row.integer(0).value_or(-1);
      return {};
    });
    return n;
  }
};

TEST_F(WorkspaceEdit, EnvironmentsAreCreatedChangedAndOrdered) {
  Json made = ok("env.save", Json{{"env", {{"name", "  Dev  "}}}});
  // The name is stored without its surrounding spaces, which is also why " Prod " collides with
  // "Prod" further down.
  EXPECT_EQ(made["name"], "Dev");
  // Orders given at creation start at 1, and the next environment gets 2.
  EXPECT_EQ(made["order"], 1);
  EXPECT_EQ(made["aiPolicy"], "full");
  EXPECT_EQ(made["protected"], false);
  EXPECT_EQ(made["connections"], Json::array());
  EXPECT_FALSE(made.contains("pending"));
  // The pattern is that of a version 4 UUID in lower case: the third group has to start with 4.
  EXPECT_TRUE(std::regex_match(
      made["id"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  // Its keys exist from the start, one per slot at epoch 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM keys WHERE epoch = 1"), 2);

  // The default policy depends on protection at creation: "full" for an open environment, "schema"
  // for a protected one. A policy named in the form wins, as Stage shows by being protected with
  // "full".
  Json prod = ok("env.save", Json{{"env", {{"name", "Prod"}, {"protected", true}}}});
  EXPECT_EQ(prod["aiPolicy"], "schema");
  EXPECT_EQ(prod["order"], 2);
  EXPECT_EQ(
      ok("env.save",
         Json{{"env", {{"name", "Stage"}, {"protected", true}, {"aiPolicy", "full"}}}})["aiPolicy"],
      "full");
  // Made protected later, an environment keeps its policy.
  EXPECT_EQ(
      ok("env.save",
         Json{{"env", {{"id", made["id"]}, {"name", "Dev"}, {"protected", true}}}})["aiPolicy"],
      "full");

  struct Refusal {
    Json env;
    const char* message;
  };
  // A blank name counts as none once trimmed. The duplicate check covers a rename as well as a
  // creation, hence the case that carries an existing id. Policies are matched by exact case, so
  // "Full" is refused and the message names the field.
  const Refusal refusals[] = {
      {Json{{"name", " "}}, "The environment needs a name"},
      {Json{{"name", " Prod "}}, "An environment with this name already exists"},
      {Json{{"id", made["id"]}, {"name", "Prod"}}, "An environment with this name already exists"},
      {Json{{"name", "New"}, {"aiPolicy", "Full"}},
       "env.aiPolicy: expected one of full, schema or off"},
  };
  for (const auto& r : refusals) {
    auto e = refused("env.save", Json{{"env", r.env}});
    EXPECT_EQ(e.code, "bad_request");
    EXPECT_EQ(e.message, r.message) << to_text(r.env);
  }
  ok("env.save", Json{{"env", {{"id", made["id"]}, {"name", "Dev"}}}});  // its own name
  ok("env.save", Json{{"env", {{"name", "prod"}}}});                     // case differs
  // An order of 2.5 is not an error: the environment still answers 2, the order it had from its
  // creation. A negative whole number is taken as sent.
  EXPECT_EQ(ok("env.save",
               Json{{"env", {{"id", prod["id"]}, {"name", "Prod"}, {"order", 2.5}}}})["order"],
            2);
  EXPECT_EQ(
      ok("env.save", Json{{"env", {{"id", prod["id"]}, {"name", "Prod"}, {"order", -4}}}})["order"],
      -4);

  // Reorder: an unknown id still takes its position.
  ok("env.reorder", Json{{"ids", {prod["id"], "nope", made["id"]}}});
  Json t = tree();
  // Positions count from 0, so the list gives Prod 0, "nope" 1 and Dev 2.
  EXPECT_EQ((*env_entry(t, prod["id"]))["order"], 0);
  EXPECT_EQ((*env_entry(t, made["id"]))["order"], 2);
  // The tree lists environments by rising order, so the one moved to 0 comes first.
  EXPECT_EQ(t["envs"][0]["id"], prod["id"]);
}

TEST_F(WorkspaceEdit, DeletingAnEnvironmentMarksEverythingInIt) {
  std::string dev = env("Dev");
  std::string keep = env("Keep");
  std::string c = conn(dev, Json::object())["id"];
  tunnel(dev, "jump");
  std::string other = conn(keep, Json::object())["id"];
  // An unknown id is refused, and the counts below show that nothing beyond Dev and its content
  // was marked.
  EXPECT_EQ(refused("env.delete", Json{{"id", "nope"}}).code, "not_found");
  ok("env.delete", Json{{"id", dev}});
  Json t = tree();
  EXPECT_EQ(t["envs"].size(), 1u);
  EXPECT_EQ(t["envs"][0]["connections"][0]["id"], other);
  // Deleting marks rows and leaves them in the table. The two objects are the connection and the
  // tunnel of Dev; the connection in Keep stays unmarked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE deleted = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM envs WHERE deleted = 1"), 1);
  // A connection marked along with its environment is gone for later calls, just as if its id were
  // unknown.
  EXPECT_EQ(refused("conn.delete", Json{{"id", c}}).code, "not_found");
}

TEST_F(WorkspaceEdit, ConnectionSecretsAreKeptClearedAndReplaced) {
  std::string dev = env("Dev");
  // The options carry two secrets of their own, `apiKey` and `password`, beside the harmless
  // `ssl`, to show what becomes of each on saving and on showing.
  Json first = conn(dev,
                    Json{{"name", " main "},
                         {"readUser", "reader"},
                         {"writeUser", "admin"},
                         {"options", {{"apiKey", "k"}, {"password", "p"}, {"ssl", true}}}},
                    Json{{"readPassword", "read pw 1!"},
                         {"writePassword", "write pw 1!"},
                         {"esApiKey", "es key 1!"}});
  const std::string id = first["id"];
  EXPECT_EQ(first["name"], "main");
  EXPECT_EQ(first["readUser"], "reader");
  EXPECT_EQ(first["writeUser"], "admin");
  EXPECT_EQ(first["hasReadPassword"], true);
  EXPECT_EQ(first["hasWritePassword"], true);
  EXPECT_EQ(first["hasEsApiKey"], true);
  // Both secrets are left out of the reply. They fare differently in the store: the resolved
  // options below still hold `password`, while `apiKey` was not kept.
  EXPECT_EQ(first["options"], Json({{"ssl", true}}));
  EXPECT_EQ(first["mine"], true);
  EXPECT_EQ(first["access"], "write");
  EXPECT_FALSE(first.contains("transferredFrom"));
  // No secret reaches the front end, nor the stored rows in the clear.
  const std::string tree_text = to_text(tree());
  for (const char* secret : {"read pw 1!", "write pw 1!", "es key 1!"}) {
    EXPECT_EQ(tree_text.find(secret), std::string::npos) << secret;
  }
  // Looks for the plain passwords inside the sealed columns. The expected 0 also proves that the
  // query ran, since a failed one gives -1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE sealed_read LIKE '%read pw 1!%' OR "
                  "sealed_write LIKE '%write pw 1!%'"),
            0);

  // An empty secrets object keeps all three.
  conn(dev, Json{{"id", id}, {"name", "main"}, {"readUser", "reader"}});
  // The form named neither the write user nor the options, and both secrets and options come
  // through from the stored record. The read password and the API key sit in the body, the write
  // password in the separate write part.
  auto r = resolved(id);
  EXPECT_EQ(r.body.read_password, "read pw 1!");
  EXPECT_EQ(r.write->write_password, "write pw 1!");
  EXPECT_EQ(r.body.es_api_key, "es key 1!");
  EXPECT_EQ(r.body.options, Json({{"password", "p"}, {"ssl", true}}));

  // An empty text clears; another text replaces exactly as sent.
  Json cleared = conn(dev, Json{{"id", id}, {"readUser", "reader"}},
                      Json{{"writePassword", ""}, {"readPassword", " r2 "}});
  EXPECT_EQ(cleared["hasWritePassword"], false);
  // The API key was not mentioned in the secrets, so it stays, while the read password keeps the
  // spaces around it because secrets are not trimmed.
  r = resolved(id);
  EXPECT_FALSE(r.write->write_password);
  EXPECT_EQ(r.body.read_password, " r2 ");
  EXPECT_EQ(r.body.es_api_key, "es key 1!");

  // Only a write account: the read account is a copy, shown as none.
  Json soft = conn(dev, Json{{"id", id}, {"readUser", ""}, {"writeUser", "admin"}},
                   Json{{"readPassword", ""}, {"writePassword", "w3"}});
  // With the read account cleared and a write account given, the stored read account becomes a
  // copy of the write one. The reply shows no read user and no read password, so the user isn't
  // shown an account they never entered.
  EXPECT_EQ(soft["softReadOnly"], true);
  EXPECT_EQ(soft["readUser"], nullptr);
  EXPECT_EQ(soft["hasReadPassword"], false);
  // The copy is what a read connection uses: its password is "w3", the one sent for the write
  // account.
  EXPECT_EQ(resolved(id).body.read_password, "w3");
}

TEST_F(WorkspaceEdit, ConnectionSaveRefusals) {
  std::string dev = env("Dev");
  std::string t = tunnel(dev, "jump");
  struct Case {
    Json params;
    const char* code;
    const char* message;
  };
  // Sent as raw parameters, because `conn` would fill the gaps these cases are about. Port 0 is
  // answered with a message naming `conn.port`, which differs from the "Invalid port" of
  // `merge_conn_form`. The last case uses the id of an existing tunnel.
  const Case cases[] = {
      {Json::object(), "bad_request", "missing conn"},
      {Json{{"conn", {{"name", "n"}, {"host", "h"}, {"port", 1}}}}, "bad_request",
       "missing conn.envId"},
      {Json{{"conn", {{"envId", "nope"}, {"name", "n"}, {"host", "h"}, {"port", 1}}}}, "not_found",
       "Environment not found"},
      {Json{{"conn",
             {{"envId", dev}, {"name", "n"}, {"host", "h"}, {"port", 1}, {"tunnelId", "x"}}}},
       "not_found", "Tunnel not found"},
      {Json{{"conn", {{"envId", dev}, {"name", "n"}, {"host", "h"}, {"port", 0}}}}, "bad_request",
       "conn.port: expected a whole number from 1 to 65535"},
      // A connection can't take over a tunnel's id.
      {Json{{"conn", {{"envId", dev}, {"id", t}, {"name", "n"}, {"host", "h"}, {"port", 1}}}},
       "not_found", "Connection not found"},
  };
  for (const auto& c : cases) {
    auto e = refused("conn.save", c.params);
    EXPECT_EQ(e.code, c.code) << to_text(c.params);
    EXPECT_EQ(e.message, c.message) << to_text(c.params);
  }
  // A refused save leaves no row behind, so the count is 0 after the whole table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE type = 'connection'"), 0);
  // An empty tunnel id means a direct connection and is stored as null, not looked up as a tunnel
  // named "".
  Json direct = conn(dev, Json{{"tunnelId", ""}});
  EXPECT_EQ(direct["tunnelId"], nullptr);
  Json via = conn(dev, Json{{"name", "via"}, {"tunnelId", t}});
  EXPECT_EQ(via["tunnelId"], t);
}

TEST_F(WorkspaceEdit, AStoredBodyThatNoLongerReadsIsNotOverwrittenBlindly) {
  std::string dev = env("Dev");
  std::string id = conn(dev, Json::object(), Json{{"readPassword", "r1"}})["id"];
  // The stored read part loses a required key (as an older or damaged
  // writer could leave it).
  ASSERT_TRUE(
      save_object(core, Ctx{}, dev, id, "connection", Json{{"name", "db"}}, Json::object()));
  // The row was written past the dispatcher, so the tree is loaded again before it is asked for.
  refresh();
  // The tree still lists it, with empty texts and the write part's flags.
  const Json shown = tree()["envs"][0]["connections"][0];
  // The stored part did hold the name "db", yet an empty text is shown: a body that can't be read
  // is given up whole, not rescued field by field.
  EXPECT_EQ(shown["name"], "");
  EXPECT_EQ(shown["host"], "");
  EXPECT_EQ(shown["port"], 0);
  EXPECT_EQ(shown["tls"], "");
  EXPECT_EQ(shown["options"], Json::object());
  EXPECT_EQ(shown["hasReadPassword"], false);
  // Saving without secrets means keeping the stored ones, and those can't be read here. The
  // refusal carries the reader's own fault; a save that went through would lose the secrets
  // without a word.
  auto e = refused("conn.save", Json{{"conn", {{"envId", dev}, {"id", id}, {"name", "renamed"}}}});
  EXPECT_EQ(e.code, "bad_request");
  EXPECT_TRUE(e.message.starts_with("invalid data: ")) << e.message;
  // With all three secrets stated, new or empty, nothing has to be kept from the unreadable body,
  // so this save goes through and repairs the record.
  Json full = conn(dev, Json{{"id", id}, {"name", "renamed"}},
                   Json{{"readPassword", "r2"}, {"writePassword", ""}, {"esApiKey", ""}});
  EXPECT_EQ(full["name"], "renamed");
  EXPECT_EQ(resolved(id).body.read_password, "r2");

  // The same for a tunnel.
  std::string t = tunnel(dev, "jump", Json{{"password", "p"}});
  // A tunnel has no write part, hence the nullopt. The body lacks host, port, user and auth, which
  // the tunnel reader requires.
  ASSERT_TRUE(save_object(core, Ctx{}, dev, t, "tunnel", Json{{"name", "jump"}}, std::nullopt));
  refresh();
  EXPECT_TRUE(
      refused("tunnel.save",
              Json{{"tunnel",
                    {{"envId", dev}, {"id", t}, {"name", "j"}, {"host", "h"}, {"user", "u"}}}})
          .message.starts_with("invalid data: "));
}

TEST_F(WorkspaceEdit, PinsFollowTheFormAndNeverMoveBetweenWorkspaces) {
  std::string dev = env("Dev");
  std::string id = conn(dev, Json::object())["id"];
  // A pin is kept apart from the connection's own record, under its kind and the object's id. The
  // tree shows it at once, without a refresh.
  ASSERT_TRUE(save_pin(*core->store, kCertPin, id, "ab12"));
  EXPECT_EQ(tree()["envs"][0]["connections"][0]["pinnedCert"], "ab12");
  conn(dev, Json{{"id", id}});
  EXPECT_EQ(load_pin(*core->store, kCertPin, id), "ab12");  // no key: kept
  // An empty text removes the pin, while the save before it, which left the key out, did not.
  Json cleared = conn(dev, Json{{"id", id}, {"pinnedCert", ""}});
  EXPECT_EQ(cleared["pinnedCert"], nullptr);
  EXPECT_FALSE(load_pin(*core->store, kCertPin, id));

  std::string t = tunnel(dev, "jump");
  ASSERT_TRUE(save_pin(*core->store, kSshPin, t, "SHA256:abc"));
  Json form{{"envId", dev}, {"id", t}, {"name", "jump"}, {"host", "h"}, {"user", "u"}};
  ok("tunnel.save", Json{{"tunnel", form}});
  EXPECT_TRUE(load_pin(*core->store, kSshPin, t));
  // Leaving `hostKey` out and sending it as null are two different requests: the first save kept
  // the pin, this one drops it.
  form["hostKey"] = nullptr;
  EXPECT_EQ(ok("tunnel.save", Json{{"tunnel", form}})["hostKey"], nullptr);
  EXPECT_FALSE(load_pin(*core->store, kSshPin, t));

  // An id held by another workspace, or named by a pin, can't be created
  // here: it would inherit trust given elsewhere.
  ASSERT_TRUE(
      core->store->exec("INSERT INTO objects (ws, id, env_id, type, epoch) VALUES "
                        "('personal:other', 'taken', 'e', 'connection', 1)"));
  ASSERT_TRUE(save_pin(*core->store, kCertPin, "pinned", "cd34"));
  // "taken" exists as an object of another workspace, "pinned" only as a pin without an object.
  // Either is enough to refuse the id, here as bad_request and not as not_found.
  for (const char* chosen : {"taken", "pinned"}) {
    auto e = refused(
        "conn.save",
        Json{
            {"conn", {{"envId", dev}, {"id", chosen}, {"name", "n"}, {"host", "h"}, {"port", 1}}}});
    EXPECT_EQ(e.code, "bad_request") << chosen;
  }
}

TEST_F(WorkspaceEdit, DeletesRemoveOnlyTheirOwnKind) {
  std::string dev = env("Dev");
  std::string c = conn(dev, Json{{"name", "prod"}})["id"];
  std::string t = tunnel(dev, "jump");
  // Connections a and b both go through the tunnel, which gives the refusals below their two names
  // and, once a is deleted, their single one.
  std::string c2 = conn(dev, Json{{"name", "a"}, {"tunnelId", t}})["id"];
  conn(dev, Json{{"name", "b"}, {"tunnelId", t}});
  ASSERT_TRUE(save_object(core, Ctx{}, dev, "p1", "pipeline", Json{{"name", "p"}, {"connId", c}},
                          std::nullopt));
  refresh();

  // A saved pipeline belongs to a connection.
  EXPECT_EQ(save_object(core, Ctx{}, dev, "p2", "pipeline", Json{{"connId", t}}, std::nullopt)
                .error()
                .message,
            "Connection not found");
  // An id that exists but belongs to another kind is answered with the kind asked for, "Connection
  // not found"; an id that exists nowhere gets the plain "Not found".
  EXPECT_EQ(refused("conn.delete", Json{{"id", t}}).message, "Connection not found");
  EXPECT_EQ(refused("conn.delete", Json{{"id", "p1"}}).message, "Connection not found");
  EXPECT_EQ(refused("conn.delete", Json{{"id", "nope"}}).message, "Not found");
  EXPECT_EQ(refused("mongo.pipelines.delete", Json{{"id", c}}).code, "not_found");
  EXPECT_EQ(refused("tunnel.delete", Json{{"id", c}}).message, "Tunnel not found");
  // A tunnel in use can't be deleted. The message names the connections to change first, and its
  // wording turns from "them" to "it" once b alone is left.
  EXPECT_EQ(refused("tunnel.delete", Json{{"id", t}}).message,
            "Still used by a, b: switch them to Direct or another tunnel first");
  EXPECT_EQ(refused("tunnel.delete", Json{{"id", t}}).code, "in_use");
  ok("conn.delete", Json{{"id", c2}});
  // Reads the flag itself: 1 means the row is still there and marked as deleted.
  EXPECT_EQ(count("SELECT deleted FROM objects WHERE id = '" + c2 + "'"), 1);
  EXPECT_EQ(refused("tunnel.delete", Json{{"id", t}}).message,
            "Still used by b: switch it to Direct or another tunnel first");
  ok("mongo.pipelines.delete", Json{{"id", "p1"}});
  ok("conn.delete", Json{{"id", c}});
  // The three are c2, p1 and c. The refused deletes marked nothing, so the tunnel and connection b
  // are still in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE deleted = 1"), 3);
}

TEST_F(WorkspaceEdit, MovesCarryTunnelsAlong) {
  std::string dev = env("Dev");
  std::string prod = env("Prod", Json{{"protected", true}});
  // Two tunnels set up the two situations: "jump" is shared by a and b, "solo-jump" serves the
  // connection solo alone.
  std::string t = tunnel(dev, "jump");
  std::string a = conn(dev, Json{{"name", "a"}, {"tunnelId", t}})["id"];
  std::string solo_t = tunnel(dev, "solo-jump");
  std::string solo = conn(dev, Json{{"name", "solo"}, {"tunnelId", solo_t}})["id"];
  std::string b = conn(dev, Json{{"name", "b"}, {"tunnelId", t}})["id"];

  // Dragging onto its own environment moves nothing, even without dryRun.
  Json same = ok("obj.move", Json{{"id", a}, {"envId", dev}});
  EXPECT_EQ(same["moves"], Json::array());
  EXPECT_EQ(same["from"], "Dev");

  // A connection takes its tunnel along only if no other connection uses it. Moving a would pull
  // "jump" away from b, so the move is refused and the message offers the way out.
  auto e = refused("obj.move", Json{{"id", a}, {"envId", prod}});
  EXPECT_EQ(e.message,
            "This connection goes through the SSH tunnel \"jump\", which b also use. Drag the "
            "tunnel to Prod to move them all together");

  // A dry run answers with the plan, the connection first and then its tunnel, and with the
  // protection of both environments. Nothing is moved, as the empty list in Prod shows.
  Json dry = ok("obj.move", Json{{"id", solo}, {"envId", prod}, {"dryRun", true}});
  EXPECT_EQ(dry["moves"],
            Json::parse(R"([{"id":")" + solo + R"(","type":"connection","name":"solo"},{"id":")" +
                        solo_t + R"(","type":"tunnel","name":"solo-jump"}])"));
  EXPECT_EQ(dry["toProtected"], true);
  EXPECT_EQ(dry["fromProtected"], false);
  EXPECT_EQ(names((*env_entry(tree(), prod))["connections"]), std::vector<std::string>{});

  // Moving a tunnel moves its connections too: "jump", a and b make three.
  Json moved = ok("obj.move", Json{{"id", t}, {"envId", prod}});
  EXPECT_EQ(moved["moves"].size(), 3u);
  Json t2 = tree();
  EXPECT_EQ(names((*env_entry(t2, prod))["connections"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names((*env_entry(t2, prod))["tunnels"]), (std::vector<std::string>{"jump"}));
  // Moved parts are sealed under the new environment's keys and still open.
  Workspace fresh = *load_workspace(*core, "personal");
  for (const auto& o : fresh.objects) {
    if (o.id == a) {
      EXPECT_EQ(o.env_id, prod);
      EXPECT_TRUE(o.read);
      EXPECT_TRUE(o.write);
    }
  }
  // A connection whose tunnel is already there moves alone.
  std::string c = conn(dev, Json{{"name", "c"}, {"tunnelId", t}})["id"];
  EXPECT_EQ(ok("obj.move", Json{{"id", c}, {"envId", prod}})["moves"].size(), 1u);

  ASSERT_TRUE(save_object(core, Ctx{}, dev, "p1", "pipeline", Json{{"name", "p"}, {"connId", a}},
                          std::nullopt));
  refresh();
  // The kind is checked only for a real move: the same pipeline sent to the environment it is
  // already in gets an empty list of moves.
  EXPECT_EQ(refused("obj.move", Json{{"id", "p1"}, {"envId", prod}}).message,
            "Only connections and SSH tunnels can move");
  EXPECT_EQ(ok("obj.move", Json{{"id", "p1"}, {"envId", dev}})["moves"], Json::array());
  // An unknown target environment is answered as forbidden, unlike `env.delete`, which calls an
  // unknown id not_found.
  EXPECT_EQ(refused("obj.move", Json{{"id", a}, {"envId", "nope"}}).code, "forbidden");
  EXPECT_EQ(refused("obj.move", Json{{"envId", dev}}).message, "missing id");
}

}  // namespace
}  // namespace rz
