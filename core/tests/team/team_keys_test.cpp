// The team key's lifecycle between computers through the cloud peer: a
// removal rotates the team key so that the removed member's computer can't
// open what is sealed after it, a rotation that fails half-way is finished
// by the next sync, two Admins re-keying at once leave one winner, and a
// fresh computer restores the keys from the recovery code.
#include <algorithm>

#include "base/text.h"
#include "core/runtime/kv.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/key_set.h"
#include "core/team/keys.h"
#include "core/team/member_removal.h"
#include "core/team/policy.h"
#include "core/team/recovery.h"
#include "core/team/rekey.h"
#include "core/team/sync.h"
#include "core/tests/team/two_computers.h"
#include "core/workspace/active.h"
#include "core/workspace/store.h"
#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::Computer;
using testing::maker_site_call;
using testing::TwoComputers;

constexpr const char* kWs = "w-keys";

Json device_of(Computer& c) {
  return Json{{"id", *device_id(*c.core)}, {"publicKey", *device_public_key_b64(*c.core)}};
}

// Ann (an Admin) on the laptop and the desktop, Bob (a developer) on his
// own computer; team key 1 and the master key on Ann's computers, team key
// 1 on Bob's; Bob owns one connection.
class TeamKeys : public TwoComputers {
 protected:
  void SetUp() override {
    TwoComputers::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    boot(bob, "u-bob");
    conn_key = seal::SecretBytes::random(32);
    team_key = seal::SecretBytes::random(32);
    master_key = seal::SecretBytes::random(32);
    const std::string text = to_text(Json{{"name", "orders"}, {"kind", "postgres"}});
    const std::string sealed = seal::b64_encode_nopad(
        seal::seal_sym(conn_key.fixed<32>(), seal::as_bytes(text),
                       seal::as_bytes(object_context("c1", "connection", "read"))));
    Json model = {{"id", kWs},
                  {"version", 3},
                  {"workspace", {{"name", "Ops"}, {"teamId", "t1"}}},
                  {"roles", Json::array({{{"id", "admin"}, {"name", "Admin"}, {"builtin", true}},
                                         {{"id", "dev"}, {"name", "Dev"}}})},
                  {"members",
                   Json::array({{{"id", "m-ann"},
                                 {"userId", "u-ann"},
                                 {"email", "ann@example.com"},
                                 {"roleId", "admin"},
                                 {"status", "active"},
                                 {"devices", Json::array({device_of(laptop), device_of(desktop)})}},
                                {{"id", "m-bob"},
                                 {"userId", "u-bob"},
                                 {"email", "bob@example.com"},
                                 {"roleId", "dev"},
                                 {"status", "active"},
                                 {"devices", Json::array({device_of(bob)})}}})},
                  {"envs", Json::array({{{"id", "e1"}, {"name", "Prod"}}})},
                  {"objects", Json::array({{{"id", "c1"},
                                            {"envId", "e1"},
                                            {"type", "connection"},
                                            {"epoch", 1},
                                            {"share", "owner"},
                                            {"sealedRead", sealed},
                                            {"ownerId", "m-bob"}}})}};
    maker_site_call("/_peer_team/workspace", model);
    for (Computer* c : {&laptop, &desktop}) {
      ASSERT_TRUE(save_key(*c->core, kWs, "c1", "read", 1, conn_key));
      ASSERT_TRUE(save_key(*c->core, kWs, "", "team", 1, team_key));
      ASSERT_TRUE(save_key(*c->core, kWs, "", "master", 1, master_key));
    }
    ASSERT_TRUE(save_key(*bob.core, kWs, "", "team", 1, team_key));
    for (Computer* c : {&laptop, &desktop, &bob}) ASSERT_TRUE(sync(*c)) << c->user;
    // Ann's computers verified each other by a pairing and confirmed the
    // team's roles.
    for (Computer* c : {&laptop, &desktop}) {
      Computer& other = c == &laptop ? desktop : laptop;
      mark_device_verified(*c->core, kWs, "m-ann", *device_public_key_b64(*other.core));
      mark_device_verified(*c->core, kWs, "m-bob", *device_public_key_b64(*bob.core));
      auto ws = load_workspace(*c->core, kWs);
      ASSERT_TRUE(ws);
      store_trusted_policy(*c->core, kWs, Trusted{1, policy_doc_of(*ws)});
      forget_workspace(c->core->spaces, kWs);
    }
    // The laptop's first check signs and publishes the confirmed policy.
    ASSERT_TRUE(block(require_verified_policy(laptop.core, Ctx{}, laptop.cloud, kWs)));
    ASSERT_TRUE(sync(desktop));
  }
  void TearDown() override {
    bob.core.reset();
    TwoComputers::TearDown();
  }

  Result<bool> sync(Computer& c, bool full = true) {
    return block(sync_team_with(c.core, Ctx{}.in_workspace(kWs), c.cloud, full));
  }

  // A share sync that reports one connection the member could use.
  static ShareSync reporting_share_sync() {
    return [](CorePtr, Ctx, std::shared_ptr<RekeyNotices> notices) -> Task<void> {
      notices->add(Json{{"name", "orders"},
                        {"envName", "Prod"},
                        {"kind", "postgres"},
                        {"members", Json::array({"bob@example.com"})}});
      co_return;
    };
  }

  Result<Json> remove_bob(Computer& c) {
    return block(team_remove_with(c.core, Ctx{}.in_workspace(kWs), c.cloud, "m-bob", false,
                                  reporting_share_sync()));
  }

  Json peer_model() { return testing::team_peer_model(kWs); }

  Computer bob;
  seal::SecretBytes conn_key, team_key, master_key;
};

TEST_F(TeamKeys, RemovingAMemberRotatesTheTeamKeyForTheOthersOnly) {
  auto removed = remove_bob(laptop);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["rotatedEnvs"], Json::array({"orders"}));
  EXPECT_EQ((*removed)["changePasswordsIn"][0]["connName"], "orders");
  EXPECT_EQ((*removed)["changePasswordsIn"][0]["transferredFrom"], nullptr);
  EXPECT_EQ((*removed)["newRecoveryCode"], nullptr);  // Bob was no Admin
  EXPECT_EQ((*removed)["transferred"], 1);
  EXPECT_FALSE(removed->contains("rekeyPending"));

  auto new_key = load_key(*laptop.core, kWs, "", "team", 2);
  ASSERT_TRUE(new_key);
  EXPECT_EQ(latest_key_epoch(*laptop.core, kWs, "", "master"), 1);
  // The laptop's own copy already shows Bob gone and his connection moved.
  auto ws = load_workspace(*laptop.core, kWs);
  ASSERT_TRUE(ws);
  EXPECT_FALSE(find_member(ws->members, "m-bob"));

  // Ann's desktop receives the new key at its next sync.
  ASSERT_TRUE(sync(desktop, false));
  auto on_desktop = load_key(*desktop.core, kWs, "", "team", 2);
  ASSERT_TRUE(on_desktop);
  EXPECT_TRUE(std::ranges::equal(on_desktop->span(), new_key->span()));

  // Bob's computer loses the workspace, and nothing sealed under the new
  // key opens with anything it holds.
  auto gone = sync(bob, false);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(load_workspace(*bob.core, kWs));
  EXPECT_FALSE(load_key(*bob.core, kWs, "", "team", 2));
  const auto secret =
      seal::seal_sym(new_key->fixed<32>(), seal::as_bytes("new secret"), seal::as_bytes("ctx"));
  EXPECT_FALSE(seal::open_sym(team_key.fixed<32>(), secret, seal::as_bytes("ctx")));
  const std::string bob_device = *device_id(*bob.core);
  const Json model = peer_model();
  for (const auto& g : model["grants"]) EXPECT_NE(g["deviceId"], bob_device) << g;
}

TEST_F(TeamKeys, ARotationThatFailsHalfWayIsFinishedByTheNextSync) {
  const std::string rekey_path = std::string("/v1/workspaces/") + kWs + "/rekey";
  maker_site_call("/_peer/fail", Json{{"path", rekey_path}, {"status", 503}});
  auto removed = remove_bob(laptop);
  ASSERT_TRUE(removed) << removed.error();
  // The member is gone and the answer still names the connections.
  EXPECT_EQ((*removed)["rekeyPending"], true);
  EXPECT_TRUE((*removed)["rekeyError"].contains("code"));
  EXPECT_EQ((*removed)["rotatedEnvs"], Json::array({"orders"}));
  EXPECT_FALSE(load_key(*laptop.core, kWs, "", "team", 2));
  EXPECT_TRUE(has_pending_rekey(*laptop.core, kWs));

  // A sync while the cloud still refuses keeps the rotation pending.
  ASSERT_TRUE(sync(laptop, false));
  EXPECT_TRUE(has_pending_rekey(*laptop.core, kWs));

  maker_site_call("/_peer/fail", Json{{"status", 0}});
  ASSERT_TRUE(sync(laptop, false));
  EXPECT_FALSE(has_pending_rekey(*laptop.core, kWs));
  auto new_key = load_key(*laptop.core, kWs, "", "team", 2);
  ASSERT_TRUE(new_key);
  EXPECT_EQ(peer_model()["workspace"]["teamEpoch"], 2);
  ASSERT_TRUE(sync(desktop, false));
  EXPECT_TRUE(load_key(*desktop.core, kWs, "", "team", 2));
}

TEST_F(TeamKeys, OfTwoConcurrentReKeysOneWinsAndTheOtherStoresNothing) {
  auto a = spawn(runtime.executor(),
                 rekey_team(laptop.core, Ctx{}.in_workspace(kWs), laptop.cloud, kWs, false));
  auto b = spawn(runtime.executor(),
                 rekey_team(desktop.core, Ctx{}.in_workspace(kWs), desktop.cloud, kWs, false));
  auto ra = block(a.join());
  auto rb = block(b.join());
  ASSERT_TRUE(ra && rb);
  const bool laptop_won = ra->has_value();
  ASSERT_NE(laptop_won, rb->has_value()) << "exactly one re-key wins";
  Computer& winner = laptop_won ? laptop : desktop;
  Computer& loser = laptop_won ? desktop : laptop;
  const RpcError& lost = laptop_won ? rb->error() : ra->error();
  EXPECT_EQ(lost.code, "conflict");
  EXPECT_EQ(peer_model()["workspace"]["teamEpoch"], 2);

  // The loser made no key of its own at epoch 2; its next sync brings the
  // winner's, so both hold the same key.
  auto won_key = load_key(*winner.core, kWs, "", "team", 2);
  ASSERT_TRUE(won_key);
  auto before = load_key(*loser.core, kWs, "", "team", 2);
  if (before) {
    EXPECT_TRUE(std::ranges::equal(before->span(), won_key->span()));
  }
  ASSERT_TRUE(sync(loser, false));
  auto after = load_key(*loser.core, kWs, "", "team", 2);
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::ranges::equal(after->span(), won_key->span()));
}

TEST_F(TeamKeys, AFreshComputerRestoresTheKeysFromTheRecoveryCode) {
  // The laptop's master key is of epoch 2 by now.
  ASSERT_TRUE(save_key(*laptop.core, kWs, "", "master", 2, master_key));
  auto issued =
      block(team_recovery_rotate_with(laptop.core, Ctx{}.in_workspace(kWs), laptop.cloud));
  ASSERT_TRUE(issued) << issued.error();
  const std::string code = (*issued)["recoveryCode"].get<std::string>();
  EXPECT_EQ(code.size(), 32u);

  // A third computer of Ann's, signed in but holding nothing.
  Computer fresh;
  boot(fresh, "u-ann");
  maker_site_call("/_peer/workspaces", Json::array({{{"id", kWs},
                                                     {"name", "Ops"},
                                                     {"isAdmin", true},
                                                     {"memberId", "m-ann"},
                                                     {"roleId", "admin"}}}));
  // Typed in lower case.
  auto restored =
      block(team_recovery_use_with(fresh.core, Ctx{}, fresh.cloud, kWs, to_ascii_lower(code)));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["id"], kWs);
  ASSERT_TRUE((*restored)["newRecoveryCode"].is_string());
  EXPECT_NE((*restored)["newRecoveryCode"], code);

  // The master key under its own epoch, the team key and the key of the
  // connection, which now opens.
  EXPECT_EQ(latest_key_epoch(*fresh.core, kWs, "", "master"), 2);
  auto team = load_key(*fresh.core, kWs, "", "team", 1);
  ASSERT_TRUE(team);
  EXPECT_TRUE(std::ranges::equal(team->span(), team_key.span()));
  auto ws = load_workspace(*fresh.core, kWs);
  ASSERT_TRUE(ws && !ws->objects.empty() && ws->objects.at(0).read);
  EXPECT_EQ((*ws->objects.at(0).read)["name"], "orders");
  // Its grants reached the cloud for its own device.
  const std::string fresh_device = *device_id(*fresh.core);
  int mine = 0;
  const Json model = peer_model();
  for (const auto& g : model["grants"]) mine += g["deviceId"] == fresh_device;
  EXPECT_EQ(mine, 3);  // master, team, the connection's read key

  // The used code was replaced: typed again elsewhere it no longer opens.
  auto again = block(team_recovery_use_with(desktop.core, Ctx{}, desktop.cloud, kWs, code));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, err_wrong_recovery_code().message);
  fresh.core.reset();
}

TEST_F(TeamKeys, ARestoreGrantsOnlyWhatTheTeamDocumentLetsThisDeviceHold) {
  auto k = [] { return seal::b64_encode_nopad(seal::SecretBytes::random(32).span()); };
  const std::string c1 = k(), t1 = k(), c2 = k();
  const Json set = {
      {"envs",
       {{"c1", {{"read", c1}, {"write", k()}, {"epoch", 1}}},
        {"t1", {{"read", t1}, {"write", k()}, {"epoch", 1}}},
        {"c2", {{"read", c2}, {"write", k()}}},  // no epoch: 1
        {"c3", {{"read", k()}, {"epoch", 1}}},   // the document says 2
        {"c4", {{"read", seal::b64_encode_nopad(seal::SecretBytes::random(31).span())}}},
        {"c-unknown", {{"read", k()}, {"epoch", 1}}}}},
      {"team", {{"x", k()}, {"3", k()}}}};
  // The workspace's own document: its policy under the master key, and the
  // read parts of its objects sealed with their keys.
  auto sealed_read = [](const std::string& key, const std::string& id, const std::string& type) {
    const auto bytes = *seal::decode_base64_std(key);
    std::array<std::uint8_t, 32> raw{};
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    return seal::b64_encode_nopad(seal::seal_sym(raw, seal::as_bytes(std::string("{}")),
                                                 seal::as_bytes(object_context(id, type, "read"))));
  };
  // It gives Ann's member, the document's own, a role.
  auto policy_under = [](const seal::SecretBytes& master,
                         std::string doc = R"({"roles":{},"members":{"m-ann":"admin"}})") {
    return Json{{"epoch", 1},
                {"doc", doc},
                {"mac", seal::mac_tag_text(seal::derive_policy_mac(master.fixed<32>()),
                                           seal::policy_message(kWs, 1, seal::as_bytes(doc)))}};
  };
  const Json workspace = peer_model()["workspace"]["workspace"];
  auto object = [](const char* id, const char* type, int epoch, const char* share,
                   std::optional<std::string> sealed) {
    Json o{{"id", id}, {"envId", "e1"}, {"type", type}, {"epoch", epoch}, {"share", share}};
    if (sealed) o["sealedRead"] = *sealed;
    return o;
  };
  const Json own_objects =
      Json::array({object("c1", "connection", 1, "owner", sealed_read(c1, "c1", "connection")),
                   object("t1", "tunnel", 1, "write", sealed_read(t1, "t1", "tunnel")),
                   object("c2", "connection", 1, "read", sealed_read(c2, "c2", "connection")),
                   object("c3", "connection", 2, "owner", std::nullopt)});

  // The keys a fresh computer of Ann's grants itself, restoring while the
  // cloud answers the sync with `workspace` and `objects`.
  auto restore = [&](Json ws_member, Json objects) {
    maker_site_call("/_peer_team/edit",
                    Json{{"id", kWs}, {"set", {{"workspace", ws_member}, {"objects", objects}}}});
    const std::string code = seal::new_recovery_code();
    const auto rk = *seal::recovery_key_from_code(code, seal::as_bytes(kWs));
    EXPECT_TRUE(block(laptop.cloud->call(
        "PUT", std::string("/v1/workspaces/") + kWs + "/recovery",
        Json{{"blob", build_recovery_kit(rk.fixed<32>(), master_key.fixed<32>(), 1, set)}})));
    Computer fresh;
    boot(fresh, "u-ann");
    maker_site_call("/_peer/workspaces", Json::array({{{"id", kWs},
                                                       {"name", "Ops"},
                                                       {"isAdmin", true},
                                                       {"memberId", "m-ann"},
                                                       {"roleId", "admin"}}}));
    auto restored = block(team_recovery_use_with(fresh.core, Ctx{}, fresh.cloud, kWs, code));
    EXPECT_TRUE(restored) << restored.error();
    const std::string fresh_device = *device_id(*fresh.core);
    std::vector<std::string> granted;
    const Json model = peer_model();
    for (const auto& g : model["grants"]) {
      if (g["deviceId"] != fresh_device) continue;
      granted.push_back(g["objectId"].get<std::string>() + ":" + g["slot"].get<std::string>() +
                        ":" + to_text(g["epoch"]));
    }
    std::ranges::sort(granted);
    // Stored although not granted; a key of 31 bytes is skipped.
    for (const char* owner : {"c2", "c3", "c-unknown"})
      EXPECT_TRUE(
          load_key(*fresh.core, kWs, owner, owner == std::string("c2") ? "write" : "read", 1))
          << owner;
    EXPECT_FALSE(latest_key_epoch(*fresh.core, kWs, "c4", "read"));
    fresh.core.reset();
    return granted;
  };

  Json own = workspace;
  own["policy"] = policy_under(master_key);
  EXPECT_EQ(restore(own, own_objects),
            (std::vector<std::string>{":master:1", ":team:1", ":team:3", "c1:read:1", "c1:write:1",
                                      "c2:read:1", "t1:read:1"}));

  // A document that is not this workspace's counts as a fetch that failed:
  // the team's keys and no object's.
  Json other_policy = workspace;
  other_policy["policy"] = policy_under(seal::SecretBytes::random(32));
  Json others_member = workspace;
  others_member["policy"] = policy_under(master_key, R"({"roles":{},"members":{"m-lab":"admin"}})");
  Json unsigned_doc = workspace;
  unsigned_doc.erase("policy");
  Json foreign_part = own_objects;
  foreign_part[0]["sealedRead"] = sealed_read(k(), "c1", "connection");
  Json missing_part = own_objects;
  missing_part[1].erase("sealedRead");
  const struct {
    const char* what;
    Json ws_member, objects;
  } foreign[] = {
      {"a policy under another master key", other_policy, own_objects},
      {"a policy that gives the document's member no role", others_member, own_objects},
      {"no policy", unsigned_doc, own_objects},
      {"a read part sealed with another key", own, foreign_part},
      {"a listed tunnel without its read part", own, missing_part},
  };
  for (const auto& f : foreign)
    EXPECT_EQ(restore(f.ws_member, f.objects),
              (std::vector<std::string>{":master:1", ":team:1", ":team:3"}))
        << f.what;
}

}  // namespace
}  // namespace rz
