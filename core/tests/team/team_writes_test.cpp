// Saved pipelines, moves and trusted fingerprints of a team workspace go
// to the team's cloud copy (the peer) first and are stored here with the
// version it answered; the peer's copy opens under the right keys.
#include "base/lang.h"
#include "core/browse/browse.h"
#include "core/runtime/dispatcher.h"
#include "core/team/keys.h"
#include "core/team/sync.h"
#include "core/team/team_records.h"
#include "core/tests/team/held_policy.h"
#include "core/tests/team/two_computers.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::maker_site_call;
using testing::TwoComputers;

// Every test here reaches the same team workspace through this id: SetUp posts a model under it,
// and ctx, cloud_object and local all look it up again.
constexpr const char* kWs = "w-team";

// Seals the JSON text of one object part with the key and binds it to the context, so it opens
// only when the same context is given again. The result is unpadded base64, the form that `opened`
// decodes.
std::string seal_text(const seal::SecretBytes& key, const Json& part, const std::string& context) {
  const std::string text = to_text(part);
  return seal::b64_encode_nopad(
      seal::seal_sym(key.fixed<32>(), seal::as_bytes(text), seal::as_bytes(context)));
}

// Ann's laptop is an Admin of a team whose cloud copy is the peer's. Tests write through the
// laptop's core, then compare two views: `cloud_object` for what the peer holds and `local` for
// what the laptop stored.
class TeamWrites : public TwoComputers {
 protected:
  void SetUp() override {
    TwoComputers::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so without this
    // check the lines below would use a laptop that may not have been set up.
    if (HasFatalFailure() || IsSkipped()) return;
    set_ui_lang(Lang::en);
    conn_key = seal::SecretBytes::random(32);
    const Json body = {{"name", "orders"}, {"kind", "mongo"}, {"host", "h"}, {"port", 27017}};
    // The roles differ on purpose: dev has an entry for both environments, ro has no access member
    // at all, aud has one for e1 only, and the built-in admin has none. The connection c1 starts
    // in e1 at version 1 and epoch 1, which later version checks count from.
    Json model = {
        {"id", kWs},
        {"version", 3},
        {"workspace", {{"name", "Ops"}, {"teamId", "t1"}}},
        {"roles",
         Json::array(
             {{{"id", "admin"}, {"name", "Admin"}, {"builtin", true}},
              {{"id", "dev"},
               {"name", "Developer"},
               {"access", {{"e1", "write"}, {"e2", "read"}}},
               {"version", 1}},
              {{"id", "ro"}, {"name", "Read-Only"}, {"version", 1}},
              {{"id", "aud"}, {"name", "Auditor"}, {"access", {{"e1", "read"}}}, {"version", 2}}})},
        {"members", Json::array({{{"id", "m-ann"},
                                  {"userId", "u-ann"},
                                  {"email", "ann@example.com"},
                                  {"roleId", "admin"},
                                  {"status", "active"}}})},
        {"envs", Json::array({{{"id", "e1"}, {"name", "Dev"}}, {{"id", "e2"}, {"name", "Prod"}}})},
        {"objects",
         Json::array({{{"id", "c1"},
                       {"envId", "e1"},
                       {"type", "connection"},
                       {"epoch", 1},
                       {"version", 1},
                       {"sealedRead",
                        seal_text(conn_key, body, object_context("c1", "connection", "read"))},
                       {"ownerId", "m-ann"}}})}};
    maker_site_call("/_peer_team/workspace", model);
    // The epoch here has to match the epoch 1 that the model gives c1, and the key has to be the
    // one that sealed its read part.
    ASSERT_TRUE(save_key(*laptop.core, kWs, "c1", "read", 1, conn_key));
    ASSERT_TRUE(save_key(*laptop.core, kWs, "", "team", 1, seal::SecretBytes::random(32)));
    ASSERT_TRUE(save_key(*laptop.core, kWs, "", "master", 1, seal::SecretBytes::random(32)));
    // The full sync brings the peer's model into the laptop's store, so it has to follow the
    // posting of the model and come before anything that loads the workspace.
    ASSERT_TRUE(block(sync_team_with(laptop.core, ctx(), laptop.cloud, true)));
    // Ann's computer confirmed the team's roles.
    testing::trust_stored_policy(laptop.core, kWs);
  }
  void TearDown() override {
    // The language is set without naming a core, so it would outlive this fixture's computers if
    // it were not set back here.
    set_ui_lang(Lang::zh);
    TwoComputers::TearDown();
  }
  static Ctx ctx() { return Ctx{}.in_workspace(kWs); }

  // The peer's copy of an object.
  Json cloud_object(const std::string& id) {
    // Each call fetches the peer's model afresh and returns a copy, so a test has to call again
    // after a write to see its effect. An unknown id records a failure and yields an empty object,
    // whose members then compare unequal to the expected values.
    const Json model = testing::team_peer_model(kWs);
    const Json ws = model.value("workspace", Json::object());
    for (const auto& o : ws.value("objects", Json::array()))
      if (o.value("id", "") == id) return o;
    ADD_FAILURE() << "the cloud holds no " << id << ": " << to_text(model);
    return Json::object();
  }
  // The peer's sealed read part opened with the connection's key.
  Json opened(const Json& object, const std::string& id, const std::string& type) {
    // The id and type are part of the sealing context, so a part sealed for another object or
    // another type fails to open even under the right key. The checks are EXPECT with an explicit
    // return because gtest's ASSERT can't be used in a function that returns a value.
    auto sealed = seal::b64_decode_nopad(object.value("sealedRead", ""));
    EXPECT_TRUE(sealed);
    if (!sealed) return nullptr;
    auto plain = seal::open_sym(conn_key.fixed<32>(), *sealed,
                                seal::as_bytes(object_context(id, type, "read")));
    EXPECT_TRUE(plain) << "the cloud's copy does not open under the connection's key";
    if (!plain) return nullptr;
    return parse_json(std::string(plain->begin(), plain->end())).value_or(Json(nullptr));
  }
  // The pointer leads into `held`, which the next call replaces, so use the result at once and
  // don't keep it across calls. The workspace must already be stored, since the load is
  // dereferenced unchecked.
  const WorkspaceObject* local(const std::string& id) {
    held = *load_workspace(*laptop.core, kWs);
    return find_object(held.objects, id);
  }

  seal::SecretBytes conn_key;
  Workspace held;
};

TEST_F(TeamWrites, APipelineIsSealedUnderItsConnectionsKeysAndChangedAtItsVersion) {
  Json params = {{"connId", "c1"},
                 {"db", "shop"},
                 {"coll", "orders"},
                 {"name", "Big"},
                 {"pipeline", "[{\"$match\": {}}]"}};
  // Without an id in the parameters this creates a pipeline, and the answer carries the id it was
  // given.
  auto saved = block(dispatch(laptop.core, ctx(), "mongo.pipelines.save", params));
  ASSERT_TRUE(saved) << saved.error();
  const std::string id = (*saved)["id"].get<std::string>();
  Json cloud = cloud_object(id);
  EXPECT_EQ(cloud["type"], "pipeline");
  EXPECT_EQ(cloud["parentId"], "c1");
  EXPECT_EQ(cloud["epoch"], 1);
  // The pipeline opens with the key of c1 but under its own id and type: it has no key of its own.
  EXPECT_EQ(opened(cloud, id, "pipeline")["name"], "Big");
  ASSERT_TRUE(local(id));
  EXPECT_EQ(local(id)->version, 1);

  // With the id added, the same method changes the existing pipeline, taking it from version 1 to
  // 2 in the cloud and here.
  params["id"] = id;
  params["name"] = "Bigger";
  ASSERT_TRUE(block(dispatch(laptop.core, ctx(), "mongo.pipelines.save", params)));
  cloud = cloud_object(id);
  EXPECT_EQ(cloud["version"], 2);
  EXPECT_EQ(opened(cloud, id, "pipeline")["name"], "Bigger");
  EXPECT_EQ(local(id)->version, 2);
}

TEST_F(TeamWrites, AMoveAndATrustedCertificateReachTheCloudCopy) {
  auto moved = block(dispatch(laptop.core, ctx(), "obj.move", Json{{"id", "c1"}, {"envId", "e2"}}));
  ASSERT_TRUE(moved) << moved.error();
  Json cloud = cloud_object("c1");
  EXPECT_EQ(cloud["envId"], "e2");
  EXPECT_EQ(cloud["version"], 2);
  ASSERT_TRUE(local("c1"));
  // Both the new environment and the version the cloud answered have to be stored here; the next
  // write then goes out from version 2 and yields 3.
  EXPECT_EQ(local("c1")->env_id, "e2");
  EXPECT_EQ(local("c1")->version, 2);

  const std::string pin(64, 'a');
  auto trusted = block(conn_trust_cert(laptop.core, ctx(), "c1", pin));
  ASSERT_TRUE(trusted) << trusted.error();
  cloud = cloud_object("c1");
  EXPECT_EQ(cloud["version"], 3);
  // The fingerprint travels inside the sealed read part, unlike envId, which the peer holds in the
  // open.
  EXPECT_EQ(opened(cloud, "c1", "connection")["pinnedCert"], pin);
}

TEST_F(TeamWrites, ACloudCopyThatMovedOnRefusesTheMoveAndChangesNothingHere) {
  // The peer's whole object list is replaced by c1 alone, unchanged except for version 7. The
  // laptop isn't synced afterwards, so it still holds version 1 when it asks for the move.
  maker_site_call("/_peer_team/edit", Json{{"id", kWs}, {"set", {{"objects", Json::array({[&] {
                                                                    Json o = cloud_object("c1");
                                                                    o["version"] = 7;
                                                                    return o;
                                                                  }()})}}}});
  auto moved = block(dispatch(laptop.core, ctx(), "obj.move", Json{{"id", "c1"}, {"envId", "e2"}}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "conflict");
  EXPECT_EQ(cloud_object("c1")["envId"], "e1");
  // The conflict reloaded the workspace from the cloud's copy.
  ASSERT_TRUE(local("c1"));
  EXPECT_EQ(local("c1")->env_id, "e1");
  // Version 7 can only have come from the peer, as the laptop held 1 before the refused move.
  EXPECT_EQ(local("c1")->version, 7);
}

TEST_F(TeamWrites, ANewEnvironmentGivesEveryRoleThatIsNotBuiltInAnAccessEntry) {
  // No other environment is protected, so the roles' names decide.
  auto saved = block(dispatch(laptop.core, ctx(), "env.save",
                              Json{{"env", {{"name", "Vault"}, {"protected", true}}}}));
  ASSERT_TRUE(saved) << saved.error();
  const std::string id = (*saved)["id"].get<std::string>();
  const Json model = testing::team_peer_model(kWs);
  // The roles are copied into a map that isn't const, so a role without an access member reads as
  // null and gives an empty map instead of an error.
  std::map<std::string, Json> roles;
  for (const auto& r : model["workspace"]["roles"]) roles[r["id"].get<std::string>()] = r;
  auto access = [&](const char* role) {
    std::map<std::string, std::string> out;
    for (const auto& [env, a] : roles[role]["access"].items()) out[env] = a.get<std::string>();
    return out;
  };
  using Map = std::map<std::string, std::string>;
  // The entries a role already had stay as they were, and only the new environment is added. The
  // name Developer gives read on a protected environment.
  EXPECT_EQ(access("dev"), (Map{{"e1", "write"}, {"e2", "read"}, {id, "read"}}));
  EXPECT_EQ(access("ro"), (Map{{id, "read"}}));
  // Auditor is no name the rule knows, so it gets an explicit none. Its missing entry for e2 is
  // not filled in.
  EXPECT_EQ(access("aud"), (Map{{"e1", "read"}, {id, "none"}}));
  EXPECT_FALSE(roles["admin"].contains("access"));
  // The sync that follows brought the roles here.
  const Workspace ws = *load_workspace(*laptop.core, kWs);
  for (const auto& role : ws.roles) {
    if (role.id == "dev") {
      EXPECT_EQ(role.access.at(id), Access::read);
    }
    if (role.id == "aud") {
      // The added entry counts as a change of the role: aud was at version 2 in the model.
      EXPECT_EQ(role.version, 3);
    }
  }
}

TEST(NewEnvAccess, FollowsTheOtherEnvironmentsOfTheSameProtectionElseTheName) {
  Workspace ws;
  // Two environments are open and one is protected, so an open newcomer is compared with dev and
  // qa, a protected one with prod alone.
  ws.envs = {{"dev", "Dev", false, false, "full", 1, 0},
             {"qa", "QA", false, false, "full", 2, 0},
             {"prod", "Prod", true, true, "schema", 3, 0}};
  const EnvRec open{"new", "New", false, false, "full", 4, 0};
  const EnvRec guarded{"new", "New", true, false, "schema", 4, 0};
  auto role = [](std::string name, std::map<std::string, Access> access) {
    RoleRec r;
    r.name = std::move(name);
    r.access = std::move(access);
    return r;
  };
  struct Case {
    const char* what;
    RoleRec role;
    const EnvRec& env;
    Access want;
  };
  // Agreement between the entries comes before the name: a Developer without entries has none on
  // both dev and qa, and so gets none. With write on dev and read on qa the entries disagree, and
  // the name, matched in any letter case, gives write.
  const Case cases[] = {
      {"same on every open one", role("Auditor", {{"dev", Access::read}, {"qa", Access::read}}),
       open, Access::read},
      {"a missing entry counts as none", role("Developer", {}), open, Access::none},
      {"differing entries fall back to the name",
       role("DEVELOPER", {{"dev", Access::write}, {"qa", Access::read}}), open, Access::write},
      {"the only protected one decides", role("Developer", {{"prod", Access::read}}), guarded,
       Access::read},
      {"another role name with differing entries",
       role("Ops", {{"dev", Access::write}, {"qa", Access::read}}), open, Access::none},
  };
  for (const auto& c : cases) EXPECT_EQ(new_env_access(ws, c.role, c.env), c.want) << c.what;

  // Without another protected environment the name alone decides.
  ws.envs.pop_back();
  // The write on dev doesn't count here, since dev is open and the new environment is protected. A
  // Developer gets read, not the write an open environment would give, and "Developers" gets none
  // because a name that merely starts the same doesn't match.
  const std::pair<const char*, Access> names[] = {
      {"Developer", Access::read}, {"开发", Access::read}, {"readonly", Access::read},
      {"Read-Only", Access::read}, {"只读", Access::read}, {"Developers", Access::none}};
  for (const auto& [name, want] : names)
    EXPECT_EQ(new_env_access(ws, role(name, {{"dev", Access::write}}), guarded), want) << name;
}

}  // namespace
}  // namespace rz
