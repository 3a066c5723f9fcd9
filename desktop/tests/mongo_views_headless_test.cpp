// The MongoDB views through the real program against the scripted MongoDB
// peer: find pages with the command they put on the wire, the parts of
// typed statements, and saved pipelines through their whole life.
#include <gtest/gtest.h>

// Exercises the host's MongoDB calls from request to reply, with a new host, data folder and
// environment for each test. Tests that reach the database first check for the peer, then store
// the id from mongo_conn in conn_id, which the find and last_command helpers put into their
// requests. The peer reports the command it got last, so a test can compare what was asked with
// what was sent. Parsing takes text alone and needs neither. The macro is defined ahead of the
// includes so that the headers below it can see it.
#define RZ_MONGO_PEER RZ_SOURCE_DIR "/tests/peers/mongo/peer.py"
#include "desktop/tests/host_process.h"
#include "engines/mongo/tests/mongo_peer.h"

namespace rz {
namespace {

using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::MongoPeer;
using rz::testing::result_of;
using rz::testing::TempDir;

// The counterpart of result_of for calls that must be refused. An answer without an error is
// recorded as a failure, and the empty object returned lets the caller's own checks go on.
Json error_of(const Json& answer) {
  EXPECT_TRUE(answer.contains("error")) << to_text(answer);
  return answer.value("error", Json::object());
}

class MongoViews : public ::testing::Test {
 public:
  void SetUp() override {
    host.emplace(headless_args(dir.path() / "data"));
    // The tests compare fragments of English messages, so the language is fixed before anything
    // else is asked.
    host->call("app.locale", Json{{"lang", "en"}});
    env_id = result_of(host->call("env.save", Json{{"env", {{"name", "Dev"}}}}))["id"];
  }
  // Returns the new id without storing it; the caller assigns conn_id.
  std::string mongo_conn() {
    Json form{{"envId", env_id},     {"name", "shop"},     {"kind", "mongo"}, {"host", "127.0.0.1"},
              {"port", peer.port()}, {"database", "shop"}, {"tls", "disable"}};
    return result_of(host->call("conn.save", Json{{"conn", form}}))["id"];
  }
  // Fills in the connection and database, but leaves a coll that is present as it is, even an
  // empty one: the "missing coll" case depends on that. The whole answer is returned, so it suits
  // both result_of and error_of.
  Json find(Json params) {
    params["connId"] = conn_id;
    params["db"] = "shop";
    if (!params.contains("coll")) params["coll"] = "orders";
    return host->call("mongo.find", std::move(params));
  }
  // The command the peer received last, read by a confirmed run.
  Json last_command() {
    Json params{
        {"connId", conn_id}, {"db", "shop"}, {"stmt", "db.runCommand({peerLastCommand: 1})"}};
    Json first = host->call("run", params);
    // The first run may be answered with needs_confirm and a token. The same parameters are then
    // sent again with that token; any other answer is used as it is.
    if (first.contains("error") && first["error"]["code"] == "needs_confirm") {
      params["confirm"] = Json{{"token", first["error"]["data"]["token"]}};
      first = host->call("run", params);
    }
    return result_of(first)["results"][0]["docs"][0]["command"];
  }

  // The host is declared after the peer and the folder, so it is destroyed before them. It is
  // optional so that SetUp can start it late and a test can replace it with a second process on
  // the same folder.
  MongoPeer peer;
  TempDir dir;
  std::optional<HostProcess> host;
  std::string env_id, conn_id;
};

TEST_F(MongoViews, FindSendsTheTypedPartsAndCountsTheMatches) {
  RZ_NEED_MONGO_PEER(peer);
  conn_id = mongo_conn();
  last_command();  // the write account is open before the finds are watched

  // A trailing comment in a box stays inside its own argument.
  Json page = result_of(find({{"filter", "{qty: 3} // sold"}, {"limit", 10}}));
  ASSERT_EQ(page["docs"].size(), 10u) << to_text(page);
  for (const auto& d : page["docs"]) EXPECT_EQ(d["qty"], 3);
  // The ids go up by 7, so the matches number (248 - 3) / 7 + 1 = 36. The limit of 10 cuts the
  // page, not the total.
  EXPECT_EQ(page["total"], 36);  // ids 3, 10, ..., 248
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["limit"], 10);
  EXPECT_TRUE(page["historyId"].is_string());

  // The projection goes in as a JSON object while filter and sort are typed text; both forms are
  // accepted. With count off, total comes back null.
  page = result_of(find({{"filter", "{qty: 3}"},
                         {"projection", Json{{"item", 1}}},
                         {"sort", "{price: -1, _id: 1}"},
                         {"offset", 20},
                         {"limit", 5},
                         {"count", false}}));
  EXPECT_EQ(page["total"], nullptr);
  // Read straight after the find, because another command in between would take its place as the
  // last one.
  Json sent = last_command();
  EXPECT_EQ(sent["find"], "orders");
  EXPECT_EQ(sent["filter"], (Json{{"qty", 3}}));
  EXPECT_EQ(sent["projection"], (Json{{"item", 1}}));
  // Compared as text because key order matters in a sort: price decides, and _id breaks ties.
  EXPECT_EQ(to_text(sent["sort"]), R"({"price":-1,"_id":1})");  // order kept
  EXPECT_EQ(sent["skip"], 20);
  EXPECT_EQ(sent["limit"], 5);

  Json history = result_of(host->call("history.list", Json{{"connId", conn_id}}));
  bool found = false;
  for (const auto& h : history) {
    if (h.value("id", "") == page["historyId"]) found = true;
  }
  EXPECT_TRUE(found) << to_text(history);

  struct Refusal {
    Json params;
    std::string code, message_part;
  };
  // Each case sets one parameter, and find supplies "orders" unless the case names a collection.
  // The first filter would close its argument and add a call of its own if pasted into a
  // statement, so it has to fail as a parse error that names the box. The $where filter is well
  // formed, hence bad_request and not parse.
  const std::vector<Refusal> refusals = {
      {{{"filter", "{}).limit(1"}}, "parse", "filter: "},
      // Read alone it is one document; joined, it would swallow the rest.
      {{{"projection", "{item: 1} /* open"}}, "parse", "ends where its box ends"},
      {{{"sort", "[1]"}}, "parse", "sort must be a document, got array"},
      {{{"filter", "{$where: 'sleep(1)'}"}}, "bad_request", "Only read statements"},
      {{{"coll", ""}}, "bad_request", "missing coll"},
      {{{"coll", "boom"}}, "query", "unknown operator"},
  };
  for (const auto& r : refusals) {
    Json err = error_of(find(r.params));
    EXPECT_EQ(err.value("code", ""), r.code) << to_text(r.params) << " " << to_text(err);
    EXPECT_NE(err.value("message", "").find(r.message_part), std::string::npos) << to_text(err);
  }
}

TEST_F(MongoViews, ParseGivesEachStatementsParts) {
  struct Case {
    std::string text;
    std::string parts;  // the statements' op, kind, collection, args, cursor, write
  };
  // Cursor methods are listed apart from the call's own arguments, a semicolon separates two
  // statements, and the dot in 'a.b' stays part of the collection name. Text with nothing but a
  // comment gives an empty list and no error.
  const std::vector<Case> cases = {
      {"db.orders.find({qty: 3}, {item: 1}).sort({_id: -1}).limit(5)",
       R"([["find","collection","orders",[{"qty":3},{"item":1}],)"
       R"([{"method":"sort","args":[{"_id":-1}]},{"method":"limit","args":[5]}],false]])"},
      {"use shop; show collections",
       R"([["use","use",null,[],[],false],["showCollections","showCollections",null,[],[],false]])"},
      {"db.getCollection('a.b').deleteMany({})",
       R"([["deleteMany","collection","a.b",[{}],[],true]])"},
      {"db.runCommand({ping: 1})", R"([["runCommand","db",null,[{"ping":1}],[],false]])"},
      {"  // nothing\n", "[]"},
  };
  for (const auto& c : cases) {
    Json out = result_of(host->call("mongo.parse", Json{{"text", c.text}}));
    EXPECT_EQ(out["error"], nullptr) << c.text;
    Json parts = Json::array();
    for (const auto& s : out["statements"]) {
      parts.push_back(
          Json{s["op"], s["kind"], s["collection"], s["args"], s["cursor"], s["write"]});
      // Checks both directions: a write carries a reason, and a statement that isn't a write has
      // none.
      EXPECT_EQ(s["reason"].is_string(), s["write"].get<bool>()) << c.text;
    }
    EXPECT_EQ(to_text(parts), c.parts) << c.text;
  }
  // The parts compared above hold no trace of the name given to use, so it is checked here in its
  // own field.
  Json used = result_of(host->call("mongo.parse", Json{{"text", "use shop"}}))["statements"][0];
  EXPECT_EQ(used["database"], "shop");

  // A text that doesn't parse is an answer too, with the place of the fault.
  Json bad = result_of(host->call("mongo.parse", Json{{"text", "db.orders.find({qty: }"}}));
  EXPECT_EQ(bad["statements"], Json::array());
  EXPECT_NE(bad["error"].get<std::string>().find("at line 1, column"), std::string::npos) << bad;
}

TEST_F(MongoViews, PipelinesAreSavedListedChangedAndDeleted) {
  RZ_NEED_MONGO_PEER(peer);
  conn_id = mongo_conn();
  // Keys in extra replace the defaults, which is how one pipeline goes to "books". The raw answer
  // is returned so that refusals can be examined too.
  auto save = [&](Json extra) {
    Json p{{"connId", conn_id}, {"db", "shop"}, {"coll", "orders"}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return host->call("mongo.pipelines.save", std::move(p));
  };
  auto list = [&](const char* coll) {
    return result_of(
        host->call("mongo.pipelines", Json{{"connId", conn_id}, {"db", "shop"}, {"coll", coll}}));
  };
  const std::string stages = "[\n  {$match: {qty: 3}}, // threes\n  {$limit: 5}\n]";
  Json big = result_of(save({{"name", "threes"}, {"pipeline", stages}}));
  EXPECT_EQ(big["pipeline"], stages);  // kept as typed, comments and all
  result_of(save({{"name", "all"}, {"pipeline", "[]"}}));
  result_of(save({{"name", "books"}, {"pipeline", "[]"}, {"coll", "books"}}));
  // The second stage is a number, not a document. The count of two below also shows that this
  // refused save left nothing behind.
  EXPECT_EQ(error_of(save({{"name", "bad"}, {"pipeline", "[{$match: {}}, 1]"}}))["code"], "parse");

  Json listed = list("orders");
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["name"], "all");
  // "threes" was saved first yet is listed second, so the list is not in order of saving. The
  // entry equals the save's answer in full.
  EXPECT_EQ(listed[1], big);
  EXPECT_EQ(list("books").size(), 1u);

  // Saving with an id changes that pipeline in place. Had it made a copy, two would remain after
  // the delete below.
  Json renamed = result_of(save({{"id", big["id"]}, {"name", "three"}, {"pipeline", "[]"}}));
  EXPECT_EQ(renamed["id"], big["id"]);
  // Saved pipelines live in the workspace but never in its tree.
  EXPECT_EQ(to_text(result_of(host->call("tree.get"))).find("three"), std::string::npos);
  // The delete comes after the look at the tree, which would prove nothing once the name was gone.
  EXPECT_EQ(result_of(host->call("mongo.pipelines.delete", Json{{"id", big["id"]}})),
            Json::object());
  listed = list("orders");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "all");
  // An id that no longer exists is refused; the save does not create a new pipeline under it.
  EXPECT_EQ(error_of(save({{"id", big["id"]}, {"name", "x"}, {"pipeline", "[]"}}))["code"],
            "not_found");

  // They stay across a restart of the program.
  host->close_input();
  // The first process must have ended before the second opens the same data folder. The conn_id
  // from before the restart is used again afterwards, so the check relies on the stored id staying
  // the same.
  EXPECT_EQ(host->wait_exit(), 0);
  host.emplace(headless_args(dir.path() / "data"));
  EXPECT_EQ(list("books")[0]["name"], "books");
}

}  // namespace
}  // namespace rz
