// Sharing across two computers through the cloud peer: Ann's laptop
// shares her connection with Bob, whose computer then opens it; Ann sees
// Bob's device with the safety code Bob's computer shows; lowering Bob
// rotates the connection's keys, through the share sync (with the "rekey"
// notice) and through conn.share itself (with the answer's notice).
#include <gtest/gtest.h>

#include "core/runtime/kv.h"
#include "core/runtime/method_table.h"
#include "core/runtime/params.h"
#include "core/share/sharing.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/keys.h"
#include "core/team/member_removal.h"
#include "core/team/policy.h"
#include "core/team/signer.h"
#include "core/team/sync.h"
#include "core/tests/share/peer_computers.h"
#include "core/tests/team/held_policy.h"
#include "core/workspace/active.h"
#include "core/workspace/object_access.h"
#include "core/workspace/store.h"
#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::Computer;
using testing::maker_site_call;

constexpr const char* kWs = "w-share";

Task<bool> run_share_sync(CorePtr core, std::shared_ptr<TeamCloud> cloud) {
  co_await sync_shares(std::move(core), std::move(cloud), kWs);
  co_return true;
}

class SharePeers : public testing::PeerComputers {
 protected:
  void SetUp() override {
    PeerComputers::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    boot(bob, "u-bob");
    read_key = seal::SecretBytes::random(32);
    team_key = seal::SecretBytes::random(32);
    write_key = seal::SecretBytes::random(32);
    const std::string body = to_text(Json{{"name", "orders"}, {"kind", "postgres"}});
    const std::string secret = to_text(Json{{"user", "app"}, {"password", "pw"}});
    const Json members = Json::array(
        {member("m-ann", "u-ann", "ann", laptop), member("m-bob", "u-bob", "bob", bob)});
    maker_site_call(
        "/_peer_team/workspace",
        Json{{"id", kWs},
             {"version", 1},
             {"workspace", {{"name", "Ops"}, {"policy", policy_with_vouches()}}},
             {"roles", roles("write")},
             {"members", members},
             {"envs", Json::array({{{"id", "e1"}, {"name", "Prod"}}})},
             {"objects", Json::array({{{"id", "c1"},
                                       {"envId", "e1"},
                                       {"type", "connection"},
                                       {"epoch", 1},
                                       {"version", 1},
                                       {"sealedRead", seal_with(read_key, body, "read")},
                                       {"sealedWrite", seal_with(write_key, secret, "write")},
                                       {"ownerId", "m-ann"}}})}});
    ASSERT_TRUE(save_key(*laptop.core, kWs, "c1", "read", 1, read_key));
    ASSERT_TRUE(save_key(*laptop.core, kWs, "c1", "write", 1, write_key));
    // Ann's computer holds the master key, whose Admin signature vouches
    // for every device; Bob's holds its public half.
    ASSERT_TRUE(save_key(*laptop.core, kWs, "", "master", 1, master_key));
    for (Computer* c : {&laptop, &bob})
      ASSERT_TRUE(save_key(*c->core, kWs, "", "team", 1, team_key));
    ASSERT_TRUE(sync(laptop));
    ASSERT_TRUE(sync(bob));
    // Ann confirmed the team's roles; Bob's computer holds her public half,
    // so that the policy she signs is the one it acts on.
    testing::trust_stored_policy(laptop.core, kWs);
    testing::hold_admin_half(bob.core, laptop.core, kWs);
    set_default_active_workspace(laptop.core->spaces, kWs);
  }
  void TearDown() override {
    bob.core.reset();
    PeerComputers::TearDown();
  }

  // Ann leads the team as its Admin; Bob is a Developer.
  static Json roles(const char* dev_access) {
    return Json::array({{{"id", "dev"}, {"name", "Developer"}, {"access", {{"e1", dev_access}}}},
                        {{"id", "lead"}, {"name", "Lead"}, {"builtin", true}}});
  }
  // Each device carries an Admin's vouch in the signed policy's text, made
  // with Ann's master key and checked on Bob's computer with its public
  // half, so that both count it as verified.
  Json member(const char* id, const char* user, const char* name, Computer& c) {
    const std::string dev = *device_id(*c.core);
    const std::string pk = *device_public_key_b64(*c.core);
    const DeviceRec d{dev, pk, std::nullopt, std::nullopt, std::nullopt};
    vouches.push_back(Vouch{id, dev, pk, 1, *vouch_device(signer, kWs, id, d, 1), {}});
    return Json{
        {"id", id},
        {"userId", user},
        {"email", std::string(name) + "@example.com"},
        {"name", name},
        {"roleId", std::string(id) == "m-ann" ? "lead" : "dev"},
        {"status", "active"},
        {"devices",
         Json::array(
             {{{"id", dev}, {"publicKey", pk}, {"label", std::string(name) + "'s computer"}}})}};
  }
  // The signed policy as the model carries it: only its vouches count here
  // (at epoch 0 nobody takes it for a policy).
  Json policy_with_vouches() const {
    return Json{{"epoch", 0},
                {"doc", to_text(Json{{"vouched", vouches_json(vouches, nullptr)}})},
                {"mac", ""}};
  }
  static std::string seal_with(const seal::SecretBytes& key, const std::string& text,
                               const char* slot) {
    return seal::b64_encode_nopad(
        seal::seal_sym(key.fixed<32>(), seal::as_bytes(text),
                       seal::as_bytes(object_context("c1", "connection", slot))));
  }
  Result<bool> sync(Computer& c) {
    return block(sync_team_with(c.core, Ctx{}.in_workspace(kWs), c.cloud, true));
  }
  // A share as conn.share reads it, through the laptop's own cloud.
  Result<Json> share(Json params) {
    const MethodEntry* row = find_method("conn.share");
    if (auto ok = check_params(*row, params); !ok) return fail(std::move(ok.error()));
    return block(conn_share_with(laptop.core, Ctx{}.in_workspace(kWs), laptop.cloud,
                                 ReadParams(row->params, row->members, std::move(params))));
  }
  std::optional<WorkspaceObject> bobs_c1() {
    auto ws = load_workspace(*bob.core, kWs);
    if (!ws) return std::nullopt;
    const WorkspaceObject* o = find_object(ws->objects, "c1");
    return o ? std::optional(*o) : std::nullopt;
  }
  Json peer_object() {
    auto got = parse_json(maker_site_call(std::string("/_peer_team/workspace?id=") + kWs));
    for (const auto& o : (*got)["workspace"]["objects"])
      if (o["id"] == "c1") return o;
    return nullptr;
  }

  Computer bob;
  std::vector<Vouch> vouches;
  seal::SecretBytes read_key, write_key, team_key;
  seal::SecretBytes master_key = seal::SecretBytes::random(32);
  seal::Signer signer = seal::signer_from_master(master_key.fixed<32>());
};

TEST_F(SharePeers, ShareOpensOnTheRecipientAndShowsItsSafetyCode) {
  ASSERT_FALSE(bobs_c1()->read);  // not shared yet: Bob holds no key
  auto shared = share(Json{{"id", "c1"}, {"members", {{"m-bob", "write"}}}});
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ((*shared)["rotated"], false);
  EXPECT_EQ((*shared)["changePasswords"], Json::array());
  EXPECT_EQ((*shared)["waiting"], Json::array());
  EXPECT_EQ((*shared)["connection"]["id"], "c1");
  const Json obj = peer_object();
  EXPECT_EQ(obj["shares"], (Json{{"m-bob", "write"}}));
  EXPECT_TRUE(obj["sealedShares"].is_string());

  ASSERT_TRUE(sync(bob));
  auto c1 = bobs_c1();
  ASSERT_TRUE(c1 && c1->read);
  EXPECT_EQ((*c1->read)["name"], "orders");
  EXPECT_TRUE(c1->write);  // write level: the read-write part opens too

  auto info = block(conn_share_info_with(laptop.core, Ctx{}.in_workspace(kWs), laptop.cloud, "c1"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["trusted"], true);
  EXPECT_EQ((*info)["envName"], "Prod");
  ASSERT_EQ((*info)["members"].size(), 1u);
  const Json& m = (*info)["members"][0];
  EXPECT_EQ(m["memberId"], "m-bob");
  EXPECT_EQ(m["role"], "Developer");
  EXPECT_EQ(m["access"], "write");
  EXPECT_EQ(m["ceiling"], "write");
  EXPECT_EQ(m["effective"], "write");
  ASSERT_EQ(m["devices"].size(), 1u);
  EXPECT_EQ(m["devices"][0]["verified"], true);
  // The code Ann reads for Bob's device is the one Bob's computer shows for itself.
  EXPECT_EQ(m["devices"][0]["safetyCode"], seal::safety_code(*device_public_key_b64(*bob.core)));
  EXPECT_EQ((*info)["myCode"], seal::safety_code(*device_public_key_b64(*laptop.core)));

  // Only the owner sees or changes the share.
  auto theirs = block(conn_share_info_with(bob.core, Ctx{}.in_workspace(kWs), bob.cloud, "c1"));
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().code, "forbidden");
}

TEST_F(SharePeers, LoweringAccessRotatesTheKeysWithANotice) {
  ASSERT_TRUE(share(Json{{"id", "c1"}, {"members", {{"m-bob", "write"}}}}));
  ASSERT_TRUE(sync(bob));
  (void)laptop.host->take_events();

  // Bob's role falls to read: the share sync rotates and tells Ann.
  maker_site_call("/_peer_team/edit", Json{{"id", kWs}, {"set", {{"roles", roles("read")}}}});
  ASSERT_TRUE(sync(laptop));
  block(run_share_sync(laptop.core, laptop.cloud));
  EXPECT_EQ(peer_object()["epoch"], 2);
  EXPECT_TRUE(load_key(*laptop.core, kWs, "c1", "write", 2));
  std::vector<Json> rekeys;
  for (auto& e : laptop.host->take_events())
    if (e["name"] == "rekey") rekeys.push_back(e);
  ASSERT_EQ(rekeys.size(), 1u);
  const Json& item = rekeys[0]["payload"]["items"][0];
  EXPECT_EQ(item["id"], "c1");
  EXPECT_EQ(item["members"], Json::array({"bob@example.com"}));
  EXPECT_EQ(item["write"], true);
  EXPECT_TRUE(item["transferredFrom"].is_null());

  // Bob still reads the connection at the new epoch, but no longer holds
  // its read-write part.
  ASSERT_TRUE(sync(bob));
  auto c1 = bobs_c1();
  ASSERT_TRUE(c1 && c1->read);
  EXPECT_EQ(c1->epoch, 2);
  EXPECT_FALSE(c1->write);

  // A second run finds nothing to do.
  block(run_share_sync(laptop.core, laptop.cloud));
  EXPECT_EQ(peer_object()["epoch"], 2);

  // Unsharing through conn.share: the answer carries the notice.
  auto unshared = share(Json{{"id", "c1"}, {"members", Json::object()}});
  ASSERT_TRUE(unshared) << unshared.error();
  EXPECT_EQ((*unshared)["rotated"], true);
  ASSERT_EQ((*unshared)["changePasswords"].size(), 1u);
  EXPECT_EQ((*unshared)["changePasswords"][0]["members"], Json::array({"bob@example.com"}));
  EXPECT_EQ((*unshared)["changePasswords"][0]["write"], false);
  EXPECT_EQ(peer_object()["epoch"], 3);
  ASSERT_TRUE(sync(bob));
  EXPECT_FALSE(bobs_c1()->read);
}

// After a sync that brought only what changed, the share sync looks again
// only at the objects it wrote, unless what every object rests on moved: a
// narrowed role or a device gone from the member still rotates the keys.
TEST_F(SharePeers, AnIncrementalSyncStillRotatesWhenARoleOrADeviceChanges) {
  ASSERT_TRUE(share(Json{{"id", "c1"}, {"members", {{"m-bob", "write"}}}}));
  ASSERT_TRUE(sync(bob));
  maker_site_call("/_peer_team/deltas", Json{{"on", true}});
  auto incremental = [&] {
    return block(sync_team_with(laptop.core, Ctx{}.in_workspace(kWs), laptop.cloud, false));
  };
  auto checked = [&] { return share_of(*laptop.core)->objects_checked.load(); };
  auto rename = [&](const char* name) {
    maker_site_call(
        "/_peer_team/edit",
        Json{{"id", kWs},
             {"set", {{"workspace", {{"name", name}, {"policy", policy_with_vouches()}}}}}});
  };
  rename("Ops 2");
  ASSERT_TRUE(incremental());
  rename("Ops 3");
  const auto before = checked();
  ASSERT_TRUE(incremental());
  EXPECT_EQ(checked(), before);  // nothing c1 rests on changed
  EXPECT_EQ(peer_object()["epoch"], 1);

  Json without_device =
      Json::array({member("m-ann", "u-ann", "ann", laptop), member("m-bob", "u-bob", "bob", bob)});
  without_device[1]["devices"] = Json::array();
  const struct {
    const char* what;
    Json set;
    std::int64_t epoch;
  } cases[] = {
      {"Bob's role narrowed to read", Json{{"roles", roles("read")}}, 2},
      {"Bob's device gone", Json{{"members", without_device}}, 3},
  };
  for (const auto& c : cases) {
    (void)laptop.host->take_events();
    maker_site_call("/_peer_team/edit", Json{{"id", kWs}, {"set", c.set}});
    ASSERT_TRUE(incremental()) << c.what;
    EXPECT_EQ(peer_object()["epoch"], c.epoch) << c.what;
    EXPECT_TRUE(load_key(*laptop.core, kWs, "c1", "read", c.epoch)) << c.what;
    int rekeys = 0;
    for (auto& e : laptop.host->take_events())
      if (e["name"] == "rekey") ++rekeys;
    EXPECT_EQ(rekeys, 1) << c.what;
  }
}

TEST_F(SharePeers, RemovingAMemberAnswersWithTheRotationsOfItsOwnShareSync) {
  ASSERT_TRUE(share(Json{{"id", "c1"}, {"members", {{"m-bob", "write"}}}}));
  ASSERT_TRUE(sync(bob));
  (void)laptop.host->take_events();

  // The real share sync, once Ann has confirmed the roles without Bob.
  ShareSync confirmed = [](CorePtr core, Ctx ctx,
                           std::shared_ptr<RekeyNotices> notices) -> Task<void> {
    if (auto now = load_workspace(*core, kWs))
      store_trusted_policy(*core, kWs, Trusted{1, policy_doc_of(*now)});
    auto real = default_share_sync();
    co_await real(core, ctx, notices);
  };
  auto removed = block(team_remove_with(laptop.core, Ctx{}.in_workspace(kWs), laptop.cloud, "m-bob",
                                        false, confirmed));
  ASSERT_TRUE(removed) << removed.error();
  // The rotation of Bob's connection lands in this answer, not in an event.
  EXPECT_EQ((*removed)["rotatedEnvs"], Json::array({"orders"}));
  ASSERT_EQ((*removed)["changePasswordsIn"].size(), 1u);
  const Json& item = (*removed)["changePasswordsIn"][0];
  EXPECT_EQ(item["connName"], "orders");
  EXPECT_EQ(item["envName"], "Prod");
  EXPECT_EQ(item["members"], Json::array({"bob@example.com"}));
  EXPECT_EQ(peer_object()["epoch"], 2);
  for (auto& e : laptop.host->take_events()) EXPECT_NE(e["name"], "rekey") << e;

  // Nothing is left over for the next removal or share sync to pick up.
  block(run_share_sync(laptop.core, laptop.cloud));
  EXPECT_EQ(peer_object()["epoch"], 2);
  for (auto& e : laptop.host->take_events()) EXPECT_NE(e["name"], "rekey") << e;
}

}  // namespace
}  // namespace rz
