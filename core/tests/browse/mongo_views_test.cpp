// The MongoDB views in a team workspace: who may list, save and change the
// pipelines of a collection, and the refusals a find meets before any
// server is asked.
#include <gtest/gtest.h>

#include <array>

#include "base/lang.h"
#include "core/browse/browse.h"
#include "core/runtime/dispatcher.h"
#include "core/runtime/spaces.h"
#include "core/team/policy.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "seal/secret_bytes.h"

namespace rz {
namespace {

using testing::CoreFixture;

// Tests who may list and save the saved pipelines of a MongoDB collection, and which refusals come
// before a server is needed. The small builders here make the objects of workspace t1, which the
// fixture stores together with the policy that grants the member's role. Saves and finds then go
// through dispatch by method name, while lists call mongo_pipelines directly. The test walks
// through tables of refusals first, then stores a key to let a save get one step further, so the
// order of its last steps matters.
WorkspaceObject object(std::string id, std::string type, Json read, ObjMeta meta) {
  WorkspaceObject o;
  o.id = std::move(id);
  o.env_id = "e-dev";
  o.type = std::move(type);
  o.read = std::move(read);
  o.meta = std::move(meta);
  return o;
}

// Without a share the object carries no limit of its own. The fixture sets one only on m2's
// connections: "read" lowers m1's write access in e-dev to reading, and "none" hides the
// connection.
ObjMeta meta(std::string owner, std::optional<std::string> share = std::nullopt,
             std::optional<std::string> parent = std::nullopt) {
  ObjMeta m;
  m.owner = std::move(owner);
  m.share = std::move(share);
  m.parent = std::move(parent);
  return m;
}

Json conn(std::string kind) {
  return Json{{"name", "c"}, {"kind", std::move(kind)}, {"host", "h"}, {"port", 27017}};
}

class TeamMongoViews : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    set_ui_lang(Lang::en);
    // The personal defaults are only a base: the roles, environments and objects are all assigned
    // anew below, so no default entry of theirs is left in the team.
    Workspace ws = Workspace::default_personal();
    ws.id = "t1";
    ws.team = true;
    ws.me = Me{"m1", "dev", "me@x", "u1", false};
    RoleRec dev;
    dev.id = "dev";
    dev.access = {{"e-dev", Access::write}};
    ws.roles = {dev};
    ws.envs = {{"e-dev", "Dev", false, false, "full", 1, 0}};
    const Json stages{{"db", "shop"}, {"coll", "orders"}, {"pipeline", "[]"}};
    auto pipeline = [&](std::string id, std::string name, std::string parent) {
      Json read = stages;
      read["name"] = std::move(name);
      // The parent is copied here and not moved, because meta() needs it again on the next line.
      // Both places must name the same connection.
      read["connId"] = parent;
      return object(std::move(id), "pipeline", std::move(read), meta("m2", std::nullopt, parent));
    };
    // Pipeline b is stored before a, so the list's order by name can't come from the order of
    // storing.
    ws.objects = {object("c-read", "connection", conn("mongo"), meta("m2", "read")),
                  object("c-own", "connection", conn("mongo"), meta("m1")),
                  object("c-none", "connection", conn("mongo"), meta("m2", "none")),
                  object("c-pg", "connection", conn("postgres"), meta("m1")),
                  pipeline("p-read-b", "b", "c-read"),
                  pipeline("p-read-a", "a", "c-read"),
                  pipeline("p-own", "mine", "c-own")};
    // The roles are the policy this computer holds.
    PolicyDoc held = policy_doc_of(ws);
    // The policy is taken from ws and completed with the member's role before ws is moved into its
    // handle below; after that move ws can't be read for it.
    held.members[ws.me.member_id] = ws.me.role_id;
    store_trusted_policy(*core, "t1", Trusted{1, held});
    auto handle = make_workspace_handle(std::move(ws));
    core->spaces.put("t1", handle);
  }
  void TearDown() override {
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }
  static Ctx in_team(std::string method) {
    Ctx ctx = Ctx{}.in_workspace("t1");
    ctx.method = std::move(method);
    return ctx;
  }
  Result<Json> save(Json params) {
    Json p{{"connId", "c-own"},
           {"db", "shop"},
           {"coll", "orders"},
           {"name", "n"},
           {"pipeline", "[{$match: {qty: 3}}]"}};
    // Each given key replaces or adds one field of a valid save, so a case differs from a good
    // request in one point: {"connId": "c-read"} keeps the name, the collection and the pipeline
    // as they are.
    for (auto& [k, v] : params.items()) p[k] = v;
    return block(dispatch(core, in_team("mongo.pipelines.save"), "mongo.pipelines.save", p));
  }
  Result<Json> list(const std::string& conn_id, const std::string& coll = "orders") {
    return mongo_pipelines(core, in_team("mongo.pipelines"), conn_id, "shop", coll);
  }
};

TEST_F(TeamMongoViews, ReadAccessListsWriteAccessSaves) {
  auto listed = list("c-read");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], "p-read-a");  // by name
  EXPECT_EQ((*listed)[1]["name"], "b");
  // A collection without pipelines is an empty list, not an error.
  EXPECT_EQ((*list("c-read", "books")).size(), 0u);

  struct Refusal {
    Json params;
    std::string code, message;
  };
  // The double braces make params an object with one key. A single pair of braces would make an
  // array of two strings, whose items() would give the keys 0 and 1 and leave the request valid.
  // Stages are counted from one in the messages, so the 3 in the second place is stage 2.
  const std::vector<Refusal> refusals = {
      {{{"connId", "c-read"}}, "forbidden", "You don't have write access to this connection"},
      // Moving someone's read-only pipeline onto an own connection.
      {{{"id", "p-read-a"}}, "forbidden", "You don't have write access to this connection"},
      {{{"id", "c-own"}}, "not_found", "Not found"},
      {{{"connId", "c-none"}}, "forbidden", "You can't see this connection"},
      {{{"connId", "nope"}}, "not_found", "Connection not found"},
      {{{"connId", "c-pg"}}, "unsupported", "mongo_pipelines_save is not available for postgres"},
      {{{"name", "  "}}, "bad_request", "Give the pipeline a name"},
      {{{"pipeline", "{$match: {}}"}}, "parse", "pipeline must be an array of stages, got object"},
      {{{"pipeline", "[{$match: {}}, 3]"}},
       "parse",
       "pipeline stage 2 must be a document, got int"},
      {{{"pipeline", "[{$match: "}}, "parse", ""},
  };
  for (const auto& r : refusals) {
    auto out = save(r.params);
    ASSERT_FALSE(out) << to_text(r.params);
    EXPECT_EQ(out.error().code, r.code) << to_text(r.params) << " " << out.error().message;
    // An empty message means that only the code is compared, as for the pipeline text that breaks
    // off in the middle.
    if (!r.message.empty()) {
      EXPECT_EQ(out.error().message, r.message) << to_text(r.params);
    }
  }
  // Past every check, a team's save is sealed under its connection's key,
  // then waits for the team's cloud copy, which needs a signed-in account.
  EXPECT_EQ(save(Json::object()).error().message,
            "This computer doesn't hold this connection's key yet");
  // With a key stored for c-own the same request passes the key check and stops at the next one,
  // the missing sign-in.
  ASSERT_TRUE(save_key(*core, "t1", "c-own", "read", 0, seal::SecretBytes::random(32)));
  EXPECT_EQ(save(Json::object()).error().code, "signed_out");
  // p-own belongs to m2, yet m1 gets as far as with a new pipeline: write access to the connection
  // decides, not who owns the pipeline.
  EXPECT_EQ(save(Json{{"id", "p-own"}}).error().code, "signed_out");

  // A list meets the same refusals as a save, in its own name.
  const std::vector<std::array<std::string, 3>> list_refusals = {
      {"c-none", "forbidden", "You can't see this connection"},
      {"nope", "not_found", "Connection not found"},
      {"p-own", "not_found", "Connection not found"},
      {"c-pg", "unsupported", "mongo_pipelines is not available for postgres"},
  };
  // p-own does exist in the workspace, but as a pipeline; an id of another type is answered like
  // an unknown one.
  for (const auto& [conn_id, code, message] : list_refusals) {
    auto out = list(conn_id);
    ASSERT_FALSE(out) << conn_id;
    EXPECT_EQ(out.error().code, code) << conn_id;
    EXPECT_EQ(out.error().message, message) << conn_id;
  }
  // Still the one pipeline from SetUp: the saves that failed above left nothing in the list.
  EXPECT_EQ(list("c-own")->size(), 1u);
  // Both finds name a connection that is refused for itself, the first for its share and the
  // second for its kind, so the made-up host "h" is never needed.
  auto find = block(dispatch(core, in_team("mongo.find"), "mongo.find",
                             Json{{"connId", "c-none"}, {"db", "shop"}, {"coll", "orders"}}));
  EXPECT_EQ(find.error().code, "forbidden");
  find = block(dispatch(core, in_team("mongo.find"), "mongo.find",
                        Json{{"connId", "c-pg"}, {"db", "shop"}, {"coll", "orders"}}));
  EXPECT_EQ(find.error().code, "unsupported");
}

}  // namespace
}  // namespace rz
