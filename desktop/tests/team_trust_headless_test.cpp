// Whom a team computer trusts, on computers that start from empty data
// folders against the maker-site peer with its own checks turned off, so
// that each computer's own refusals are what is seen: Mal, a member
// without the Admin role, holds only her own session and the devices she
// makes herself. She puts her key on another member's pairing and confirms
// it, names herself the approver of another member's new computer, and
// vouches for her devices with a signature of her own making. No computer
// seals a key to what she made, and a new computer takes no key from her.
#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "core/team/key_grant.h"
#include "core/team/signer.h"
#include "desktop/tests/fresh_hosts.h"
#include "desktop/tests/member_session.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/primitives.h"
#include "seal/random.h"
#include "seal/signer.h"

namespace rz {
namespace {

using testing::cloud_request;
using testing::Computer;
using testing::listed_devices;
using testing::listed_member;
using testing::maker_site_call;
using testing::Person;
using testing::result_of;
using testing::session_of;
using testing::stored_grants;
using testing::team_peer_model;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kBob{"u-bob", "Bob", "bob@example.com"};
const Person kMal{"u-mal", "Mal", "mal@example.com"};

class TeamTrust : public testing::FreshHosts {
 protected:
  // Ann's team with a role that writes in its one environment; Bob and Mal
  // joined it through their invitations.
  void SetUp() override {
    FreshHosts::SetUp();
    if (HasFatalFailure()) return;
    ann_ = &computer(kAnn);
    bob_ = &computer(kBob);
    mal_ = &computer(kMal);
    for (Computer* c : {ann_, bob_, mal_}) sign_in(*c);
    Computer& ann = *ann_;
    Computer& bob = *bob_;
    Computer& mal = *mal_;
    team = create_team(ann, "Ops");
    env = result_of(ann->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
    role = make_role(ann, "Developer", Json{{env, "write"}});
    confirm_policy(ann);
    bob_id = invite(ann, bob, team.id, role);
    mal_id = invite(ann, mal, team.id, role);
    jwt = session_of(kMal.sub);
    // The cloud lets anything through: what is refused below, the
    // computers refuse themselves.
    maker_site_call("/_peer_team/keys", Json{{"permissive", true}});
  }

  // The pairing a further computer `c` of `member` opened at its sync.
  std::string opened_pairing(Computer& c, const std::string& member) {
    switch_to(c, team.id);
    (void)c->call("sync.now");
    const Json pairings = team_peer_model(team.id)["pairings"];
    for (auto it = pairings.begin(); it != pairings.end(); ++it)
      if (it->value("memberId", "") == member && it->value("kind", "") == "device" &&
          it->value("status", "") != "confirmed")
        return it.key();
    ADD_FAILURE() << "no pairing for " << c.person.email << " (" << member << ") in "
                  << to_text(pairings);
    return "";
  }

  // Mal's key put on pairing `pid` in place of the new computer's, and the
  // pairing confirmed by her: the cloud now lists her key as that
  // computer's. She vouches for it with a signature of her own making.
  void plant_on(const std::string& pid, const std::string& member) {
    const std::string path = "/v1/workspaces/" + team.id + "/pairings/" + pid;
    cloud_request("POST", path + "/device", jwt,
                  Json{{"devicePublicKey", planted_key}, {"deviceNonce", "AAAA"}});
    cloud_request("POST", path + "/confirm", jwt, Json{{"match", true}});
    const Json p = team_peer_model(team.id)["pairings"][pid];
    planted_device = p.value("deviceId", "");
    ASSERT_EQ(listed_devices(team.id, member)[planted_device], planted_key);
    vouch_as_mal(member, planted_device);
  }

  // As the device record's attestation and as a vouch in a policy text she
  // publishes herself.
  void vouch_as_mal(const std::string& member, const std::string& device) {
    const seal::Signer own = seal::signer_from_master(seal::SecretBytes::random(32).fixed<32>());
    DeviceRec d{device, planted_key, std::nullopt, std::nullopt, std::nullopt};
    const std::string sig = *vouch_device(own, team.id, member, d, 1);
    cloud_request("PUT", "/v1/workspaces/" + team.id + "/attests", jwt,
                  Json{{"epoch", 1}, {"attests", {{device, sig}}}});
    Json held = team_peer_model(team.id)["workspace"]["workspace"]["policy"];
    if (!held.is_object()) held = Json::object();
    Json text = parse_json(held.value("doc", "{}")).value_or(Json::object());
    text["vouched"][member][device] = Json{{"key", planted_key}, {"epoch", 1}, {"sig", sig}};
    cloud_request("PUT", "/v1/workspaces/" + team.id + "/policy", jwt,
                  Json{{"epoch", held.value("epoch", 0) + 1},
                       {"doc", to_text(text)},
                       {"mac", held.value("mac", "")}});
  }

  // Every grant the cloud holds that is sealed to the planted device.
  std::set<std::string> planted_grants() {
    std::set<std::string> out;
    const Json listed = team_peer_model(team.id);
    for (const auto& g : listed["grants"])
      if (g.value("deviceId", "") == planted_device)
        out.insert(g.value("objectId", "") + " " + g.value("slot", ""));
    return out;
  }

  Computer* ann_ = nullptr;
  Computer* bob_ = nullptr;
  Computer* mal_ = nullptr;
  Team team;
  std::string env, role, bob_id, mal_id, jwt;
  seal::DeviceKeyPair planted = seal::new_device_key_pair();
  std::string planted_key = seal::b64_encode_nopad(planted.public_key);
  std::string planted_device;
};

// Bob's second computer waits to pair; Mal's key takes its place on the
// pairing and she confirms it. Bob's own computer seals a connection only
// to devices it verified or an Admin vouched for: not to hers, and it
// shows her device unverified. The same on Ann's second computer's pairing:
// Ann's syncs seal no team or master key to it.
TEST_F(TeamTrust, AKeyAMemberPutsOnAnotherMembersPairingGetsNothing) {
  if (HasFatalFailure()) return;
  Computer& ann = *ann_;
  Computer& bob = *bob_;
  Computer& bob2 = computer(kBob);
  sign_in(bob2);
  const std::string pid = opened_pairing(bob2, bob_id);
  ASSERT_FALSE(pid.empty());
  plant_on(pid, bob_id);
  if (HasFatalFailure()) return;

  switch_to(bob, team.id);
  result_of(bob->call("sync.now"));
  Json saved = result_of(bob->call("conn.save", connection_form(env, "bobs", "s3cret")));
  const std::string conn = saved.value("id", "");
  ASSERT_FALSE(conn.empty()) << to_text(saved);
  result_of(bob->call("sync.now"));
  EXPECT_TRUE(planted_grants().empty()) << to_text(team_peer_model(team.id)["grants"]);
  // Ann shares a connection of hers with Bob: his own device gets it, the
  // planted one does not, and Ann sees it unverified.
  switch_to(ann, team.id);
  result_of(ann->call("sync.now"));
  const std::string anns =
      result_of(ann->call("conn.save", connection_form(env, "anns", "t0p"))).value("id", "");
  ASSERT_FALSE(anns.empty());
  result_of(ann->call("conn.share", Json{{"id", anns}, {"members", {{bob_id, "read"}}}}));
  EXPECT_TRUE(planted_grants().empty()) << to_text(team_peer_model(team.id)["grants"]);
  EXPECT_FALSE(stored_grants(team.id, anns).empty());
  Json info = result_of(ann->call("conn.shareInfo", Json{{"id", anns}}));
  int listed = 0;
  for (const auto& m : info["members"])
    for (const auto& d : m["devices"])
      if (d.value("id", "") == planted_device) {
        ++listed;
        EXPECT_EQ(d["verified"], false) << to_text(d);
      }
  EXPECT_EQ(listed, 1) << to_text(info);

  // Ann's second computer.
  Computer& ann2 = computer(kAnn);
  sign_in(ann2);
  const std::string ann_id = listed_member(team.id, kAnn.email);
  const std::string apid = opened_pairing(ann2, ann_id);
  ASSERT_FALSE(apid.empty());
  plant_on(apid, ann_id);
  if (HasFatalFailure()) return;
  switch_to(ann, team.id);
  result_of(ann->call("sync.now"));
  result_of(ann->call("sync.now"));
  EXPECT_TRUE(planted_grants().empty()) << to_text(team_peer_model(team.id)["grants"]);
}

// Mal commits as the approver of Bob's new computer, reveals her nonce and
// seals it team, master and signer keys tagged by a device of her own: the
// new computer shows the code and whom its approver's key belongs to, and
// takes none of them; its pairing goes on waiting.
TEST_F(TeamTrust, ANewComputerTakesNoKeysFromAnApproverItCannotPlace) {
  if (HasFatalFailure()) return;
  const GrantSender planter{"d-mal-approver", planted};
  ASSERT_EQ(
      cloud_request("POST", "/v1/devices", jwt,
                    Json{{"id", planter.device_id}, {"publicKey", planted_key}, {"label", "x"}})
          .status,
      200);
  Computer& bob2 = computer(kBob);
  sign_in(bob2);
  const std::string pid = opened_pairing(bob2, bob_id);
  ASSERT_FALSE(pid.empty());
  const std::string path = "/v1/workspaces/" + team.id + "/pairings/" + pid;
  const auto nonce = seal::random_bytes(32);
  const auto digest = seal::sha256(nonce);
  const std::string commitment = hex_lower(std::span<const std::uint8_t>(digest));
  cloud_request("POST", path + "/commit", jwt,
                Json{{"approverDeviceId", planter.device_id}, {"commitment", commitment}});
  // The new computer answers the commitment at its listing.
  (void)bob2->call("team.invites");
  cloud_request("POST", path + "/reveal", jwt, Json{{"nonce", seal::b64url_encode_nopad(nonce)}});
  Json entry;
  for (const auto& i : result_of(bob2->call("team.invites")))
    if (i.value("id", "") == pid) entry = i;
  ASSERT_TRUE(entry["pairingCode"].is_string()) << to_text(entry);
  EXPECT_EQ(entry["approver"]["safetyCode"], seal::safety_code(planted_key)) << to_text(entry);
  EXPECT_TRUE(entry["approver"]["email"].is_null()) << to_text(entry);

  const Json p = team_peer_model(team.id)["pairings"][pid];
  const std::string device = p.value("deviceId", "");
  const std::string key = p.value("devicePublicKey", "");
  ASSERT_FALSE(device.empty());
  Json grants = Json::array();
  const seal::SecretBytes k = seal::SecretBytes::random(32);
  for (const char* slot : {"team", "master", "signer"})
    grants.push_back(*seal_key_grant(planter, team.id, "", slot, 1, device, key, k.fixed<32>()));
  ASSERT_EQ(
      cloud_request("PUT", "/v1/workspaces/" + team.id + "/keys", jwt, Json{{"grants", grants}})
          .status,
      200);
  result_of(bob2->call("sync.now"));
  testing::SqliteFile db(bob2.data() / "rozuzover.sqlite");
  EXPECT_TRUE(db.texts("SELECT slot FROM keys WHERE env_id = ''").empty());
  bool waiting = false;
  for (const auto& i : result_of(bob2->call("team.invites")))
    waiting = waiting || i.value("id", "") == pid;
  EXPECT_TRUE(waiting) << "the pairing still waits for its rightful approver";
}

// Mal pairs a device of her own making under her own member and vouches
// for it herself; Ann removes her. The re-key reaches neither of Mal's
// devices. Then the cloud lists Mal again, as an Admin, with that device,
// and serves Bob a team key of her making: Bob's computer takes none of it
// and seals nothing new to her.
TEST_F(TeamTrust, ARemovedMemberGetsNoKeyOfTheReKeyNorAfterIt) {
  if (HasFatalFailure()) return;
  Computer& ann = *ann_;
  Computer& bob = *bob_;
  const GrantSender planter{"d-mal-own", planted};
  const std::string ws_path = "/v1/workspaces/" + team.id;
  ASSERT_EQ(
      cloud_request("POST", "/v1/devices", jwt,
                    Json{{"id", planter.device_id}, {"publicKey", planted_key}, {"label", "x"}})
          .status,
      200);
  const std::string pid =
      cloud_request("POST", ws_path + "/devices/pair", jwt, Json{{"deviceId", planter.device_id}})
          .body["pairing"]
          .value("id", "");
  ASSERT_FALSE(pid.empty());
  cloud_request("POST", ws_path + "/pairings/" + pid + "/device-nonce", jwt,
                Json{{"nonce", "AAAA"}});
  cloud_request("POST", ws_path + "/pairings/" + pid + "/confirm", jwt, Json{{"match", true}});
  ASSERT_TRUE(listed_devices(team.id, mal_id).contains(planter.device_id));
  planted_device = planter.device_id;
  vouch_as_mal(mal_id, planter.device_id);
  const auto mal_devices = listed_devices(team.id, mal_id);
  const Json mal_record = [&] {
    const Json listed = team_peer_model(team.id);
    for (const auto& m : listed["workspace"]["members"])
      if (m.value("id", "") == mal_id) return m;
    return Json();
  }();

  switch_to(ann, team.id);
  result_of(ann->call("sync.now"));
  Json removed = result_of(ann->call("team.remove", Json{{"memberId", mal_id}}));
  EXPECT_FALSE(removed.value("rekeyPending", false)) << to_text(removed);
  testing::SqliteFile ann_db(ann.data() / "rozuzover.sqlite");
  const auto ann_keys = ann_db.texts("SELECT slot || ' ' || epoch FROM keys WHERE env_id = ''");
  EXPECT_TRUE(std::find(ann_keys.begin(), ann_keys.end(), "team 2") != ann_keys.end());
  for (const auto& [device, key] : mal_devices)
    for (const auto& g : stored_grants(team.id, "")) EXPECT_NE(g.rfind(device + " ", 0), 0u) << g;

  switch_to(bob, team.id);
  result_of(bob->call("sync.now"));
  // The cloud lists Mal again as an Admin with her device, and seals Bob a
  // team key 3 from it.
  Json members = team_peer_model(team.id)["workspace"]["members"];
  Json back = mal_record;
  back["roleId"] = "admin";
  members.push_back(back);
  maker_site_call("/_peer_team/edit", Json{{"id", team.id}, {"set", {{"members", members}}}});
  const auto bob_devices = listed_devices(team.id, bob_id);
  ASSERT_EQ(bob_devices.size(), 1u);
  const seal::SecretBytes k3 = seal::SecretBytes::random(32);
  const Json grant = *seal_key_grant(planter, team.id, "", "team", 3, bob_devices.begin()->first,
                                     bob_devices.begin()->second, k3.fixed<32>());
  cloud_request("PUT", ws_path + "/keys", jwt, Json{{"grants", Json::array({grant})}});
  result_of(bob->call("sync.now"));
  testing::SqliteFile bob_db(bob.data() / "rozuzover.sqlite");
  const auto bob_keys = bob_db.texts("SELECT slot || ' ' || epoch FROM keys WHERE env_id = ''");
  EXPECT_TRUE(std::find(bob_keys.begin(), bob_keys.end(), "team 3") == bob_keys.end());
  EXPECT_TRUE(std::find(bob_keys.begin(), bob_keys.end(), "team 2") != bob_keys.end());

  Json saved = result_of(bob->call("conn.save", connection_form(env, "after", "s3cret")));
  const std::string conn = saved.value("id", "");
  ASSERT_FALSE(conn.empty()) << to_text(saved);
  result_of(bob->call("conn.share", Json{{"id", conn}, {"all", "read"}}));
  for (const auto& g : stored_grants(team.id, conn))
    for (const auto& [device, key] : mal_devices) EXPECT_NE(g.rfind(device + " ", 0), 0u) << g;
}

}  // namespace
}  // namespace rz
