// Removing a member from a team made with ws.createTeam, on computers that
// start from empty data folders against the maker-site peer: the team key
// moves on to an epoch none of the removed member's devices gets a grant
// of, and the Admin is told which connections' passwords the member has
// seen. A cloud that refuses every re-key leaves the re-key pending, never
// reported as done, and the answer names the connections all the same;
// once the cloud takes re-keys again, the next sync finishes it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop/tests/fresh_hosts.h"

namespace rz {
namespace {

using testing::Computer;
using testing::maker_site_call;
using testing::Person;
using testing::result_of;
using testing::SqliteFile;
using testing::team_peer_model;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kMal{"u-mal", "Mal", "mal@example.com"};

class TeamRemoval : public testing::FreshHosts {
 protected:
  // Ann makes the team and invites Mal, and shares a connection with her,
  // which Mal's computer then holds.
  void SetUp() override {
    FreshHosts::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ann = &computer(kAnn);
    mal = &computer(kMal);
    sign_in(*ann);
    sign_in(*mal);
    ws = create_team(*ann, "Ops").id;
    const std::string env =
        result_of((*ann)->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
    const std::string role = make_role(*ann, "Developer", Json{{env, "read"}});
    confirm_policy(*ann);
    mal_id = invite(*ann, *mal, ws, role);
    if (HasFatalFailure()) return;
    switch_to(*ann, ws);
    conn = result_of((*ann)->call("conn.save", connection_form(env, "orders", "s3cret")))
               .value("id", "");
    ASSERT_FALSE(conn.empty());
    result_of((*ann)->call("conn.share", Json{{"id", conn}, {"members", {{mal_id, "read"}}}}));
    result_of((*mal)->call("sync.now"));
    ASSERT_EQ(connections(*mal).size(), 1u);
    const Json model = team_peer_model(ws);
    for (const auto& m : model["workspace"]["members"]) {
      for (const auto& d : m.value("devices", Json::array())) {
        (m.value("id", "") == mal_id ? mal_devices : ann_devices).insert(d.value("id", ""));
      }
    }
    ASSERT_FALSE(mal_devices.empty()) << to_text(model);
    ASSERT_FALSE(ann_devices.empty());
  }

  // The devices holding a grant of the team key of `epoch`.
  std::set<std::string> team_key_holders(std::int64_t epoch) const {
    std::set<std::string> out;
    const Json model = team_peer_model(ws);
    for (const auto& g : model["grants"])
      if (g.value("slot", "") == "team" && g.value("epoch", Json(0)) == epoch)
        out.insert(g.value("deviceId", ""));
    return out;
  }
  Json cloud_model() const { return team_peer_model(ws)["workspace"]; }
  // The newest team epoch whose key Ann's computer holds, and whether it
  // has a re-key waiting.
  std::string ann_team_epoch() const {
    SqliteFile db(ann->data() / "rozuzover.sqlite");
    const std::string sql =
        "SELECT MAX(epoch) FROM keys WHERE env_id = '' AND slot = 'team' AND ws = '" + ws + "'";
    auto rows = db.texts(sql.c_str());
    return rows.empty() ? "" : rows[0];
  }
  bool ann_rekey_pending() const {
    SqliteFile db(ann->data() / "rozuzover.sqlite");
    const std::string sql = "SELECT k FROM kv WHERE k = 'pendingrekey:" + ws + "'";
    return !db.texts(sql.c_str()).empty();
  }
  // The entry of team.remove's answer naming the connection.
  static Json listed_connection(const Json& removed) {
    for (const auto& e : removed.value("changePasswordsIn", Json::array()))
      if (e.value("connName", "") == "orders") return e;
    return Json();
  }

  Computer* ann = nullptr;
  Computer* mal = nullptr;
  std::string ws, mal_id, conn;
  std::set<std::string> ann_devices, mal_devices;
};

TEST_F(TeamRemoval, ARemovalReKeysTheTeamAndNamesWhatTheMemberCouldRead) {
  EXPECT_EQ(cloud_model()["teamEpoch"], 1);
  Json removed = result_of((*ann)->call("team.remove", Json{{"memberId", mal_id}}));
  EXPECT_FALSE(removed.contains("rekeyPending")) << to_text(removed);
  EXPECT_EQ(removed["newRecoveryCode"], nullptr);  // Mal was no Admin
  EXPECT_EQ(removed["rotatedEnvs"], Json::array({"orders"})) << to_text(removed);
  const Json entry = listed_connection(removed);
  ASSERT_TRUE(entry.is_object()) << to_text(removed);
  EXPECT_EQ(entry["members"], Json::array({kMal.email}));
  EXPECT_FALSE(entry.contains("rotated"));

  // The team key moved on once; Ann's computer holds the new one, and none
  // of Mal's devices was given it.
  EXPECT_EQ(cloud_model()["teamEpoch"], 2);
  EXPECT_EQ(ann_team_epoch(), "2");
  EXPECT_FALSE(ann_rekey_pending());
  const auto holders = team_key_holders(2);
  for (const auto& d : ann_devices) EXPECT_TRUE(holders.contains(d)) << d;
  for (const auto& d : mal_devices) EXPECT_FALSE(holders.contains(d)) << d;
}

TEST_F(TeamRemoval, ACloudThatRefusesEveryReKeyLeavesItPendingAndTheConnectionNamed) {
  const std::string rekey = "/v1/workspaces/" + ws + "/rekey";
  maker_site_call(
      "/_peer/fail",
      Json{{"path", rekey},
           {"status", 409},
           {"body",
            {{"error", "conflict"}, {"message", "the team epoch moved on"}, {"teamEpoch", 0}}}});
  Json removed = result_of((*ann)->call("team.remove", Json{{"memberId", mal_id}}));
  EXPECT_EQ(removed["rekeyPending"], true) << to_text(removed);
  EXPECT_EQ(removed["rekeyError"]["code"], "conflict") << to_text(removed);
  const Json entry = listed_connection(removed);
  ASSERT_TRUE(entry.is_object()) << to_text(removed);
  EXPECT_EQ(entry["members"], Json::array({kMal.email}));
  EXPECT_EQ(entry["rotated"], false);
  EXPECT_EQ(ann_team_epoch(), "1");
  EXPECT_TRUE(ann_rekey_pending());

  // Syncs while the cloud still refuses keep it pending.
  (void)(*ann)->call("sync.now");
  EXPECT_EQ(ann_team_epoch(), "1");
  EXPECT_TRUE(ann_rekey_pending());

  // The cloud takes re-keys again: the next sync finishes the team's and
  // the connection's, and Mal's devices get neither.
  maker_site_call("/_peer/fail", Json{{"status", 0}});
  result_of((*ann)->call("sync.now"));
  EXPECT_EQ(cloud_model()["teamEpoch"], 2);
  EXPECT_EQ(ann_team_epoch(), "2");
  EXPECT_FALSE(ann_rekey_pending());
  const auto holders = team_key_holders(2);
  for (const auto& d : mal_devices) EXPECT_FALSE(holders.contains(d)) << d;
  const Json model = team_peer_model(ws);
  Json epoch;
  for (const auto& o : model["workspace"]["objects"])
    if (o.value("id", "") == conn) epoch = o.value("epoch", Json());
  EXPECT_EQ(epoch, 2);
  for (const auto& g : model["grants"]) {
    if (g.value("objectId", "") == conn && g.value("epoch", Json()) == 2) {
      EXPECT_FALSE(mal_devices.contains(g.value("deviceId", ""))) << to_text(g);
    }
  }
}

}  // namespace
}  // namespace rz
