// Team flows between two windowless hosts against the maker-site peer: Ann
// (an Admin) on the laptop, Bob (a developer) on the desktop. Removing Bob
// rotates the team key so that his computer gets nothing saved after it,
// and Ann's recovery code brings the workspace back on a fresh computer;
// a connection Ann shares opens on Bob's computer, whose safety code Ann
// reads, and is closed to him again when unshared.
#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "core/team/grants.h"
#include "core/team/keys.h"
#include "core/workspace/store.h"
#include "desktop/tests/two_hosts.h"
#include "seal/codes.h"
#include "seal/secret_bytes.h"

namespace rz {
namespace {

using testing::HostComputer;
using testing::HostProcess;
using testing::maker_site_call;
using testing::result_of;

constexpr const char* kWs = "w-flows";

class TeamFlows : public testing::TwoHosts {
 protected:
  void SetUp() override {
    TwoHosts::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    prepare(desktop, "u-bob");
    team_key = seal::SecretBytes::random(32);
    const auto master_key = seal::SecretBytes::random(32);
    with_core(laptop, [&](const CorePtr& core) {
      ASSERT_TRUE(save_key(*core, kWs, "", "team", 1, team_key));
      ASSERT_TRUE(save_key(*core, kWs, "", "master", 1, master_key));
      mark_device_verified(*core, kWs, "m-bob", desktop.public_key);
    });
    with_core(desktop, [&](const CorePtr& core) {
      ASSERT_TRUE(save_key(*core, kWs, "", "team", 1, team_key));
      mark_device_verified(*core, kWs, "m-ann", laptop.public_key);
    });
    auto member = [](const char* id, const char* user, const char* name, const char* role,
                     const HostComputer& c) {
      return Json{{"id", id},
                  {"userId", user},
                  {"email", std::string(name) + "@example.com"},
                  {"name", name},
                  {"roleId", role},
                  {"status", "active"},
                  {"devices", Json::array({{{"id", c.device_id}, {"publicKey", c.public_key}}})}};
    };
    maker_site_call(
        "/_peer_team/workspace",
        Json{{"id", kWs},
             {"version", 1},
             {"workspace", {{"name", "Ops"}, {"teamId", "t1"}}},
             {"roles",
              Json::array({{{"id", "admin"}, {"name", "Admin"}, {"builtin", true}},
                           {{"id", "dev"}, {"name", "Developer"}, {"access", {{"e1", "write"}}}}})},
             {"members", Json::array({member("m-ann", "u-ann", "ann", "admin", laptop),
                                      member("m-bob", "u-bob", "bob", "dev", desktop)})},
             {"envs", Json::array({{{"id", "e1"}, {"name", "Prod"}}})},
             {"objects", Json::array()}});
    for (HostComputer* c : {&laptop, &desktop}) enter(*c);
    // Ann confirms the team's roles, as an Admin does at the first review.
    Json review = result_of(laptop->call("team.policy"));
    if (review["state"] == "review")
      result_of(laptop->call("team.policyConfirm", Json{{"digest", review["digest"]}}));
  }
  void TearDown() override {
    stop(fresh);
    TwoHosts::TearDown();
  }

  void enter(HostComputer& c) {
    if (!c.host) start(c);
    result_of(c->call("ws.list"));
    result_of(c->call("ws.switch", Json{{"id", kWs}}));
  }

  static Json form(const std::string& name, const std::string& password) {
    return Json{{"conn",
                 {{"envId", "e1"},
                  {"name", name},
                  {"kind", "postgres"},
                  {"host", "db.internal"},
                  {"port", 5432},
                  {"database", "orders"},
                  {"readUser", "app"},
                  {"writeUser", "admin"}}},
                {"secrets", {{"readPassword", password}, {"writePassword", password + "-w"}}}};
  }

  static Json peer_model() { return testing::team_peer_model(kWs); }
  // The devices holding a grant of the object at its current epoch, as
  // device/slot.
  static std::set<std::string> granted(const std::string& object_id) {
    const Json model = peer_model();
    Json epoch = 1;
    for (const auto& o : model["workspace"]["objects"])
      if (o.value("id", "") == object_id) epoch = o.value("epoch", Json(1));
    std::set<std::string> out;
    for (const auto& g : model["grants"])
      if (g.value("objectId", "") == object_id && g.value("epoch", Json(1)) == epoch)
        out.insert(g.value("deviceId", "") + "/" + g.value("slot", ""));
    return out;
  }

  seal::SecretBytes team_key;
  HostComputer fresh;
};

TEST_F(TeamFlows, ARemovedMemberGetsNothingNewAndTheRecoveryCodeRestoresTheTeam) {
  Json removed = result_of(laptop->call("team.remove", Json{{"memberId", "m-bob"}}));
  EXPECT_FALSE(removed.contains("rekeyPending")) << to_text(removed);
  EXPECT_EQ(removed["newRecoveryCode"], nullptr);  // Bob was no Admin
  // The team key moved on once, and Ann's computer holds the cloud's newest.
  const Json epoch = peer_model()["workspace"]["teamEpoch"];
  ASSERT_EQ(epoch, 2) << to_text(epoch);
  Json members = result_of(laptop->call("team.members"));
  ASSERT_EQ(members.size(), 1u) << to_text(members);
  EXPECT_EQ(members[0]["id"], "m-ann");

  // A connection saved after the removal is granted to Ann's device only.
  Json saved = result_of(laptop->call("conn.save", form("orders", "s3cret")));
  const std::string id = saved.value("id", std::string());
  ASSERT_FALSE(id.empty()) << to_text(saved);
  EXPECT_EQ(granted(id),
            (std::set<std::string>{laptop.device_id + "/read", laptop.device_id + "/write"}));

  // Bob's computer, at its next sync, loses the workspace and holds neither
  // the new team key nor any key of the new connection.
  (void)desktop->call("sync.now");
  for (const auto& w : result_of(desktop->call("ws.list"))) EXPECT_NE(w["id"], kWs);
  EXPECT_TRUE(opened_parts(desktop, kWs, id).first.is_null());
  stop(desktop);
  with_core(desktop, [&](const CorePtr& core) {
    EXPECT_FALSE(load_key(*core, kWs, "", "team", 2));
    for (const char* slot : {"read", "write"})
      EXPECT_FALSE(latest_key_epoch(*core, kWs, id, slot)) << slot;
  });
  const Json model = peer_model();
  for (const auto& g : model["grants"]) EXPECT_NE(g["deviceId"], desktop.device_id) << g;

  // Ann's recovery code, typed in lower case on a fresh computer of hers,
  // restores the team's keys there: the connection opens with its secrets.
  const std::string code = result_of(laptop->call("team.recovery.rotate"))["recoveryCode"];
  ASSERT_EQ(code.size(), 32u);
  prepare(fresh, "u-ann");
  start(fresh);
  result_of(fresh->call("ws.list"));
  Json restored = result_of(
      fresh->call("team.recovery.use", Json{{"workspaceId", kWs}, {"code", to_ascii_lower(code)}}));
  EXPECT_EQ(restored["id"], kWs) << to_text(restored);
  ASSERT_TRUE(restored["newRecoveryCode"].is_string()) << to_text(restored);
  EXPECT_NE(restored["newRecoveryCode"], code);
  enter(fresh);
  auto listed = connections(*fresh);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "orders");
  EXPECT_EQ(listed[0]["host"], "db.internal");
  auto [read, write] = opened_parts(fresh, kWs, id);
  EXPECT_EQ(read.value("readPassword", ""), "s3cret") << to_text(read);
  EXPECT_EQ(write.value("writePassword", ""), "s3cret-w") << to_text(write);

  // The used code was replaced: typed again it no longer opens.
  enter(fresh);
  Json again = fresh->call("team.recovery.use", Json{{"workspaceId", kWs}, {"code", code}});
  EXPECT_TRUE(again.contains("error")) << to_text(again);
  // The fresh computer holds the team key of the cloud's newest epoch.
  stop(fresh);
  with_core(fresh, [&](const CorePtr& core) {
    EXPECT_EQ(latest_key_epoch(*core, kWs, "", "team"), epoch.get<std::int64_t>());
  });
}

TEST_F(TeamFlows, ASharedConnectionOpensOnTheOtherHostUntilUnshared) {
  Json saved = result_of(laptop->call("conn.save", form("orders", "s3cret")));
  const std::string id = saved.value("id", std::string());
  ASSERT_FALSE(id.empty()) << to_text(saved);
  result_of(desktop->call("sync.now"));
  EXPECT_TRUE(opened_parts(desktop, kWs, id).first.is_null());  // not shared yet

  Json shared =
      result_of(laptop->call("conn.share", Json{{"id", id}, {"members", {{"m-bob", "write"}}}}));
  EXPECT_EQ(shared["rotated"], false) << to_text(shared);
  EXPECT_EQ(shared["waiting"], Json::array());

  // Ann reads Bob's device under the code Bob's computer holds for its own
  // key, and her own code as her computer's key gives it.
  Json info = result_of(laptop->call("conn.shareInfo", Json{{"id", id}}));
  ASSERT_EQ(info["members"].size(), 1u) << to_text(info);
  const Json& bob = info["members"][0];
  EXPECT_EQ(bob["memberId"], "m-bob");
  EXPECT_EQ(bob["effective"], "write");
  ASSERT_EQ(bob["devices"].size(), 1u) << to_text(info);
  EXPECT_EQ(bob["devices"][0]["verified"], true);
  EXPECT_EQ(bob["devices"][0]["safetyCode"], seal::safety_code(desktop.public_key));
  EXPECT_EQ(info["myCode"], seal::safety_code(laptop.public_key));

  // Bob's computer opens both parts after its sync (the peer hands every
  // member the object's stored share text, so his tree is not read here);
  // he can't manage the share.
  enter(desktop);
  result_of(desktop->call("sync.now"));
  auto [read, write] = opened_parts(desktop, kWs, id);
  EXPECT_EQ(read.value("readPassword", ""), "s3cret") << to_text(read);
  EXPECT_EQ(write.value("writePassword", ""), "s3cret-w") << to_text(write);
  enter(desktop);
  Json theirs = desktop->call("conn.shareInfo", Json{{"id", id}});
  EXPECT_EQ(theirs["error"]["code"], "forbidden") << to_text(theirs);

  // Unshared: the keys rotate, Ann is told to change the passwords Bob
  // knew, and Bob's computer no longer opens the connection.
  Json unshared =
      result_of(laptop->call("conn.share", Json{{"id", id}, {"members", Json::object()}}));
  EXPECT_EQ(unshared["rotated"], true) << to_text(unshared);
  ASSERT_EQ(unshared["changePasswords"].size(), 1u) << to_text(unshared);
  EXPECT_EQ(unshared["changePasswords"][0]["members"], Json::array({"bob@example.com"}));
  EXPECT_EQ(granted(id),
            (std::set<std::string>{laptop.device_id + "/read", laptop.device_id + "/write"}));
  result_of(desktop->call("sync.now"));
  auto [read2, write2] = opened_parts(desktop, kWs, id);
  EXPECT_TRUE(read2.is_null()) << to_text(read2);
  EXPECT_TRUE(write2.is_null()) << to_text(write2);
}

}  // namespace
}  // namespace rz
