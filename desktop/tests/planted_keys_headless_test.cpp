// Keys planted on a member's computer, on computers that start from empty
// data folders against the maker-site peer: another member, and the cloud
// itself, seal a team key of the next epoch and a master key to the
// member's device. The cloud refuses another member's grant writes; with
// that check off, the member's computer refuses them itself, and no device
// verifies through them, so the member shares nothing with the planter's
// device.
#include <gtest/gtest.h>

#include <set>

#include "core/team/key_grant.h"
#include "desktop/tests/fresh_hosts.h"
#include "desktop/tests/member_session.h"
#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/secret_bytes.h"

namespace rz {
namespace {

using testing::Answer;
using testing::cloud_request;
using testing::Computer;
using testing::listed_devices;
using testing::listed_member;
using testing::maker_site;
using testing::maker_site_call;
using testing::Person;
using testing::result_of;
using testing::SqliteFile;
using testing::team_peer_model;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kBob{"u-bob", "Bob", "bob@example.com"};
const Person kMal{"u-mal", "Mal", "mal@example.com"};

class PlantedKeys : public testing::FreshHosts {
 protected:
  // The team and master key rows a computer holds, as "slot epoch".
  static std::set<std::string> workspace_keys(Computer& c, const std::string& ws) {
    SqliteFile db(c.data() / "rozuzover.sqlite");
    const std::string sql =
        "SELECT slot || ' ' || epoch FROM keys WHERE env_id = '' AND ws = '" + ws + "'";
    auto rows = db.texts(sql.c_str());
    return {rows.begin(), rows.end()};
  }

  static std::set<std::string> granted_devices(const std::string& ws, const std::string& object) {
    std::set<std::string> out;
    const Json model = team_peer_model(ws);
    for (const auto& g : model["grants"])
      if (g.value("objectId", "") == object) out.insert(g.value("deviceId", ""));
    return out;
  }
};

TEST_F(PlantedKeys, AMembersComputerTakesNoPlantedTeamOrMasterKey) {
  Computer& ann = computer(kAnn);
  Computer& bob = computer(kBob);
  Computer& mal = computer(kMal);
  for (Computer* c : {&ann, &bob, &mal}) sign_in(*c);
  const Team team = create_team(ann, "Ops");
  const std::string env =
      result_of(ann->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
  const std::string role =
      result_of(ann->call("team.roles.save",
                          Json{{"role", {{"name", "Developer"}, {"access", {{env, "write"}}}}}}))
          .value("id", "");
  confirm_policy(ann);
  const std::string bob_id = invite(ann, bob, team.id, role);
  const std::string mal_id = invite(ann, mal, team.id, role);
  if (HasFatalFailure()) return;
  const auto bob_devices = listed_devices(team.id, bob_id);
  const auto mal_devices = listed_devices(team.id, mal_id);
  ASSERT_EQ(bob_devices.size(), 1u);
  ASSERT_EQ(mal_devices.size(), 1u);
  const auto& [bob_device, bob_key] = *bob_devices.begin();
  ASSERT_EQ(workspace_keys(bob, team.id), (std::set<std::string>{"signer 1", "team 1"}));

  // Mallory's session, used straight against the cloud: a device of her
  // own making joins her member through the cloud's public pairing routes.
  const std::string jwt = parse_json(maker_site_call("/_peer/mint", Json{{"sub", kMal.sub}}))
                              .value_or(Json::object())
                              .value("jwt", "");
  const GrantSender planter{"d-planter", seal::new_device_key_pair()};
  const std::string planter_key = seal::b64_encode_nopad(planter.keys.public_key);
  const std::string ws_path = "/v1/workspaces/" + team.id;
  ASSERT_EQ(
      cloud_request("POST", "/v1/devices", jwt,
                    Json{{"id", planter.device_id}, {"publicKey", planter_key}, {"label", "x"}})
          .status,
      200);
  const Answer paired =
      cloud_request("POST", ws_path + "/devices/pair", jwt, Json{{"deviceId", planter.device_id}});
  const std::string pid = paired.body["pairing"].value("id", "");
  ASSERT_FALSE(pid.empty()) << to_text(paired.body);
  cloud_request("POST", ws_path + "/pairings/" + pid + "/device-nonce", jwt,
                Json{{"nonce", "AAAA"}});
  cloud_request("POST", ws_path + "/pairings/" + pid + "/confirm", jwt, Json{{"match", true}});
  ASSERT_TRUE(listed_devices(team.id, mal_id).contains(planter.device_id));

  // A team key of the next epoch, with the planter's device attested under
  // it, and a master key, sealed to Bob's device: tagged by the planter's
  // device, tagged under the name of Ann's device, and from the cloud with
  // no tag at all.
  const seal::SecretBytes planted_team = seal::SecretBytes::random(32);
  const seal::SecretBytes planted_master = seal::SecretBytes::random(32);
  const auto ann_devices = listed_devices(team.id, listed_member(team.id, kAnn.email));
  ASSERT_EQ(ann_devices.size(), 1u);
  const std::string ann_device = ann_devices.begin()->first;
  const GrantSender posing{ann_device, planter.keys};
  Json grants = Json::array();
  for (const GrantSender* from : {&planter, &posing}) {
    grants.push_back(*seal_key_grant(*from, team.id, "", "team", 2, bob_device, bob_key,
                                     planted_team.fixed<32>()));
    grants.push_back(*seal_key_grant(*from, team.id, "", "master", 1, bob_device, bob_key,
                                     planted_master.fixed<32>()));
  }
  Json untagged = *seal_key_grant(planter, team.id, "", "master", 2, bob_device, bob_key,
                                  planted_master.fixed<32>());
  untagged.erase("sender");
  untagged.erase("senderTag");
  grants.push_back(untagged);
  const Json body{{"grants", grants}};

  // The cloud's own check: a member writes grants only to her own devices.
  EXPECT_EQ(cloud_request("PUT", ws_path + "/keys", jwt, body).status, 403);
  EXPECT_EQ(cloud_request("POST", ws_path + "/keys", jwt, body).status, 403);

  // With the check off, the grants and the attestation are stored.
  maker_site_call("/_peer_team/keys", Json{{"permissive", true}});
  ASSERT_EQ(cloud_request("PUT", ws_path + "/keys", jwt, body).status, 200);
  const std::string attest = seal::attestation(planted_team.fixed<32>(), team.id, mal_id,
                                               planter.device_id, planter.keys.public_key, 2);
  ASSERT_EQ(cloud_request("PUT", ws_path + "/attests", jwt,
                          Json{{"epoch", 2}, {"attests", {{planter.device_id, attest}}}})
                .status,
            200);

  // Bob's computer syncs and takes none of them.
  switch_to(bob, team.id);
  result_of(bob->call("sync.now"));
  EXPECT_EQ(workspace_keys(bob, team.id), (std::set<std::string>{"signer 1", "team 1"}));

  // Sharing his connection with Mallory seals it to her own computer only:
  // the planter's device does not verify on Bob's computer.
  Json saved = result_of(bob->call("conn.save", connection_form(env, "bobs", "s3cret")));
  const std::string conn = saved.value("id", "");
  ASSERT_FALSE(conn.empty()) << to_text(saved);
  result_of(bob->call("conn.share", Json{{"id", conn}, {"members", {{mal_id, "read"}}}}));
  const auto granted = granted_devices(team.id, conn);
  EXPECT_TRUE(granted.contains(mal_devices.begin()->first)) << to_text(team_peer_model(team.id));
  EXPECT_FALSE(granted.contains(planter.device_id));
  Json info = result_of(bob->call("conn.shareInfo", Json{{"id", conn}}));
  int listed = 0;
  for (const auto& m : info["members"])
    for (const auto& d : m["devices"])
      if (d.value("id", "") == planter.device_id) {
        ++listed;
        EXPECT_EQ(d["verified"], false) << to_text(d);
      }
  EXPECT_EQ(listed, 1) << to_text(info);
}

}  // namespace
}  // namespace rz
