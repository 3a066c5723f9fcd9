// Whose device a key is, on computers that start from empty data folders
// against the maker-site peer with the checks a real cloud makes: the
// cloud itself takes part in each attack through the peer's own hooks
// (what it lists, the pairings it answers, the grants it keeps), beside a
// member who holds only her own session and computer. A device counts for
// the member this computer verified it under, never for the member the
// cloud lists it under; a removal drops the member's devices by member,
// wherever the cloud has moved them; and a new computer takes no key from
// a pairing whose code it could not show.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/text.h"
#include "core/team/key_grant.h"
#include "desktop/tests/fresh_hosts.h"
#include "desktop/tests/member_session.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/primitives.h"
#include "seal/random.h"

namespace rz {
namespace {

using testing::Computer;
using testing::listed_devices;
using testing::listed_member;
using testing::maker_site_call;
using testing::Person;
using testing::result_of;
using testing::stored_grants;
using testing::team_peer_model;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kBob{"u-bob", "Bob", "bob@example.com"};
const Person kMal{"u-mal", "Mal", "mal@example.com"};
const Person kCat{"u-cat", "Cat", "cat@example.com"};

class TeamOwners : public testing::FreshHosts {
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
    team = create_team(ann, "Ops");
    env = result_of(ann->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
    role = make_role(ann, "Developer", Json{{env, "write"}});
    confirm_policy(ann);
    bob_id = invite(ann, *bob_, team.id, role);
    mal_id = invite(ann, *mal_, team.id, role);
    ann_id = listed_member(team.id, kAnn.email);
    const auto mal_devices = listed_devices(team.id, mal_id);
    ASSERT_EQ(mal_devices.size(), 1u);
    mal_device = mal_devices.begin()->first;
    mal_key = mal_devices.begin()->second;
  }

  // The members the cloud lists, changed by `edit`, as the cloud's own
  // next version of the document.
  template <typename Edit>
  void cloud_lists(Edit edit) {
    Json members = team_peer_model(team.id)["workspace"]["members"];
    for (auto& m : members) edit(m);
    maker_site_call("/_peer_team/edit", Json{{"id", team.id}, {"set", {{"members", members}}}});
  }

  // "slot epoch" of every grant the cloud holds for the device.
  std::set<std::string> grants_to(const std::string& device) {
    std::set<std::string> out;
    const Json model = team_peer_model(team.id);
    for (const auto& g : model["grants"])
      if (g.value("deviceId", "") == device)
        out.insert(g.value("slot", "") + " " + std::to_string(g.value("epoch", 0)));
    return out;
  }

  // "member device" of every vouch in the signed policy the cloud holds
  // that names the key.
  std::set<std::string> vouches_for(const std::string& key) {
    std::set<std::string> out;
    const Json policy = team_peer_model(team.id)["workspace"]["workspace"]["policy"];
    if (!policy.is_object()) return out;
    const Json text = parse_json(policy.value("doc", "{}")).value_or(Json::object());
    const Json vouched = text.value("vouched", Json::object());
    for (const auto& [member, devices] : vouched.items())
      for (const auto& [device, v] : devices.items())
        if (v.value("key", "") == key) out.insert(member + " " + device);
    return out;
  }

  // "slot epoch" of the workspace-wide keys a computer holds.
  static std::set<std::string> wide_keys(Computer& c) {
    testing::SqliteFile db(c.data() / "rozuzover.sqlite");
    const auto rows = db.texts("SELECT slot || ' ' || epoch FROM keys WHERE env_id = ''");
    return {rows.begin(), rows.end()};
  }

  Computer* ann_ = nullptr;
  Computer* bob_ = nullptr;
  Computer* mal_ = nullptr;
  Team team;
  std::string env, role, bob_id, mal_id, ann_id, mal_device, mal_key;
};

// The cloud lists Mal's device key once more, under a new device id, as
// one of Ann's devices. Ann's computer seals that listing nothing, neither
// at its grant pushes nor at the re-key of Bob's removal, and vouches for
// it as nobody's; Mal's own listing still gets the new team key, and no
// master key.
TEST_F(TeamOwners, AMembersKeyListedAgainAsAnAdminsDeviceGetsNoAdminKey) {
  if (HasFatalFailure()) return;
  Computer& ann = *ann_;
  Computer& mal = *mal_;
  cloud_lists([&](Json& m) {
    if (m.value("id", "") == ann_id)
      m["devices"].push_back(Json{{"id", "d-again"}, {"publicKey", mal_key}});
  });
  switch_to(ann, team.id);
  result_of(ann->call("sync.now"));
  result_of(ann->call("sync.now"));
  EXPECT_TRUE(grants_to("d-again").empty()) << to_text(grants_to("d-again"));

  Json removed = result_of(ann->call("team.remove", Json{{"memberId", bob_id}}));
  EXPECT_TRUE(wide_keys(ann).contains("team 2")) << to_text(removed);
  result_of(ann->call("sync.now"));
  EXPECT_TRUE(grants_to("d-again").empty()) << to_text(grants_to("d-again"));
  EXPECT_EQ(vouches_for(mal_key), (std::set<std::string>{mal_id + " " + mal_device}));

  switch_to(mal, team.id);
  result_of(mal->call("sync.now"));
  const auto held = wide_keys(mal);
  EXPECT_TRUE(held.contains("team 2")) << to_text(held);
  for (const auto& k : held) EXPECT_NE(k.rfind("master", 0), 0u) << k;
}

// Before Ann removes Mal, the cloud moves Mal's device record under Ann.
// The removal drops Mal's device by member: the re-key seals it no team
// key, no master key goes to it, nobody vouches for it, and a connection
// Bob shares later reaches only Bob's and Ann's devices. Bob holds the new
// team key, and his connection opens on Ann's computer.
TEST_F(TeamOwners, ARemovedMembersDeviceTheCloudMovedUnderAnAdminGetsNothing) {
  if (HasFatalFailure()) return;
  Computer& ann = *ann_;
  Computer& bob = *bob_;
  const std::set<std::string> before = grants_to(mal_device);
  cloud_lists([&](Json& m) {
    if (m.value("id", "") == mal_id) m["devices"] = Json::array();
    if (m.value("id", "") == ann_id)
      m["devices"].push_back(Json{{"id", mal_device}, {"publicKey", mal_key}});
  });
  switch_to(ann, team.id);
  result_of(ann->call("sync.now"));
  result_of(ann->call("team.remove", Json{{"memberId", mal_id}}));
  EXPECT_TRUE(wide_keys(ann).contains("team 2"));
  result_of(ann->call("sync.now"));
  result_of(ann->call("sync.now"));
  EXPECT_EQ(grants_to(mal_device), before);
  EXPECT_TRUE(vouches_for(mal_key).empty()) << to_text(vouches_for(mal_key));

  switch_to(bob, team.id);
  result_of(bob->call("sync.now"));
  EXPECT_TRUE(wide_keys(bob).contains("team 2"));
  const std::string conn =
      result_of(bob->call("conn.save", connection_form(env, "orders", "s3cret"))).value("id", "");
  ASSERT_FALSE(conn.empty());
  result_of(bob->call("conn.share", Json{{"id", conn}, {"all", "read"}}));
  const auto shared = stored_grants(team.id, conn);
  EXPECT_FALSE(shared.empty());
  for (const auto& g : shared) EXPECT_NE(g.rfind(mal_device + " ", 0), 0u) << g;

  switch_to(ann, team.id);
  result_of(ann->call("sync.now"));
  bool opens = false;
  for (const auto& entry : connections(ann))
    opens = opens || (entry.value("id", "") == conn && entry.value("host", "") == "db.internal");
  EXPECT_TRUE(opens) << "Bob's shared connection opens on Ann's computer";
}

// Cat accepts an invitation whose approver the cloud rewrote to a key of
// its own making, with a commitment that its revealed nonce does not
// match: Cat's computer shows "----". The cloud lists its key as one of
// Ann's devices and seals Cat team, master and signer keys from it. Cat's
// computer takes none of them and goes on waiting; Ann's keys stay as
// they were.
TEST_F(TeamOwners, ANewComputerTakesNoKeyFromAPairingWhoseCommitmentDidNotCheck) {
  if (HasFatalFailure()) return;
  Computer& ann = *ann_;
  Computer& cat = computer(kCat);
  sign_in(cat);
  switch_to(ann, team.id);
  const std::string cat_id =
      result_of(ann->call("team.invite", Json{{"email", kCat.email}, {"roleId", role}}))
          .value("id", "");
  ASSERT_FALSE(cat_id.empty());
  const auto ann_keys = wide_keys(ann);

  // The cloud's own approver key and a commitment to a nonce it keeps.
  const GrantSender cloud_approver{"d-cloud", seal::new_device_key_pair()};
  const std::string cloud_key = seal::b64_encode_nopad(cloud_approver.keys.public_key);
  const auto committed = seal::random_bytes(32);
  const auto digest = seal::sha256(committed);
  std::string pid;
  for (const auto& i : result_of(cat->call("team.invites")))
    if (i.value("workspaceId", "") == team.id) pid = i.value("id", "");
  ASSERT_FALSE(pid.empty());
  maker_site_call("/_peer_team/pairing",
                  Json{{"ws", team.id},
                       {"id", pid},
                       {"set",
                        {{"approverDeviceId", cloud_approver.device_id},
                         {"approverPublicKey", cloud_key},
                         {"commitment", hex_lower(std::span<const std::uint8_t>(digest))}}}});
  result_of(cat->call("team.acceptInvite", Json{{"inviteId", pid}}));
  maker_site_call("/_peer_team/pairing",
                  Json{{"ws", team.id},
                       {"id", pid},
                       {"set",
                        {{"nonce", seal::b64url_encode_nopad(seal::random_bytes(32))},
                         {"nonceRevealed", true}}}});
  Json shown;
  for (const auto& i : result_of(cat->call("team.invites")))
    if (i.value("id", "") == pid) shown = i;
  ASSERT_EQ(shown["pairingCode"], "----") << to_text(shown);
  EXPECT_EQ(shown["approver"]["safetyCode"], seal::safety_code(cloud_key)) << to_text(shown);

  const Json pairing = team_peer_model(team.id)["pairings"][pid];
  const std::string cat_device = pairing.value("deviceId", "");
  const std::string cat_key = pairing.value("devicePublicKey", "");
  ASSERT_FALSE(cat_device.empty());
  cloud_lists([&](Json& m) {
    if (m.value("id", "") == ann_id)
      m["devices"].push_back(Json{{"id", cloud_approver.device_id}, {"publicKey", cloud_key}});
    if (m.value("id", "") == cat_id) {
      m["status"] = "active";
      m["userId"] = kCat.sub;
      m["devices"] = Json::array({Json{{"id", cat_device}, {"publicKey", cat_key}}});
    }
  });
  Json grants = Json::array();
  const seal::SecretBytes k = seal::SecretBytes::random(32);
  for (const char* slot : {"team", "master", "signer"})
    grants.push_back(
        *seal_key_grant(cloud_approver, team.id, "", slot, 1, cat_device, cat_key, k.fixed<32>()));
  maker_site_call("/_peer_team/grants", Json{{"id", team.id}, {"grants", grants}});

  switch_to(cat, team.id);
  (void)cat->call("sync.now");
  (void)cat->call("sync.now");
  EXPECT_TRUE(wide_keys(cat).empty()) << to_text(wide_keys(cat));
  bool waiting = false;
  for (const auto& i : result_of(cat->call("team.invites")))
    waiting = waiting || i.value("id", "") == pid;
  EXPECT_TRUE(waiting) << "the pairing still waits for the approver that committed";
  EXPECT_EQ(wide_keys(ann), ann_keys);
}

}  // namespace
}  // namespace rz
