// Sharing a team connection through the windowless hosts of an Admin and a
// member, from empty folders, while the cloud misbehaves: syncs that fail
// around a share, and answers lost after the cloud carried out a save, a
// share or the re-key of an unshare.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json.h"
#include "desktop/tests/fresh_hosts.h"
#include "tests/support/maker_site.h"

namespace rz {
namespace {

using testing::Computer;
using testing::maker_site_call;
using testing::Person;
using testing::result_of;
using testing::team_peer_model;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kBob{"u-bob", "Bob", "bob@example.com"};

class ShareHeadless : public testing::FreshHosts {
 protected:
  void SetUp() override {
    FreshHosts::SetUp();
    ann = &computer(kAnn);
    bob = &computer(kBob);
    sign_in(*ann);
    sign_in(*bob);
    team = create_team(*ann, "Ops");
    env = result_of((*ann)->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
    ASSERT_FALSE(env.empty());
  }
  void TearDown() override {
    maker_site_call("/_peer/fail", Json{{"status", 0}});
    FreshHosts::TearDown();
  }

  // Bob joins with `role_id`, by default a role that may write in Prod.
  void bob_joins(std::string role_id = "") {
    switch_to(*ann, team.id);
    if (role_id.empty()) {
      Json role = result_of((*ann)->call(
          "team.roles.save", Json{{"role", {{"name", "Dev"}, {"access", {{env, "write"}}}}}}));
      role_id = role.value("id", "");
      ASSERT_FALSE(role_id.empty()) << to_text(role);
      confirm_policy(*ann);
    }
    Json invited =
        result_of((*ann)->call("team.invite", Json{{"email", kBob.email}, {"roleId", role_id}}));
    bob_id = invited.value("id", "");
    std::string invite_id;
    for (const auto& i : result_of((*bob)->call("team.invites")))
      if (i.value("workspaceId", "") == team.id) invite_id = i.value("id", "");
    ASSERT_FALSE(invite_id.empty());
    Json seen = result_of((*bob)->call("team.acceptInvite", Json{{"inviteId", invite_id}}));
    // The Admin's member list answers the new computer's commitment; the
    // code then shows on the member's computer.
    std::string code;
    for (int round = 0; round < 40 && code.empty(); ++round) {
      if (seen.value("id", "") == invite_id && seen["pairingCode"].is_string()) {
        code = seen["pairingCode"].get<std::string>();
        break;
      }
      result_of((*ann)->call("team.members"));
      for (const auto& i : result_of((*bob)->call("team.invites")))
        if (i.value("id", "") == invite_id) seen = i;
      if (!seen["pairingCode"].is_string())
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_FALSE(code.empty()) << "no pairing code on the member's computer";
    result_of((*ann)->call("team.confirmPairing", Json{{"memberId", bob_id}, {"code", code}}));
    switch_to(*bob, team.id);
    result_of((*bob)->call("sync.now"));
    switch_to(*ann, team.id);
  }
  std::string save_connection(const std::string& name) {
    Json saved = result_of((*ann)->call("conn.save", connection_form(env, name, "pw-" + name)));
    return saved.value("id", "");
  }
  std::string path_of(const std::string& tail) const { return "/v1/workspaces/" + team.id + tail; }
  // The next `method` on the path is carried out and its answer lost.
  void lose_answer(const std::string& key, const std::string& value, const std::string& method) {
    maker_site_call("/_peer/fail",
                    Json{{key, value}, {"method", method}, {"lose", true}, {"times", 1}});
  }
  // The cloud's copy of the object, null when it has none.
  Json cloud_object(const std::string& id) {
    for (const auto& o : team_peer_model(team.id)["workspace"].value("objects", Json::array()))
      if (o.value("id", "") == id) return o;
    return nullptr;
  }
  // The entry of the connection in `c`'s tree, after a sync; null when the
  // tree has none.
  static Json tree_connection(Computer& c, const std::string& ws, const std::string& id) {
    switch_to(c, ws);
    result_of(c->call("sync.now"));
    for (const auto& conn : connections(c))
      if (conn.value("id", "") == id) return conn;
    return nullptr;
  }
  static int rekey_events(Computer& c) {
    int n = 0;
    for (const auto& e : c->events) n += e.value("event", "") == "rekey";
    return n;
  }

  Computer* ann = nullptr;
  Computer* bob = nullptr;
  Team team;
  std::string env, bob_id;
};

// The syncs before and after the share fail: the member keeps the keys the
// share sealed to them, nobody is told to change passwords, and the next
// sync re-seals instead of rotating. The member's host is given its own
// level, not the owner's.
TEST_F(ShareHeadless, ASharePutThroughFailingSyncsKeepsTheNewMembersKeys) {
  bob_joins();
  const std::string conn = save_connection("orders");
  ASSERT_FALSE(conn.empty());
  const int events_before = rekey_events(*ann);
  maker_site_call("/_peer/fail", Json{{"path", path_of("/sync")}, {"status", 503}});
  Json shared =
      result_of((*ann)->call("conn.share", Json{{"id", conn}, {"members", {{bob_id, "write"}}}}));
  EXPECT_EQ(shared["rotated"], false) << to_text(shared);
  maker_site_call("/_peer/fail", Json{{"status", 0}});

  EXPECT_EQ(cloud_object(conn).value("epoch", 0), 1);
  Json mine = tree_connection(*ann, team.id, conn);
  EXPECT_EQ(mine["share"], (Json{{"all", nullptr}, {"people", 1}})) << to_text(mine);
  EXPECT_EQ(cloud_object(conn).value("epoch", 0), 1);
  EXPECT_EQ(rekey_events(*ann), events_before);

  Json theirs = tree_connection(*bob, team.id, conn);
  ASSERT_TRUE(theirs.is_object()) << "the member's computer cannot open the connection";
  EXPECT_EQ(theirs["name"], "orders");
  EXPECT_EQ(theirs["sharedWithMe"], "write");
  EXPECT_EQ(theirs["access"], "write");
}

// Bob joined as an Admin and was made a reader in Prod; his computer keeps
// the master key and with it the role policy Ann's computer signed. When
// the cloud then makes him an Admin again in the team document it serves,
// the connection Ann shared with him for writing stays read-only on his
// computer.
TEST_F(ShareHeadless, ARoleTheCloudRaisesDoesNotRaiseASharedCopy) {
  std::string admin_role, reader_role;
  for (const auto& r : team_peer_model(team.id)["workspace"].value("roles", Json::array()))
    if (r.value("builtin", false)) admin_role = r.value("id", "");
  ASSERT_FALSE(admin_role.empty());
  Json reader = result_of((*ann)->call(
      "team.roles.save", Json{{"role", {{"name", "Reader"}, {"access", {{env, "read"}}}}}}));
  reader_role = reader.value("id", "");
  ASSERT_FALSE(reader_role.empty()) << to_text(reader);
  confirm_policy(*ann);
  bob_joins(admin_role);
  result_of((*ann)->call("team.setRole", Json{{"memberId", bob_id}, {"roleId", reader_role}}));
  confirm_policy(*ann);
  const std::string conn = save_connection("orders");
  ASSERT_FALSE(conn.empty());
  result_of((*ann)->call("conn.share", Json{{"id", conn}, {"members", {{bob_id, "write"}}}}));

  Json before = tree_connection(*bob, team.id, conn);
  ASSERT_TRUE(before.is_object()) << "the member's computer cannot open the connection";
  EXPECT_EQ(before["access"], "read") << to_text(before);

  // The cloud, on its own, makes Bob an Admin again.
  Json members = team_peer_model(team.id)["workspace"].value("members", Json::array());
  for (auto& m : members)
    if (m.value("id", "") == bob_id) m["roleId"] = admin_role;
  maker_site_call("/_peer_team/edit", Json{{"id", team.id}, {"set", {{"members", members}}}});

  Json after = tree_connection(*bob, team.id, conn);
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["access"], "read") << to_text(after);
  // What the person sees of the share is the cloud's word; what the
  // computer lets them do is not.
  EXPECT_EQ(after["sharedWithMe"], "write") << to_text(after);
}

// Writes the cloud carried out whose answers were lost are reported as
// done: a new connection, a share, and an unshare's re-key, which leaves
// the Admin's computer at the new epoch and the member without the keys.
TEST_F(ShareHeadless, WritesWhoseAnswersWereLostAreRecognisedAsDone) {
  lose_answer("pattern", path_of("/objects/[^/]+"), "PUT");
  const std::string conn = save_connection("orders");
  ASSERT_FALSE(conn.empty());
  Json saved = cloud_object(conn);
  EXPECT_EQ(saved.value("version", 0), 1) << to_text(saved);
  EXPECT_EQ(tree_connection(*ann, team.id, conn).value("name", ""), "orders");

  bob_joins();
  lose_answer("path", path_of("/objects/" + conn + "/shares"), "PUT");
  Json shared =
      result_of((*ann)->call("conn.share", Json{{"id", conn}, {"members", {{bob_id, "read"}}}}));
  EXPECT_EQ(shared["rotated"], false) << to_text(shared);
  EXPECT_EQ(tree_connection(*bob, team.id, conn).value("sharedWithMe", ""), "read");

  switch_to(*ann, team.id);
  lose_answer("path", path_of("/rekey"), "POST");
  Json unshared = result_of((*ann)->call("conn.share", Json{{"id", conn}, {"members", {}}}));
  EXPECT_EQ(unshared["rotated"], true) << to_text(unshared);
  EXPECT_EQ(cloud_object(conn).value("epoch", 0), 2);
  Json mine = tree_connection(*ann, team.id, conn);
  EXPECT_EQ(mine.value("name", ""), "orders") << "the owner lost the new keys";
  EXPECT_EQ(cloud_object(conn).value("epoch", 0), 2);
  EXPECT_TRUE(tree_connection(*bob, team.id, conn).is_null());
}

}  // namespace
}  // namespace rz
