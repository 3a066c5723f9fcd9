// A team made by the last release, opened by this one. The fixture
// (desktop/tests/fixtures/last_release_team) holds what that release's own
// windowless hosts left: Ann's data folder (the Admin, who made team "Ops"
// with a connection and a Developer role) and Bob's (who joined by her
// invitation and was shared the connection), and the cloud's state after
// them, with the policy copy and device attestations in that release's
// forms. Each test puts the cloud's state back into the maker-site peer and
// starts this release's hosts on copies of the folders.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "base/json.h"
#include "desktop/tests/fresh_hosts.h"

namespace rz {
namespace {

using testing::Computer;
using testing::maker_site_call;
using testing::Person;
using testing::result_of;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kBob{"u-bob", "Bob", "bob@example.com"};
const Person kCarl{"u-carl", "Carl", "carl@example.com"};

testing::fs::path fixture() {
  return testing::fs::path(RZ_SOURCE_DIR) / "desktop/tests/fixtures/last_release_team";
}

class TeamUpgrade : public testing::FreshHosts {
 protected:
  void SetUp() override {
    FreshHosts::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::ifstream in(fixture() / "cloud.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto cloud = parse_json(text);
    ASSERT_TRUE(cloud && cloud->is_object()) << "no cloud state in " << fixture();
    for (const auto& [key, value] : cloud->items()) {
      if (key == "_ids") continue;
      maker_site_call("/_peer/state", Json{{"key", key}, {"value", value}});
    }
    ids = (*cloud)["_ids"];
    ws = ids.value("workspace", "");
    conn = ids.value("connection", "");
  }

  Computer& ann() { return computer_on(kAnn, fixture() / "admin"); }
  Computer& bob() { return computer_on(kBob, fixture() / "member"); }

  // The connection as `c`'s tree shows it; null when it is not listed.
  static Json listed(Computer& c, const std::string& id) {
    for (const auto& entry : connections(c))
      if (entry.value("id", "") == id) return entry;
    return nullptr;
  }
  // Whether `c` opens the connection: its host is in the part sealed under
  // the connection's read key.
  static bool opens(Computer& c, const std::string& id) {
    const Json entry = listed(c, id);
    return entry.is_object() && entry.value("host", "") == "db.internal";
  }
  // The cloud, on its own, puts the connection in environment `env_id`
  // with the sealed parts it holds.
  void cloud_moves(const std::string& env_id) const {
    Json objects = testing::team_peer_model(ws)["workspace"]["objects"];
    for (auto& o : objects)
      if (o.value("id", "") == conn) o["envId"] = env_id;
    maker_site_call("/_peer_team/edit", Json{{"id", ws}, {"set", {{"objects", objects}}}});
  }
  std::string cloud_sealed_read() const {
    const Json model = testing::team_peer_model(ws);
    for (const auto& o : model["workspace"]["objects"])
      if (o.value("id", "") == conn) return o.value("sealedRead", "");
    return "";
  }
  // Whether `c`'s tree shows the environment.
  static bool reaches(Computer& c, const std::string& env_id) {
    for (const auto& e : result_of(c->call("tree.get")).value("envs", Json::array()))
      if (e.value("id", "") == env_id) return true;
    return false;
  }
  Json policy_epoch() const {
    return testing::team_peer_model(ws)["workspace"]["workspace"]["policy"]["epoch"];
  }

  Json ids;
  std::string ws, conn;
};

// Bob's computer keeps its team on the last release's trusted record (the
// environment, which it never signed, at its strictest) and pairs with Ann's computer for the
// Admin signature; after a re-key it still reaches the shared connection
// and one Ann shares after it. Ann's computer, an Admin's, confirms the
// protection the old record never signed and re-keys.
TEST_F(TeamUpgrade, TheLastReleasesComputersKeepTheirTeamAcrossAReKey) {
  Computer& bob_computer = bob();
  switch_to(bob_computer, ws);
  result_of(bob_computer->call("sync.now"));
  ASSERT_TRUE(opens(bob_computer, conn)) << to_text(connections(bob_computer));

  Computer& ann_computer = ann();
  switch_to(ann_computer, ws);
  result_of(ann_computer->call("sync.now"));
  EXPECT_TRUE(opens(ann_computer, conn));
  confirm_policy(ann_computer);

  // Bob's computer holds team keys but no half of the signature: it pairs
  // with Ann's, whose person types the code it shows.
  pair_own_computer(ann_computer, bob_computer, ws);
  if (HasFatalFailure()) return;
  result_of(bob_computer->call("sync.now"));

  // A re-key: Carl joins and is removed.
  Computer& carl = computer(kCarl);
  sign_in(carl);
  const std::string carl_id = invite(ann_computer, carl, ws, ids.value("role", ""));
  if (HasFatalFailure()) return;
  switch_to(ann_computer, ws);
  result_of(ann_computer->call("team.remove", Json{{"memberId", carl_id}}));
  ASSERT_EQ(testing::team_peer_model(ws)["workspace"]["teamEpoch"], 2);

  const std::string second =
      result_of(ann_computer->call("conn.save",
                                   connection_form(ids.value("env", ""), "invoices", "s3cret2")))
          .value("id", "");
  ASSERT_FALSE(second.empty());
  result_of(ann_computer->call(
      "conn.share", Json{{"id", second}, {"members", {{ids.value("member", ""), "read"}}}}));
  switch_to(bob_computer, ws);
  for (int round = 0; round < 2; ++round) result_of(bob_computer->call("sync.now"));
  EXPECT_TRUE(opens(bob_computer, conn));
  EXPECT_TRUE(opens(bob_computer, second)) << to_text(connections(bob_computer));
  // The cloud holds the team key of the new epoch for Bob's computer.
  const Json model = testing::team_peer_model(ws);
  std::set<std::string> bobs_devices;
  for (const auto& m : model["workspace"]["members"])
    if (m.value("id", "") == ids.value("member", ""))
      for (const auto& d : m["devices"]) bobs_devices.insert(d.value("id", ""));
  bool bob_holds_epoch_two = false;
  for (const auto& g : model["grants"])
    bob_holds_epoch_two =
        bob_holds_epoch_two || (bobs_devices.contains(g.value("deviceId", "")) &&
                                g.value("slot", "") == "team" && g.value("epoch", 0) == 2);
  EXPECT_TRUE(bob_holds_epoch_two);
}

// The cloud holds the last release's forms (the policy's HMAC and the
// team key's attestations). Once Ann's computer has signed the policy
// again, ten syncs of both computers publish no new policy epoch.
TEST_F(TeamUpgrade, ATeamOfBothFormsSettles) {
  Computer& ann_computer = ann();
  Computer& bob_computer = bob();
  switch_to(ann_computer, ws);
  result_of(ann_computer->call("sync.now"));
  confirm_policy(ann_computer);
  switch_to(bob_computer, ws);
  result_of(bob_computer->call("sync.now"));
  const Json settled = policy_epoch();
  ASSERT_TRUE(settled.is_number_integer()) << to_text(settled);
  for (int round = 0; round < 10; ++round) {
    switch_to(ann_computer, ws);
    result_of(ann_computer->call("sync.now"));
    switch_to(bob_computer, ws);
    result_of(bob_computer->call("sync.now"));
  }
  EXPECT_EQ(policy_epoch(), settled);
  EXPECT_TRUE(opens(bob_computer, conn));
  EXPECT_TRUE(opens(ann_computer, conn));
}

// The connection the last release sealed carries no place of its own:
// each computer opens it in the environment it last saw it in, and not
// where the cloud alone moves it. Ann's next write seals it with its
// place, so that moved again it stays closed on Bob's computer too, though
// the parts he now finds are new to him.
TEST_F(TeamUpgrade, AnObjectOfTheLastReleaseOpensWhereItWasSeenUntilItsNextWriteSealsItsPlace) {
  Computer& bob_computer = bob();
  switch_to(bob_computer, ws);
  result_of(bob_computer->call("sync.now"));
  ASSERT_TRUE(opens(bob_computer, conn));
  Computer& ann_computer = ann();
  switch_to(ann_computer, ws);
  result_of(ann_computer->call("sync.now"));
  ASSERT_TRUE(opens(ann_computer, conn));
  confirm_policy(ann_computer);
  // Bob's computer takes the Admin signature, and with it the policy that
  // lets him into the new environment.
  pair_own_computer(ann_computer, bob_computer, ws);
  if (HasFatalFailure()) return;
  const std::string env = ids.value("env", "");
  switch_to(ann_computer, ws);
  const std::string dev =
      result_of(ann_computer->call("env.save", Json{{"env", {{"name", "Dev"}}}})).value("id", "");
  ASSERT_FALSE(dev.empty());
  switch_to(bob_computer, ws);
  result_of(bob_computer->call("sync.now"));
  ASSERT_TRUE(reaches(bob_computer, dev)) << to_text(bob_computer->call("tree.get"));

  cloud_moves(dev);
  for (Computer* c : {&ann_computer, &bob_computer}) {
    switch_to(*c, ws);
    result_of((*c)->call("sync.now"));
    EXPECT_FALSE(opens(*c, conn)) << c->person.email << ": " << to_text(connections(*c));
  }
  cloud_moves(env);
  for (Computer* c : {&ann_computer, &bob_computer}) {
    switch_to(*c, ws);
    result_of((*c)->call("sync.now"));
    EXPECT_TRUE(opens(*c, conn)) << c->person.email << ": " << to_text(connections(*c));
  }

  const std::string before = cloud_sealed_read();
  switch_to(ann_computer, ws);
  Json form = connection_form(env, "orders", "s3cret");
  form["conn"]["id"] = conn;
  result_of(ann_computer->call("conn.save", form));
  EXPECT_NE(cloud_sealed_read(), before);
  cloud_moves(dev);
  switch_to(bob_computer, ws);
  result_of(bob_computer->call("sync.now"));
  EXPECT_FALSE(opens(bob_computer, conn)) << to_text(connections(bob_computer));
  cloud_moves(env);
  result_of(bob_computer->call("sync.now"));
  EXPECT_TRUE(opens(bob_computer, conn)) << to_text(connections(bob_computer));
}

}  // namespace
}  // namespace rz
