// Key grants: pulls of grants sealed to this device, with boxes for other
// contexts refused; the epochs at which team and master keys are taken;
// verified devices and attestations; grants to a newly confirmed device.
#include "core/team/grants.h"

#include <gtest/gtest.h>

#include "core/runtime/kv.h"
#include "core/team/device.h"
#include "core/team/key_grant.h"
#include "core/team/keys.h"
#include "core/tests/team/team_fixture.h"
#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/random.h"

namespace rz {
namespace {

using testing::CloudRequest;
using testing::TeamFixture;

class KeyGrants : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    store_team(member_me());
    dev = *device_id(*core);
    pk = *device_public_key_b64(*core);
    cloud->on("/v1/workspaces/w1/keys",
              [this](const CloudRequest&) -> Result<Json> { return answer; });
  }

  Json grant(std::string ws, std::string object, std::string slot, std::int64_t epoch,
             const seal::SecretBytes& key) {
    return *seal_key_grant(ws, object, slot, epoch, dev, pk, key.fixed<32>());
  }

  int pull() {
    auto r = block(pull_sealed_keys(core, cloud, kWs));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(-1);
  }

  std::string dev, pk;
  Json answer = Json::array();
  seal::SecretBytes k1 = seal::SecretBytes::random(32);
  seal::SecretBytes k2 = seal::SecretBytes::random(32);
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
      "not an object",
  });
  EXPECT_EQ(pull(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keys"), 1);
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

// The cloud can seal any key to this device's public key, so team and master
// keys are taken only at the epoch this computer expects.
TEST_F(KeyGrants, TeamAndMasterKeysOnlyAtTheExpectedEpoch) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::int64_t>> held;
    bool awaiting_pairing;
    std::vector<std::pair<std::string, std::int64_t>> offered;
    std::vector<std::pair<std::string, std::int64_t>> taken;
  };
  const Case cases[] = {
      {"nothing held, no pairing asked", {}, false, {{"team", 1}, {"master", 1}}, {}},
      {"nothing held, pairing asked",
       {},
       true,
       {{"team", 1}, {"team", 2}, {"master", 1}},
       {{"team", 2}, {"master", 1}}},
      {"next epoch", {{"team", 1}}, false, {{"team", 2}}, {{"team", 2}}},
      {"a run of rotations",
       {{"team", 1}},
       false,
       {{"team", 3}, {"team", 2}},
       {{"team", 2}, {"team", 3}}},
      {"an epoch skipped", {{"team", 1}}, false, {{"team", 3}}, {}},
      {"a planted master key", {{"master", 1}, {"team", 1}}, true, {{"master", 7}}, {}},
      {"an older epoch", {{"team", 3}}, false, {{"team", 1}}, {}},
  };
  for (const auto& c : cases) {
    (void)core->store->exec("DELETE FROM keys");
    (void)kv_delete(*core->store, "devpair:w1");
    if (c.awaiting_pairing) {
      ASSERT_TRUE(kv_put(*core->store, "devpair:w1", std::string("p1")));
    }
    for (const auto& [slot, epoch] : c.held) ASSERT_TRUE(save_key(*core, kWs, "", slot, epoch, k1));
    answer = Json::array();
    for (const auto& [slot, epoch] : c.offered) answer.push_back(grant(kWs, "", slot, epoch, k2));
    EXPECT_EQ(pull(), static_cast<int>(c.taken.size())) << c.what;
    for (const auto& [slot, epoch] : c.taken)
      EXPECT_TRUE(load_key(*core, kWs, "", slot, epoch)) << c.what << " " << slot << epoch;
  }
}

TEST_F(KeyGrants, AStoreThatCannotAnswerEndsThePullWithNothingWritten) {
  answer = Json::array({grant(kWs, "c1", "read", 1, k1)});
  ASSERT_TRUE(core->store->exec_batch("ALTER TABLE keys RENAME TO keys_away"));
  auto r = block(pull_sealed_keys(core, cloud, kWs));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "internal");
  ASSERT_TRUE(core->store->exec_batch("ALTER TABLE keys_away RENAME TO keys"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM keys"), 0);

  // And a cloud failure is the pull's failure.
  cloud->on("/v1/workspaces/w1/keys", [](const CloudRequest&) -> Result<Json> {
    return fail(testing::cloud_error("network"));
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
  auto attested = [&](std::int64_t epoch, const seal::SecretBytes& key) {
    DeviceRec d{"d2", other_pk, std::nullopt, std::nullopt, std::nullopt};
    d.attest = seal::attestation(key.fixed<32>(), kWs, "m-carl", "d2", other.public_key, epoch);
    d.attest_epoch = epoch;
    return d;
  };
  Workspace ws = *load_workspace(*core, kWs);
  const DeviceRec plain{"d2", other_pk, std::nullopt, std::nullopt, std::nullopt};
  mark_device_verified(*core, kWs, other_pk);

  struct Case {
    const char* what;
    bool admin;
    std::string member;
    DeviceRec device;
    bool want;
  };
  const Case cases[] = {
      {"own device", false, "m-bob", DeviceRec{"x", pk, {}, {}, {}}, true},
      {"own key under another member", false, "m-carl", DeviceRec{"x", pk, {}, {}, {}}, false},
      {"verified set, not an admin", false, "m-carl", plain, false},
      {"verified set, admin", true, "m-carl", plain, true},
      {"attested under the latest team key", false, "m-carl", attested(2, team2), true},
      {"attested under an older team key", false, "m-carl", attested(1, team1), false},
      {"attested for another member", false, "m-dan", attested(2, team2), false},
  };
  for (const auto& c : cases) {
    Workspace w = ws;
    w.me.is_admin = c.admin;
    EXPECT_EQ(device_verified(*core, w, c.member, c.device), c.want) << c.what;
  }

  // This computer always counts among its own member's devices.
  auto mine = verified_devices_of(*core, ws, "m-bob");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0], std::make_pair(dev, pk));
  auto set = kv_get<std::set<std::string>>(*core->store, "verified:w1");
  EXPECT_EQ(*set, (std::set<std::string>{other_pk, pk}));
}

}  // namespace
}  // namespace rz
