// Key grants: pulls of grants sealed to this device, with boxes for other
// contexts and from untrusted senders refused; who may send team, master
// and object keys, and at which epochs; verified devices and the Admins'
// vouches.
#include "core/team/grants.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/text.h"
#include "core/runtime/kv.h"
#include "core/team/device.h"
#include "core/team/key_grant.h"
#include "core/team/keys.h"
#include "core/team/pairing.h"
#include "core/team/signer.h"
#include "core/team/succession.h"
#include "core/tests/team/held_policy.h"
#include "core/tests/team/team_fixture.h"
#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/primitives.h"
#include "seal/random.h"

namespace rz {
namespace {

using testing::CloudRequest;
using testing::TeamFixture;

// This computer is m-bob's; m-admin holds the built-in role, m-carl does
// not. Their devices verify here by the Admins' vouches from team epoch 1 on,
// checked with the signer's half this computer holds. m-bob's other
// computer (`approver`) is listed under m-bob without a vouch.
class KeyGrants : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    dev = *device_id(*core);
    pk = *device_public_key_b64(*core);
    self = *grant_sender(*core);
    ASSERT_TRUE(save_key(*core, kWs, "", "signer", 1, seal::SecretBytes(signer.public_key)));
    store_members(member_me(), 1);
    cloud->on("/v1/workspaces/w1/keys",
              [this](const CloudRequest&) -> Result<Json> { return answer; });
  }

  // The record, with the two other members' devices vouched for at `epoch`
  // by `by` (the Admins' signer unless given) in the signed policy's text.
  // `more_admin` is one more device listed under m-admin.
  void store_members(Me me, std::int64_t epoch, const seal::Signer* by = nullptr,
                     const GrantSender* more_admin = nullptr) {
    const seal::Signer& with = by ? *by : signer;
    std::vector<Vouch> vouches;
    auto device = [&](const GrantSender& s, const std::string& member) {
      DeviceRec d{s.device_id, seal::b64_encode_nopad(s.keys.public_key), std::nullopt,
                  std::nullopt, std::nullopt};
      vouches.push_back(
          Vouch{member, d.id, d.public_key, epoch, *vouch_device(with, kWs, member, d, epoch), {}});
      return d;
    };
    const DeviceRec other_computer{approver.device_id,
                                   seal::b64_encode_nopad(approver.keys.public_key), std::nullopt,
                                   std::nullopt, std::nullopt};
    auto member = [](std::string id, std::string role, std::vector<DeviceRec> devices) {
      MemberRec m;
      m.id = std::move(id);
      m.email = m.id + "@example.com";
      m.role_id = std::move(role);
      m.status = "active";
      m.devices = std::move(devices);
      return m;
    };
    RoleRec admin_role{"admin", "Admin", {}, 1, true, true};
    RoleRec dev_role{"dev", "Dev", {}, 1, false, false};
    store_team(std::move(me), {admin_role, dev_role},
               {member("m-bob", "dev", {other_computer}),
                member("m-admin", "admin",
                       more_admin ? std::vector<DeviceRec>{device(admin, "m-admin"),
                                                           device(*more_admin, "m-admin")}
                                  : std::vector<DeviceRec>{device(admin, "m-admin")}),
                member("m-carl", "dev", {device(carl, "m-carl")})});
    testing::trust_stored_policy(core, kWs);
    testing::list_vouches(core, kWs, vouches);
  }

  Json grant(const GrantSender& from, std::string ws, std::string object, std::string slot,
             std::int64_t epoch, const seal::SecretBytes& key) {
    return *seal_key_grant(from, ws, object, slot, epoch, dev, pk, key.fixed<32>());
  }
  Json grant(std::string ws, std::string object, std::string slot, std::int64_t epoch,
             const seal::SecretBytes& key) {
    return grant(self, std::move(ws), std::move(object), std::move(slot), epoch, key);
  }

  // This computer awaits its pairing, whose approver is `from` (m-bob's
  // other computer unless given), of `kind`, and has shown its code: the
  // approver's revealed nonce matched its commitment, unless `checked` is
  // false (the code then shows as "----").
  void await_pairing(const GrantSender* from = nullptr, std::string kind = "device",
                     bool checked = true) {
    const GrantSender& a = from ? *from : approver;
    const auto nonce = seal::random_bytes(32);
    const auto digest = seal::sha256(nonce);
    ASSERT_TRUE(kv_put(*core->store, "devpair:w1", std::string("p1")));
    ASSERT_TRUE(kv_put_json(*core->store, pairing_offer_key("p1"),
                            Json{{"approverPublicKey", seal::b64_encode_nopad(a.keys.public_key)},
                                 {"commitment", hex_lower(std::span<const std::uint8_t>(digest))},
                                 {"deviceNonce", "AAAA"},
                                 {"kind", kind}}));
    const auto revealed = checked ? nonce : seal::random_bytes(32);
    const auto shown = show_pairing_code(*core, "p1", *load_or_create_device_key(*core),
                                         seal::b64url_encode_nopad(revealed));
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown == "----", !checked);
  }

  void store_object(const std::string& id, const std::string& owner) {
    const std::string meta = to_text(Json{{"owner", owner}});
    ASSERT_TRUE(core->store->exec(
        "INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, meta) VALUES "
        "(?, ?, 'e1', 'connection', 1, '', ?)",
        {std::string_view(kWs), std::string_view(id), std::string_view(meta)}));
  }

  int pull() {
    auto r = block(pull_sealed_keys(core, cloud, kWs));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(-1);
  }

  std::string dev, pk;
  GrantSender self;
  GrantSender admin{"d-admin", seal::new_device_key_pair()};
  GrantSender carl{"d-carl", seal::new_device_key_pair()};
  GrantSender approver{"d-approver", seal::new_device_key_pair()};
  GrantSender stranger{"d-admin", seal::new_device_key_pair()};  // borrows the Admin's id
  Json answer = Json::array();
  seal::SecretBytes k1 = seal::SecretBytes::random(32);
  seal::SecretBytes k2 = seal::SecretBytes::random(32);
  seal::SecretBytes master = seal::SecretBytes::random(32);
  seal::Signer signer = seal::signer_from_master(master.fixed<32>());
};

TEST_F(KeyGrants, PullOpensOnlyBoxesForTheirOwnContext) {
  auto relabel = [](Json g, const char* field, Json value) {
    g[field] = std::move(value);
    return g;
  };
  auto bytes_changed = [](Json g, std::size_t keep) {
    auto raw = *seal::decode_base64_std(g["sealed"].get<std::string>());
    if (keep == 0) {
      raw[0] = 2;
    } else {
      raw.resize(keep);
    }
    g["sealed"] = seal::b64_encode_nopad(raw);
    return g;
  };
  const Json good = grant(kWs, "c1", "read", 2, k1);
  answer = Json::array({
      good,
      relabel(grant(kWs, "c1", "read", 2, k2), "objectId", "c2"),  // another owner
      relabel(grant(kWs, "c3", "read", 2, k2), "slot", "write"),   // another slot
      relabel(grant(kWs, "c4", "read", 2, k2), "epoch", 3),        // another epoch
      grant("other-ws", "c5", "read", 1, k2),                      // another workspace
      bytes_changed(grant(kWs, "c6", "read", 1, k2), 0),           // version byte 2
      bytes_changed(grant(kWs, "c7", "read", 1, k2), 72),          // too short
      relabel(grant(kWs, "c8", "read", 1, k2), "sealed", 5),       // not a text
      grant(GrantSender{self.device_id, stranger.keys, nullptr}, kWs, "c9", "read", 1, k2),
      grant(stranger, kWs, "c10", "read", 1, k2),  // a key nobody here trusts
      "not an object",
  });
  EXPECT_EQ(pull(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keys WHERE slot <> 'signer'"), 1);
  auto stored = load_key(*core, kWs, "c1", "read", 2);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::equal(stored->span().begin(), stored->span().end(), k1.span().begin()));

  auto requests = cloud->taken();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/workspaces/w1/keys?device=" + dev);

  // Held keys are not opened again; an object answer stores nothing.
  EXPECT_EQ(pull(), 0);
  answer = Json{{"grants", Json::array({good})}};
  EXPECT_EQ(pull(), 0);
}

// Anyone who knows this device's public key can seal a key to it, the
// cloud included; team and master keys come only from the pairing's
// approver into empty slots, or at the next epoch from an Admin's device
// verified here.
TEST_F(KeyGrants, TeamAndMasterKeysOnlyFromTheirRightfulSender) {
  struct Offer {
    std::string slot;
    std::int64_t epoch;
    const GrantSender* from;
  };
  struct Case {
    const char* what;
    bool admin_computer;
    std::vector<std::pair<std::string, std::int64_t>> held;
    bool awaiting_pairing;
    std::vector<Offer> offered;
    std::vector<std::pair<std::string, std::int64_t>> taken;
  };
  const Case cases[] = {
      {"nothing held, no pairing",
       false,
       {},
       false,
       {{"team", 1, &admin}, {"master", 1, &admin}},
       {}},
      {"the pairing's approver fills the empty slots",
       false,
       {},
       true,
       {{"team", 1, &approver}, {"team", 2, &approver}, {"master", 1, &approver}},
       {{"team", 1}, {"team", 2}, {"master", 1}}},
      {"a pairing's slots from anyone else",
       false,
       {},
       true,
       {{"team", 1, &admin}, {"team", 2, &stranger}, {"master", 1, &self}},
       {}},
      {"the approver's half of the Admin signature",
       false,
       {},
       true,
       {{"team", 1, &approver}, {"signer", 1, &approver}},
       {{"team", 1}, {"signer", 1}}},
      {"next epoch from the Admin",
       false,
       {{"team", 1}},
       false,
       {{"team", 2, &admin}},
       {{"team", 2}}},
      {"a run of rotations",
       false,
       {{"team", 1}},
       false,
       {{"team", 3, &admin}, {"team", 2, &admin}},
       {{"team", 2}, {"team", 3}}},
      {"next epoch from a member", false, {{"team", 1}}, false, {{"team", 2, &carl}}, {}},
      {"next epoch from a stranger under the Admin's id",
       false,
       {{"team", 1}},
       false,
       {{"team", 2, &stranger}},
       {}},
      // The approver is this member's other computer, which this one
      // verified when it paired: it passes on the team's next key.
      {"next epoch from this member's other computer that approved the pairing",
       false,
       {{"team", 1}},
       true,
       {{"team", 2, &approver}},
       {{"team", 2}}},
      {"an epoch skipped", false, {{"team", 1}}, false, {{"team", 3, &admin}}, {}},
      {"a planted master key",
       false,
       {{"master", 1}, {"team", 1}},
       true,
       {{"master", 7, &approver}},
       {}},
      {"master rotation from the Admin",
       false,
       {{"master", 1}, {"team", 1}},
       false,
       {{"master", 2, &admin}},
       {{"master", 2}}},
      {"an older epoch", false, {{"team", 3}}, false, {{"team", 1, &admin}}, {}},
      {"a master key to a member's computer",
       false,
       {{"team", 1}},
       false,
       {{"master", 1, &admin}},
       {}},
      {"a master key to an Admin's computer that verified no policy",
       true,
       {{"team", 1}},
       false,
       {{"master", 1, &admin}, {"master", 2, &admin}},
       {}},
      {"a master key to an Admin's computer from a member",
       true,
       {{"team", 1}},
       false,
       {{"master", 1, &carl}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)core->store->exec("DELETE FROM keys WHERE slot <> 'signer'");
    (void)core->store->exec("DELETE FROM kv WHERE k LIKE 'devpair:%'");
    Me me = member_me();
    me.is_admin = c.admin_computer;
    store_members(me, 1);
    if (c.awaiting_pairing) await_pairing();
    for (const auto& [slot, epoch] : c.held)
      ASSERT_TRUE(save_key(*core, kWs, "", slot, epoch, slot == "team" && epoch == 1 ? k1 : k2));
    answer = Json::array();
    for (const auto& o : c.offered) answer.push_back(grant(*o.from, kWs, "", o.slot, o.epoch, k2));
    const bool held_signer = std::any_of(c.offered.begin(), c.offered.end(),
                                         [](const Offer& o) { return o.slot == "signer"; });
    if (held_signer) (void)core->store->exec("DELETE FROM keys WHERE slot = 'signer'");
    EXPECT_EQ(pull(), static_cast<int>(c.taken.size()));
    for (const auto& [slot, epoch] : c.taken)
      EXPECT_TRUE(load_key(*core, kWs, "", slot, epoch)) << slot << epoch;
    if (held_signer) {
      ASSERT_TRUE(save_key(*core, kWs, "", "signer", 1, seal::SecretBytes(signer.public_key)));
    }
  }
}

// The cloud names a new computer's approver; the computer takes its first
// keys only from one it can place: listed as an Admin's, or for a further
// computer also as one of this member's own computers, and only when the
// approver's revealed nonce matched its commitment.
TEST_F(KeyGrants, APairingsApproverMustBeOneThisComputerCanPlace) {
  const struct {
    const char* what;
    const GrantSender* approver;
    std::string kind;
    bool taken;
    bool checked = true;
  } cases[] = {
      {"an Admin's computer whose nonce did not match its commitment", &admin, "invite", false,
       false},
      {"this member's other computer whose nonce did not match", &approver, "device", false, false},
      {"this member's other computer", &approver, "device", true},
      {"another member's computer", &carl, "device", false},
      {"an Admin's computer for a further computer of this member", &admin, "device", true},
      {"an Admin's computer for an invitation", &admin, "invite", true},
      {"a member's computer for an invitation", &carl, "invite", false},
      {"this member's other computer for an invitation", &approver, "invite", false},
      {"a key the team lists nowhere", &stranger, "invite", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)core->store->exec("DELETE FROM keys WHERE slot <> 'signer'");
    await_pairing(c.approver, c.kind, c.checked);
    answer = Json::array({grant(*c.approver, kWs, "", "team", 1, k1)});
    EXPECT_EQ(pull(), c.taken ? 1 : 0);
    EXPECT_EQ(kv_get<std::string>(*core->store, "devpair:w1").has_value(), !c.taken);
  }
}

TEST_F(KeyGrants, APairingEndsWhenItsKeysArrive) {
  await_pairing();
  answer = Json::array({grant(approver, kWs, "", "team", 1, k1)});
  EXPECT_EQ(pull(), 1);
  EXPECT_FALSE(kv_get<std::string>(*core->store, "devpair:w1"));
  EXPECT_FALSE(kv_get<Json>(*core->store, pairing_offer_key("p1")));
  // The approver's next key is a rotation like any other: this member's
  // computer that it verified passes it on, a master key never.
  answer = Json::array({grant(approver, kWs, "", "master", 1, k2)});
  EXPECT_EQ(pull(), 0);
  answer = Json::array({grant(approver, kWs, "", "team", 2, k2)});
  EXPECT_EQ(pull(), 1);
}

// An earlier version kept its verified keys without their members: a key
// moves into the record under the one member the stored document lists it
// under; a key it lists under two members, or under none, counts for
// nobody, and a moved one for no other member.
TEST_F(KeyGrants, AnEarlierVersionsVerifiedKeyCountsOnlyForTheOneMemberListingIt) {
  auto key = [] { return seal::b64_encode_nopad(seal::new_device_key_pair().public_key); };
  const std::string once = key(), twice = key(), nowhere = key();
  auto device = [](std::string id, std::string public_key) {
    return DeviceRec{std::move(id), std::move(public_key), std::nullopt, std::nullopt,
                     std::nullopt};
  };
  auto member = [](std::string id, std::string role, std::vector<DeviceRec> devices) {
    MemberRec m;
    m.id = std::move(id);
    m.role_id = std::move(role);
    m.status = "active";
    m.devices = std::move(devices);
    return m;
  };
  store_team(
      member_me(),
      {RoleRec{"admin", "Admin", {}, 1, true, true}, RoleRec{"dev", "Dev", {}, 1, false, false}},
      {member("m-bob", "dev", {}), member("m-admin", "admin", {device("d-a", twice)}),
       member("m-carl", "dev", {device("d-c1", once), device("d-c2", twice)})});
  ASSERT_TRUE(kv_put(*core->store, "verified:w1", std::set<std::string>{once, twice, nowhere, pk}));
  Workspace ws = *load_workspace(*core, kWs);
  ws.me.is_admin = true;
  const struct {
    const char* what;
    std::string member;
    std::string key;
    bool want;
  } cases[] = {
      {"listed under one member", "m-carl", once, true},
      {"that key listed again under an Admin", "m-admin", once, false},
      {"listed under two members, as the first", "m-admin", twice, false},
      {"listed under two members, as the second", "m-carl", twice, false},
      {"listed nowhere", "m-carl", nowhere, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_verified(*core, ws, c.member, device("x", c.key)), c.want) << c.what;
  EXPECT_EQ(member_device_keys(*core, kWs), (MemberDeviceKeys{{"m-carl", {once}}}));
}

// A re-key vouches for every device at the new epoch before this computer
// holds its key, so the Admin's device is known when the key arrives. What
// every member could make counts for nothing: an attestation under a team
// key, or a vouch signed by anyone but an Admin.
TEST_F(KeyGrants, ARotationsSenderIsKnownByTheAdminsVouch) {
  ASSERT_TRUE(save_key(*core, kWs, "", "team", 1, k1));
  store_members(member_me(), 2);
  answer = Json::array({grant(carl, kWs, "", "team", 2, k2)});
  EXPECT_EQ(pull(), 0) << "a member's vouched device is still no Admin's";

  const seal::Signer forged = seal::signer_from_master(k1.fixed<32>());
  store_members(member_me(), 2, &forged);
  answer = Json::array({grant(admin, kWs, "", "team", 2, k2)});
  EXPECT_EQ(pull(), 0) << "vouched by a signature no Admin made";

  {
    Workspace ws = *load_workspace(*core, kWs);
    DeviceRec d = ws.members[1].devices[0];
    d.attest = seal::attestation(k1.fixed<32>(), kWs, "m-admin", d.id, admin.keys.public_key, 1);
    d.attest_epoch = 1;
    EXPECT_FALSE(device_attest_valid(*core, kWs, "m-admin", d)) << "a team key's tag";
  }

  store_members(member_me(), 2);
  answer = Json::array({grant(admin, kWs, "", "team", 2, k2)});
  EXPECT_EQ(pull(), 1);
  // Vouches of the epoch before stop counting once this computer holds the
  // newer key: a member removed at the re-key keeps no verified device.
  store_members(member_me(), 1);
  const Workspace ws = *load_workspace(*core, kWs);
  EXPECT_FALSE(device_attest_valid(*core, kWs, "m-admin", ws.members[1].devices[0]));
}

// A removed Admin still holds the signer this computer checks with: a
// device she vouches for under it, listed as the Admin's after this
// computer last synced, sends no master key and no half of the next
// signer, whatever order the cloud lists them in; the Admin's device
// trusted before does, a run of rotations at once. Once the newer half is
// held, nothing the older one signed counts.
TEST_F(KeyGrants, TheNextSignerOnlyFromAnAdminsDeviceTrustedBeforeIt) {
  const GrantSender planted{"d-planted", seal::new_device_key_pair()};
  const seal::SecretBytes next = seal::SecretBytes::random(32);
  const seal::Signer next_signer = seal::signer_from_master(next.fixed<32>());
  const seal::SignerPublic her_half =
      seal::signer_from_master(seal::SecretBytes::random(32).fixed<32>()).public_key;
  struct Offer {
    std::string slot;
    std::int64_t epoch;
    const GrantSender* from;
  };
  struct Case {
    const char* what;
    std::vector<Offer> offered;
    std::vector<std::pair<std::string, std::int64_t>> taken;
  };
  const Case cases[] = {
      {"the next half from the Admin's device", {{"signer", 2, &admin}}, {{"signer", 2}}},
      {"the next half from the device vouched for since", {{"signer", 2, &planted}}, {}},
      {"that device listed first",
       {{"signer", 2, &planted}, {"signer", 2, &admin}},
       {{"signer", 2}}},
      {"a run of two rotations from the Admin's device",
       {{"signer", 3, &admin}, {"signer", 2, &admin}},
       {{"signer", 2}, {"signer", 3}}},
      {"the second of a run from the device vouched for since",
       {{"signer", 2, &admin}, {"signer", 3, &planted}},
       {{"signer", 2}}},
      {"a master key from the Admin's device", {{"master", 2, &admin}}, {{"master", 2}}},
      {"a master key from the device vouched for since", {{"master", 2, &planted}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)core->store->exec("DELETE FROM keys WHERE epoch > 1");
    (void)core->store->exec("DELETE FROM kv WHERE k LIKE 'earlier:%'");
    ASSERT_TRUE(save_key(*core, kWs, "", "team", 1, k1));
    if (c.offered[0].slot == "master") {
      ASSERT_TRUE(save_key(*core, kWs, "", "master", 1, master));
    }
    store_members(member_me(), 1);
    note_earlier_devices(*core, *load_workspace(*core, kWs));
    // The cloud lists her device under the Admin, vouched for at the new
    // team epoch under the signer she still holds.
    store_members(member_me(), 2, nullptr, &planted);
    answer = Json::array();
    for (const auto& o : c.offered) {
      const seal::SignerPublic& half = o.from == &admin ? next_signer.public_key : her_half;
      const std::span<const std::uint8_t, 32> key =
          o.slot == "signer" ? std::span<const std::uint8_t, 32>(half) : next.fixed<32>();
      answer.push_back(*seal_key_grant(*o.from, kWs, "", o.slot, o.epoch, dev, pk, key));
    }
    EXPECT_EQ(pull(), static_cast<int>(c.taken.size()));
    for (const auto& [slot, epoch] : c.taken) {
      auto key = load_key(*core, kWs, "", slot, epoch);
      ASSERT_TRUE(key) << slot << epoch;
      if (slot == "signer") {
        EXPECT_TRUE(
            std::equal(key->span().begin(), key->span().end(), next_signer.public_key.begin()));
      }
    }
    (void)core->store->exec("DELETE FROM keys WHERE slot = 'master'");
  }

  // Holding the half of epoch 2, a vouch under the one of epoch 1 checks
  // nothing, at any team epoch; the new one's does.
  ASSERT_TRUE(save_key(*core, kWs, "", "signer", 2, seal::SecretBytes(next_signer.public_key)));
  const Workspace ws = *load_workspace(*core, kWs);
  EXPECT_FALSE(device_attest_valid(*core, kWs, "m-admin", ws.members[1].devices[1]));
  EXPECT_FALSE(device_attest_valid(*core, kWs, "m-admin", ws.members[1].devices[0]));
  store_members(member_me(), 2, &next_signer);
  EXPECT_TRUE(device_attest_valid(*core, kWs, "m-admin",
                                  load_workspace(*core, kWs)->members[1].devices[0]));
  // Two halves of one epoch: the one taken first stays in force over the
  // half of a master key of that epoch that came later.
  ASSERT_TRUE(save_key(*core, kWs, "", "master", 2, seal::SecretBytes::random(32)));
  EXPECT_TRUE(device_attest_valid(*core, kWs, "m-admin",
                                  load_workspace(*core, kWs)->members[1].devices[0]));
}

// A connection's or tunnel's keys come from its owner's devices or from
// this member's own.
TEST_F(KeyGrants, ObjectKeysOnlyFromTheOwnerOrThisMember) {
  ASSERT_TRUE(save_key(*core, kWs, "", "team", 1, k1));
  store_object("c-carl", "m-carl");
  store_object("c-bob", "m-bob");
  const struct {
    const char* what;
    const GrantSender* from;
    std::string object, slot;
    bool taken;
  } cases[] = {
      {"the owner's read key", &carl, "c-carl", "read", true},
      {"the owner's write key", &carl, "c-carl", "write", true},
      {"someone else's object from the Admin", &admin, "c-carl", "read", false},
      {"this member's object from a member", &carl, "c-bob", "read", false},
      {"this member's own device", &self, "c-carl", "read", true},
      {"an object not in the record", &carl, "c-none", "read", false},
      {"from a stranger", &stranger, "c-carl", "read", false},
  };
  for (const auto& c : cases) {
    (void)core->store->exec("DELETE FROM keys WHERE env_id <> ''");
    answer = Json::array({grant(*c.from, kWs, c.object, c.slot, 1, k2)});
    EXPECT_EQ(pull(), c.taken ? 1 : 0) << c.what;
  }
}

TEST_F(KeyGrants, AStoreThatCannotAnswerEndsThePullWithNothingWritten) {
  answer = Json::array({grant(kWs, "c1", "read", 1, k1)});
  ASSERT_TRUE(core->store->exec_batch("ALTER TABLE keys RENAME TO keys_away"));
  auto r = block(pull_sealed_keys(core, cloud, kWs));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "internal");
  ASSERT_TRUE(core->store->exec_batch("ALTER TABLE keys_away RENAME TO keys"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM keys WHERE slot <> 'signer'"), 0);

  // And a cloud failure is the pull's failure.
  cloud->on("/v1/workspaces/w1/keys", [](const CloudRequest&) -> Result<Json> {
    return fail(testing::cloud_error(ErrorCode::network));
  });
  auto failed = block(pull_sealed_keys(core, cloud, kWs));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "network");
}

TEST_F(KeyGrants, VerifiedDevicesAndAttestations) {
  auto team1 = seal::SecretBytes::random(32);
  auto team2 = seal::SecretBytes::random(32);
  ASSERT_TRUE(save_key(*core, kWs, "", "team", 1, team1));
  ASSERT_TRUE(save_key(*core, kWs, "", "team", 2, team2));
  auto other = seal::new_device_key_pair();
  const std::string other_pk = seal::b64_encode_nopad(other.public_key);
  // Vouches and attestations are for a key the verified set does not hold.
  const auto third = seal::new_device_key_pair();
  const std::string third_pk = seal::b64_encode_nopad(third.public_key);
  auto attested = [&](std::int64_t epoch, const seal::SecretBytes& key) {
    DeviceRec d{"d3", third_pk, std::nullopt, std::nullopt, std::nullopt};
    d.attest = seal::attestation(key.fixed<32>(), kWs, "m-carl", "d3", third.public_key, epoch);
    d.attest_epoch = epoch;
    return d;
  };
  const DeviceRec third_device{"d3", third_pk, std::nullopt, std::nullopt, std::nullopt};
  // The signed policy's text lists m-carl's vouch for d3 at `epoch`.
  auto vouched = [&](std::int64_t epoch, std::string member = "m-carl") {
    testing::list_vouches(core, kWs,
                          {Vouch{member,
                                 "d3",
                                 third_pk,
                                 epoch,
                                 *vouch_device(signer, kWs, member, third_device, epoch),
                                 {}}});
    return third_device;
  };
  Workspace ws = *load_workspace(*core, kWs);
  const DeviceRec plain{"d2", other_pk, std::nullopt, std::nullopt, std::nullopt};
  mark_device_verified(*core, kWs, "m-carl", other_pk);

  struct Case {
    const char* what;
    bool admin;
    std::string member;
    std::function<DeviceRec()> device;
    bool want;
  };
  const Case cases[] = {
      {"own device", false, "m-bob",
       [&] {
         return DeviceRec{"x", pk, {}, {}, {}};
       },
       true},
      {"own key under another member", false, "m-carl",
       [&] {
         return DeviceRec{"x", pk, {}, {}, {}};
       },
       false},
      {"verified set, not an admin", false, "m-carl", [&] { return plain; }, true},
      {"verified set, admin", true, "m-carl", [&] { return plain; }, true},
      {"verified as another member's, listed under an admin", true, "m-admin",
       [&] { return plain; }, false},
      {"vouched at the latest team epoch", false, "m-carl", [&] { return vouched(2); }, true},
      {"vouched at the next one", false, "m-carl", [&] { return vouched(3); }, true},
      {"vouched at an older one", false, "m-carl", [&] { return vouched(1); }, false},
      {"vouched for another member", false, "m-dan", [&] { return vouched(2); }, false},
      {"a team key's attestation", false, "m-carl", [&] { return attested(2, team2); }, false},
  };
  for (const auto& c : cases) {
    Workspace w = ws;
    w.me.is_admin = c.admin;
    const DeviceRec d = c.device();
    EXPECT_EQ(device_verified(*core, w, c.member, d), c.want) << c.what;
    testing::list_vouches(core, kWs, {});
  }
  // A member seen removed has no verified device here again, in the set or
  // vouched, whatever the cloud lists later.
  MemberRec dan;
  dan.id = "m-dan";
  dan.devices = {plain};
  Workspace with_dan = ws;
  with_dan.members.push_back(dan);
  forget_member_devices(*core, with_dan, "m-dan");
  EXPECT_FALSE(device_verified(*core, ws, "m-dan", plain));
  EXPECT_TRUE(device_verified(*core, ws, "m-carl", vouched(2)));
  EXPECT_FALSE(device_verified(*core, ws, "m-dan", vouched(2, "m-dan")));
  EXPECT_FALSE(kv_get<std::set<std::string>>(*core->store, "verified:w1")->contains(other_pk));
  mark_device_verified(*core, kWs, "m-carl", other_pk);

  // This computer always counts among its own member's devices.
  auto mine = verified_devices_of(*core, ws, "m-bob");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0], std::make_pair(dev, pk));
  auto set = kv_get<std::set<std::string>>(*core->store, "verified:w1");
  EXPECT_EQ(*set, (std::set<std::string>{other_pk, pk}));
}

}  // namespace
}  // namespace rz
