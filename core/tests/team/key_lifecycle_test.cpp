// The key set and recovery kit, the re-key's request, the grant push and
// the keys of a new team workspace, against a scripted cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/key_set.h"
#include "core/team/keys.h"
#include "core/team/member_removal.h"
#include "core/team/new_team_keys.h"
#include "core/team/policy.h"
#include "core/team/recovery.h"
#include "core/team/rekey.h"
#include "core/team/team.h"
#include "core/tests/team/team_fixture.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/sealed_box.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::CloudRequest;
using testing::TeamFixture;

std::string b64(const seal::SecretBytes& key) { return seal::b64_encode_nopad(key.span()); }

// block_on answers a value.
Task<int> ran(Task<void> task) {
  co_await std::move(task);
  co_return 0;
}

// Scripts the cloud around two answers that a test may change while it runs, `recovery` and
// `members_answer`, while keys and workspace rows go through the core's own store. A test
// therefore compares three things: what was sent, what the cloud holds and what this computer
// stored.
class KeyLifecycle : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    // A catch-all that lets requests without a script of their own succeed with an empty object.
    // The longer paths below take over for their own requests, and a test replaces an answer by
    // calling on() again with the same path.
    cloud->on("/v1/", [](const CloudRequest&) -> Result<Json> { return Json::object(); });
    cloud->on("/v1/workspaces/w1/recovery", [this](const CloudRequest& r) -> Result<Json> {
      // A PUT replaces the stored kit and any other method reads it back, so a refresh followed by
      // a read sees its own result.
      if (r.method == "PUT") recovery = Json{{"blob", (*r.body)["blob"]}};
      return recovery;
    });
    cloud->on("/v1/workspaces/w1/members",
              [this](const CloudRequest&) -> Result<Json> { return members_answer; });
  }

  // An Admin's team workspace whose roles this computer confirmed, with
  // team key 1 and master key 1.
  void admin_team(std::vector<MemberRec> others = {}) {
    // The Admin is this computer itself: it carries the device key the core really holds, and the
    // made-up device id from member() is replaced by the core's own. Otherwise grants for this
    // device would be addressed to an id it does not have.
    MemberRec me = member("admin", "admin", *device_public_key_b64(*core));
    me.id = "m-admin";
    me.devices[0].id = *device_id(*core);
    std::vector<MemberRec> members{me};
    members.insert(members.end(), others.begin(), others.end());
    store_team(admin_me(), {role("admin", true), role("dev", false)}, members);
    // The cloud lists the same people as the stored rows. A test that takes a member away has to
    // change both, as the grant push test does.
    members_answer = Json::array();
    for (const auto& m : members) members_answer.push_back(member_json(m));
    // A failed ASSERT in this helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(save_key(*core, kWs, "", "team", 1, team_key));
    ASSERT_TRUE(save_key(*core, kWs, "", "master", 1, master_key));
    // Has to follow store_team(), because the policy is built from the rows that call stored and
    // the loaded workspace is used without a check.
    store_trusted_policy(*core, kWs, Trusted{1, policy_doc_of(*load_workspace(*core, kWs))});
  }

  static MemberRec member(std::string id, std::string role, const std::string& public_key) {
    MemberRec m;
    // The email is built before `id` is moved into the record. After the move only m.id is read,
    // as the device id below does: member "m-bob" gets device "d-m-bob".
    m.email = id + "@example.com";
    m.id = std::move(id);
    m.role_id = std::move(role);
    m.status = "active";
    DeviceRec d;
    d.id = "d-" + m.id;
    d.public_key = public_key;
    m.devices.push_back(std::move(d));
    return m;
  }

  static RoleRec role(std::string id, bool builtin) {
    RoleRec r;
    r.name = id;
    r.id = std::move(id);
    r.builtin = builtin;
    return r;
  }

  std::vector<CloudRequest> requests_to(const std::string& tail) {
    std::vector<CloudRequest> out;
    // Taking the requests also empties the cloud's record, so requests with another path are
    // dropped along with the matching ones. A test can ask about one path per step, and the next
    // call sees only what was sent since.
    for (auto& r : cloud->taken())
      if (r.path.ends_with(tail)) out.push_back(std::move(r));
    return out;
  }

  seal::SecretBytes team_key = seal::SecretBytes::random(32);
  seal::SecretBytes master_key = seal::SecretBytes::random(32);
  Json recovery = Json::object();
  Json members_answer = Json::array();
};

TEST_F(KeyLifecycle, TheKeySetTakesEachOwnersNewestEpochAndNoMasterKey) {
  const auto r1 = seal::SecretBytes::random(32), r2 = seal::SecretBytes::random(32),
             w1 = seal::SecretBytes::random(32), t1 = seal::SecretBytes::random(32);
  ASSERT_TRUE(save_key(*core, kWs, "c1", "read", 1, r1));
  ASSERT_TRUE(save_key(*core, kWs, "c1", "read", 2, r2));
  ASSERT_TRUE(save_key(*core, kWs, "c1", "write", 1, w1));
  ASSERT_TRUE(save_key(*core, kWs, "t1", "read", 1, t1));
  ASSERT_TRUE(save_key(*core, kWs, "", "team", 3, team_key));
  ASSERT_TRUE(save_key(*core, kWs, "", "master", 1, master_key));
  // Each owner appears with its newest epoch only: c1 has read keys of epochs 1 and 2, so epoch 2
  // wins, and the write key of epoch 1 is not paired with it. The team keys are listed by epoch
  // instead, here under "3".
  const Json set = export_key_set(*core, kWs);
  // The write key of the older epoch is left out with it.
  EXPECT_EQ(set["envs"]["c1"], (Json{{"read", b64(r2)}, {"epoch", 2}}));
  EXPECT_EQ(set["envs"]["t1"], (Json{{"read", b64(t1)}, {"epoch", 1}}));
  EXPECT_EQ(set["team"], (Json{{"3", b64(team_key)}}));
  // Just "envs" and "team": the master key saved above must not appear in the export, at the top
  // level or under a name of its own.
  EXPECT_EQ(set.size(), 2u);
}

TEST_F(KeyLifecycle, ARefreshOfTheRecoveryKitKeepsKeysThisComputerDoesNotHold) {
  store_admin_team();
  const auto recovery_key = seal::SecretBytes::random(32);
  const auto other = seal::SecretBytes::random(32);
  // The old kit differs from this computer in each way that matters: c-elsewhere is only in the
  // kit, c1 is in both but older in the kit (epoch 1 against 2), and team key 1 is in the kit
  // while team key 2 is saved here.
  const Json old_set = {{"envs",
                         {{"c-elsewhere", {{"read", b64(other)}, {"epoch", 4}}},
                          {"c1", {{"read", b64(other)}, {"write", b64(other)}, {"epoch", 1}}}}},
                        {"team", {{"1", b64(team_key)}}}};
  const auto r2 = seal::SecretBytes::random(32);
  ASSERT_TRUE(save_key(*core, kWs, "c1", "read", 2, r2));
  ASSERT_TRUE(save_key(*core, kWs, "", "team", 2, team_key));

  struct Case {
    const char* what;
    const seal::SecretBytes* sealed_under;
    bool rewritten;
  };
  const seal::SecretBytes stranger = seal::SecretBytes::random(32);
  for (const Case& c : {Case{"sealed under this master key", &master_key, true},
                        Case{"sealed under another master key", &stranger, false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(save_key(*core, kWs, "", "master", 1, master_key));
    // The kit has two layers: the recovery key opens the master key, and the master key opens the
    // key set. Only the second layer changes between the cases, through the master key the set is
    // sealed under.
    const std::string old_text =
        build_recovery_kit(recovery_key.fixed<32>(), c.sealed_under->fixed<32>(), 1, old_set);
    recovery = Json{{"blob", old_text}};
    // Drops what was recorded so far, so that the counts below belong to this upload alone.
    cloud->taken();
    block(ran(upload_keyring(core, cloud, kWs)));
    const auto puts = requests_to("/recovery");
    // A kit that opens costs two requests, one to read it and one to write the merged set. A kit
    // sealed under another master key cannot be merged, so it is read and left as it is;
    // overwriting it would lose the keys it holds.
    ASSERT_EQ(puts.size(), c.rewritten ? 2u : 1u);
    if (!c.rewritten) continue;
    const Json doc = *parse_json((*puts[1].body)["blob"].get<std::string>());
    // The wrapped master key is carried over unchanged. The upload is given no recovery code, so
    // it could not wrap the key anew, and the code the person already keeps has to go on opening
    // the kit.
    EXPECT_EQ(doc["w"], parse_json(old_text)->at("w"));
    const Json set = *old_key_set(doc, master_key.fixed<32>());
    EXPECT_EQ(set["envs"]["c-elsewhere"], old_set["envs"]["c-elsewhere"]);
    // c1 is replaced as a whole by the newer epoch. Merging member by member would leave the write
    // key of epoch 1 beside the read key of epoch 2.
    EXPECT_EQ(set["envs"]["c1"], (Json{{"read", b64(r2)}, {"epoch", 2}}));
    EXPECT_EQ(set["team"]["1"], b64(team_key));
    EXPECT_EQ(set["team"]["2"], b64(team_key));
    EXPECT_EQ(set["masterEpoch"], 1);
  }
}

TEST_F(KeyLifecycle, OnlyAnAdminsComputerInATeamWorkspaceReKeys) {
  struct Case {
    const char* what;
    bool team;
    Me me;
  };
  for (const Case& c :
       {Case{"personal", false, admin_me()}, Case{"not an Admin", true, member_me()}}) {
    SCOPED_TRACE(c.what);
    store_team(c.me);
    if (!c.team) {
      auto ws = load_workspace(*core, kWs);
      ws->team = false;
      ASSERT_TRUE(save_workspace(*core, *ws));
      // The cached record still says team; without forgetting it the changed row would not be
      // read.
      forget_workspace(core->spaces, kWs);
    }
    cloud->taken();
    auto r = block(rekey_team(core, Ctx{}, cloud, kWs, true));
    // Having nothing to do is a success with `rekeyed` false, not an error, and not a single
    // request goes out.
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->rekeyed);
    EXPECT_TRUE(cloud->taken().empty());
  }
}

TEST_F(KeyLifecycle, AReKeyNamesTheEpochItReplacesAndStoresNothingWhenRefused) {
  const auto bob_pair = seal::new_device_key_pair();
  const std::string bob_pk = seal::b64_encode_nopad(bob_pair.public_key);
  const std::string eve_pk = seal::b64_encode_nopad(seal::new_device_key_pair().public_key);
  admin_team({member("m-bob", "dev", bob_pk), member("m-eve", "admin", eve_pk)});
  // Both devices are confirmed on this computer first, since a re-key is expected to seal keys to
  // them below and an unconfirmed device gets none.
  mark_device_verified(*core, kWs, "m-bob", bob_pk);
  mark_device_verified(*core, kWs, "m-eve", eve_pk);
  std::optional<Json> posted;
  cloud->on("/v1/workspaces/w1/rekey", [&](const CloudRequest& r) -> Result<Json> {
    posted = r.body;
    return fail(testing::cloud_error(ErrorCode::conflict));
  });
  auto refused = block(rekey_team(core, Ctx{}, cloud, kWs, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "conflict");
  ASSERT_TRUE(posted);
  // The new epoch is the current one plus one, and expectedTeam names the one it replaces, so 2 is
  // sent with 1.
  EXPECT_EQ((*posted)["team"], 2);
  EXPECT_EQ((*posted)["expectedTeam"], 1);
  // New keys are stored only after the cloud accepted them. Had they been stored on a refusal,
  // this computer would seal under keys that no other device was given, and the next try would
  // start from the wrong epoch.
  EXPECT_EQ(latest_key_epoch(*core, kWs, "", "team"), 1);
  EXPECT_EQ(latest_key_epoch(*core, kWs, "", "master"), 1);

  // Accepted: three team grants, and master grants for the two Admins'
  // devices only; the posted kit opens with the new code alone.
  const auto old_code = seal::new_recovery_code();
  const auto old_rk = *seal::recovery_key_from_code(old_code, seal::as_bytes(kWs));
  // Puts a kit under the old code in the cloud first, which makes it meaningful below that the old
  // code no longer opens the new one.
  recovery = Json{{"blob", build_recovery_kit(old_rk.fixed<32>(), master_key.fixed<32>(), 1,
                                              export_key_set(*core, kWs))}};
  cloud->on("/v1/workspaces/w1/rekey", [&](const CloudRequest& r) -> Result<Json> {
    posted = r.body;
    return Json::object();
  });
  // A cloud that keeps only the team's own slots refuses the signature's
  // halves; the re-key goes through all the same.
  cloud->on("/v1/workspaces/w1/keys", [](const CloudRequest&) -> Result<Json> {
    return fail(testing::cloud_error(ErrorCode::bad_request));
  });
  (void)cloud->taken();
  auto done = block(rekey_team(core, Ctx{}, cloud, kWs, true, false));
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(done->rekeyed && done->recovery_code);
  using Slots = std::vector<std::pair<std::string, std::string>>;
  // Keeps the order of the grants, so the comparisons below check the order as well as the set:
  // this device first, then the members as they are stored.
  auto slots_of = [](const Json& grants) {
    Slots slots;
    for (const auto& g : grants) slots.emplace_back(g["deviceId"], g["slot"]);
    return slots;
  };
  const std::string own = *device_id(*core);
  EXPECT_EQ(slots_of((*posted)["grants"]), (Slots{{own, "team"},
                                                  {own, "master"},
                                                  {"d-m-bob", "team"},
                                                  {"d-m-eve", "team"},
                                                  {"d-m-eve", "master"}}));
  // The new master key's public half goes to the device that gets no
  // master key, in a request of its own after the re-key.
  auto halves = requests_to("/keys");
  ASSERT_EQ(halves.size(), 1u);
  EXPECT_EQ(halves[0].method, "PUT");
  EXPECT_EQ(slots_of((*halves[0].body)["grants"]), (Slots{{"d-m-bob", "signer"}}));
  // The half carries the epoch of the new master key it belongs to, which moved from 1 to 2 in
  // this re-key.
  EXPECT_EQ((*halves[0].body)["grants"][0]["epoch"], 2);
  EXPECT_EQ((*posted)["attests"].size(), 3u);
  const Json kit = *parse_json((*posted)["recoveryBlob"].get<std::string>());
  EXPECT_FALSE(open_recovery_blob(b64_member(kit, "w"), old_rk.fixed<32>()));
  const auto new_rk = *seal::recovery_key_from_code(*done->recovery_code, seal::as_bytes(kWs));
  // Follows the path a person would take with the new code: code and workspace id give the
  // recovery key, that opens the master key, and the master key opens the key set.
  auto new_master = key32_from_opened(open_recovery_blob(b64_member(kit, "w"), new_rk.fixed<32>()));
  ASSERT_TRUE(new_master);
  const Json set = *old_key_set(kit, new_master->fixed<32>());
  // Team key 1 stays in the kit beside team key 2, so what was sealed before the re-key can still
  // be opened after a recovery.
  EXPECT_EQ(set["team"].size(), 2u);
  EXPECT_EQ(set["masterEpoch"], 2);
  EXPECT_TRUE(load_key(*core, kWs, "", "master", 2));
}

TEST_F(KeyLifecycle, ADeviceKeyThatIsNotThirtyTwoBytesStopsTheReKey) {
  const std::string short_key = seal::b64_encode_nopad(seal::SecretBytes::random(31).span());
  admin_team({member("m-bob", "dev", short_key)});
  // Confirmed on purpose: an unconfirmed device would simply be passed over, and the bad length
  // would never be met.
  mark_device_verified(*core, kWs, "m-bob", short_key);
  auto r = block(rekey_team(core, Ctx{}, cloud, kWs, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "bad_request");
  // The bad key is found while the grants are made, before anything is sent or stored. One such
  // device stops the whole re-key rather than being left out of it.
  EXPECT_TRUE(requests_to("/rekey").empty());
  EXPECT_EQ(latest_key_epoch(*core, kWs, "", "team"), 1);
}

TEST_F(KeyLifecycle, TheGrantPushSendsEachGrantOnceAndReKeysWhenADeviceIsGone) {
  const auto bob_pair = seal::new_device_key_pair();
  const std::string bob_pk = seal::b64_encode_nopad(bob_pair.public_key);
  admin_team({member("m-bob", "dev", bob_pk)});
  // A device the cloud lists and nobody confirmed here gets nothing: only
  // this computer's own.
  block(ran(push_key_grants(core, Ctx{}, cloud, kWs)));
  auto first = requests_to("/keys");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ((*first[0].body)["grants"].size(), 2u);
  // Confirmed here: team key 1 to Bob's, and the signer's half in a request
  // of its own, each once, and a vouch for it. A refusal of the half sends
  // it again at the next push, and never the team key.
  mark_device_verified(*core, kWs, "m-bob", bob_pk);
  bool refuse_halves = true;
  // The handler holds `refuse_halves` by reference, so changing the flag later changes the answer
  // without a new script. Looking at the first grant is enough, as the signer's halves travel in a
  // request of their own.
  cloud->on("/v1/workspaces/w1/keys", [&](const CloudRequest& r) -> Result<Json> {
    if (r.method != "PUT") return Json::array();
    const bool halves = (*r.body)["grants"][0]["slot"] == "signer";
    if (halves && refuse_halves) return fail(testing::cloud_error(ErrorCode::bad_request));
    return Json::object();
  });
  // Gives one list of slots per request, not one flat list, so the test also sees how the grants
  // were split. It empties the record too, so each check covers just the push before it.
  auto slots_sent = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : requests_to("/keys")) {
      out.emplace_back();
      for (const auto& g : (*r.body)["grants"]) out.back().push_back(g["slot"]);
    }
    return out;
  };
  using Sent = std::vector<std::vector<std::string>>;
  block(ran(push_key_grants(core, Ctx{}, cloud, kWs)));
  EXPECT_EQ(slots_sent(), (Sent{{"team"}, {"signer"}}));
  refuse_halves = false;
  block(ran(push_key_grants(core, Ctx{}, cloud, kWs)));
  // What was sent is remembered per grant: the accepted team key is not repeated, only the refused
  // half is. Once that is accepted, the next push sends nothing.
  EXPECT_EQ(slots_sent(), (Sent{{"signer"}}));
  block(ran(push_key_grants(core, Ctx{}, cloud, kWs)));
  EXPECT_TRUE(requests_to("/keys").empty());

  // Bob's device disappears from the team: the push re-keys instead.
  auto ws = load_workspace(*core, kWs);
  // Bob is the last member in the stored rows and in the cloud's answer alike, so removing the
  // last entry of each takes out the same person.
  ws->members.pop_back();
  ASSERT_TRUE(save_workspace(*core, *ws));
  forget_workspace(core->spaces, kWs);
  members_answer.erase(members_answer.size() - 1);
  block(ran(push_key_grants(core, Ctx{}, cloud, kWs)));
  auto rekeys = requests_to("/rekey");
  ASSERT_EQ(rekeys.size(), 1u);
  // Only the team key for this computer is left to grant. Bob was no Admin, so the master key is
  // not replaced; otherwise there would be a second grant for it.
  EXPECT_EQ((*rekeys[0].body)["grants"].size(), 1u);
  EXPECT_EQ(latest_key_epoch(*core, kWs, "", "team"), 2);
}

TEST_F(KeyLifecycle, ANewTeamTakesOverReadableObjectsWithFreshKeys) {
  Workspace source = Workspace::default_personal();
  EnvRec prod;
  prod.id = "e1";
  prod.name = "Prod";
  source.envs = {prod};
  // An object without `read` is one this computer cannot read; one without `write` has no write
  // half.
  auto obj = [](std::string id, std::string env, std::string type, std::optional<Json> read,
                std::optional<Json> write = std::nullopt) {
    WorkspaceObject o;
    o.id = std::move(id);
    o.env_id = std::move(env);
    o.type = std::move(type);
    o.read = std::move(read);
    o.write = std::move(write);
    return o;
  };
  // The list covers the cases that are left out: c-gone names an environment the workspace does
  // not have, c-shut cannot be read, and p2 depends on c-shut, so it falls away with it.
  source.objects = {
      obj("p1", "e1", "pipeline", Json{{"connId", "c1"}}),  // before its connection
      obj("c1", "e1", "connection", Json{{"name", "orders"}, {"tunnelId", "t1"}},
          Json{{"password", "pw"}}),
      obj("t1", "e1", "tunnel", Json{{"host", "bastion"}}),
      obj("c-gone", "e-gone", "connection", Json{{"name", "old"}}),
      obj("c-shut", "e1", "connection", std::nullopt),
      obj("p2", "e1", "pipeline", Json{{"connId", "c-shut"}}),
  };
  auto keys = make_new_team_keys(*core, "w-new", source);
  ASSERT_TRUE(keys) << keys.error();
  std::vector<std::string> grants, objects;
  for (const auto& g : keys->grants)
    grants.push_back(g["objectId"].get<std::string>() + ":" + g["slot"].get<std::string>());
  for (const auto& o : keys->objects) objects.push_back(o["id"]);
  // The keys belong to connections and tunnels. The pipeline p1 has no grant of its own and is
  // only tied to c1 as its parent, and t1, having no write half, gets no write grant.
  EXPECT_EQ(grants,
            (std::vector<std::string>{"c1:read", "c1:write", "t1:read", ":team", ":master"}));
  // p1 stood first in the source but comes last here, after the connection that is its parent.
  EXPECT_EQ(objects, (std::vector<std::string>{"c1", "t1", "p1"}));
  EXPECT_EQ(keys->objects[0]["parentId"], "t1");
  EXPECT_EQ(keys->objects[1]["sealedWrite"], nullptr);
  EXPECT_EQ(keys->objects[2]["parentId"], "c1");
  EXPECT_EQ(keys->envs, Json::array({{{"id", "e1"},
                                      {"name", "Prod"},
                                      {"protected", false},
                                      {"requireTls", false},
                                      {"aiPolicy", ""},
                                      {"order", 0}}}));

  // The kit opens with the code and holds both objects' keys.
  const Json kit = *parse_json(keys->recovery_blob);
  const auto rk = *seal::recovery_key_from_code(keys->recovery_code, seal::as_bytes("w-new"));
  auto master = key32_from_opened(open_recovery_blob(b64_member(kit, "w"), rk.fixed<32>()));
  ASSERT_TRUE(master);
  EXPECT_TRUE(
      std::ranges::equal(master->span(), load_key(*core, "w-new", "", "master", 1)->span()));
  const Json set = *old_key_set(kit, master->fixed<32>());
  // A write key for t1 is made, stored and put in the kit even though nothing is sealed under it
  // yet and no grant was sent for it.
  EXPECT_EQ(set["envs"]["t1"]["write"], b64(*load_key(*core, "w-new", "t1", "write", 1)));
  EXPECT_EQ(set["envs"]["c1"]["read"], b64(*load_key(*core, "w-new", "c1", "read", 1)));
  EXPECT_TRUE(set["team"].contains("1"));

  // Without the personal workspace: two grants and nothing else.
  auto empty = make_new_team_keys(*core, "w-empty", std::nullopt);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->grants.size(), 2u);
  EXPECT_EQ(empty->grants[0]["slot"], "team");
  EXPECT_EQ(empty->grants[1]["slot"], "master");
  EXPECT_TRUE(empty->objects.empty() && empty->envs.empty());
  // The id is chosen before the cloud is asked, because the grants and the recovery key are bound
  // to it. If the cloud answered with another id, what was made for "w-empty" would not open
  // there, so a mismatch is an error.
  EXPECT_TRUE(check_created_workspace_id(Json{{"workspace", {{"id", "w-empty"}}}}, "w-empty"));
  EXPECT_EQ(
      check_created_workspace_id(Json{{"workspace", {{"id", "w-x"}}}}, "w-empty").error().message,
      "cloud assigned a different workspace id");
}

// Removals against the scripted cloud: the cloud's sync is down (a failed
// sync is ignored), so the local copy decides who was active.
class MemberRemoval : public KeyLifecycle {
 protected:
  void SetUp() override {
    KeyLifecycle::SetUp();
    cloud->on("/v1/workspaces/w1/sync", [](const CloudRequest&) -> Result<Json> {
      return fail(testing::cloud_error(ErrorCode::unavailable));
    });
    // The path ends in a slash, so it takes the removals of single members, while the listing
    // keeps the answer of the base fixture.
    cloud->on("/v1/workspaces/w1/members/",
              [this](const CloudRequest&) -> Result<Json> { return delete_answer; });
    const auto pair = seal::new_device_key_pair();
    const std::string pk = seal::b64_encode_nopad(pair.public_key);
    MemberRec invited = member("m-new", "dev", pk);
    invited.status = "invited";
    // admin_team() builds `members_answer` anew, so it has to run before the extra member is added
    // to it. Of the three, only m-new is not active.
    admin_team({member("m-eve", "admin", pk), member("m-bob", "dev", pk), invited});
    // A member the cloud lists that the local copy does not know yet.
    members_answer.push_back(member_json(member("m-nobody", "dev", pk)));
  }

  // A share sync that reports one item named `name`.
  static ShareSync reporting(Json name) {
    // The item goes into the notices object handed to this one call, which is what lets two
    // removals at once keep their items apart. `name` is Json, not text, so that a test can report
    // a name of another type.
    return [name](CorePtr, Ctx, std::shared_ptr<RekeyNotices> notices) -> Task<void> {
      notices->add(Json{{"name", name}, {"envName", "Prod"}, {"kind", "postgres"}});
      co_return;
    };
  }

  Result<Json> remove(const std::string& id, bool cancel, ShareSync sync) {
    return block(team_remove_with(core, Ctx{}.in_workspace(kWs), cloud, id, cancel, sync));
  }

  // Fields of two shapes, to check how the answer counts them: the array of two ids becomes 2, and
  // the text, which is not a list, becomes 0.
  Json delete_answer = Json{{"transferred", Json::array({"c1", "c2"})}, {"deleted", "x"}};
};

TEST_F(MemberRemoval, TheMembersStandingDecidesWhatIsRotated) {
  struct Case {
    const char* id;
    bool rekeyed, new_code;
  };
  // An active Admin costs a new team key, a new master key and with it a new code; another active
  // member costs a new team key only. An invited member never had the keys, and one the local copy
  // does not know is not taken for active, so neither causes a re-key.
  for (const Case& c : {Case{"m-eve", true, true}, Case{"m-bob", true, false},
                        Case{"m-new", false, false}, Case{"m-nobody", false, false}}) {
    SCOPED_TRACE(c.id);
    // Read anew for each case, since the cases share one store: Eve's removal moves the team key
    // from epoch 1 to 2, Bob's from 2 to 3, and the other two leave it at 3.
    const auto before = latest_key_epoch(*core, kWs, "", "team").value_or(0);
    cloud->taken();
    auto r = remove(c.id, false, reporting(7));
    ASSERT_TRUE(r) << r.error();
    const auto sent = cloud->taken();
    EXPECT_TRUE(std::ranges::any_of(sent, [&](const CloudRequest& q) {
      return q.method == "DELETE" && q.path.ends_with(std::string("/members/") + c.id);
    }));
    EXPECT_EQ(std::ranges::count_if(
                  sent, [](const CloudRequest& q) { return q.path.ends_with("/rekey"); }),
              c.rekeyed ? 1 : 0);
    EXPECT_EQ(latest_key_epoch(*core, kWs, "", "team").value_or(0), before + (c.rekeyed ? 1 : 0));
    EXPECT_EQ((*r)["newRecoveryCode"].is_string(), c.new_code);
    if (c.new_code) {
      EXPECT_EQ((*r)["newRecoveryCode"].get<std::string>().size(), 32u);
    }
    // A name that is no text is the empty text in rotatedEnvs and copied
    // unchanged as connName.
    EXPECT_EQ((*r)["rotatedEnvs"], Json::array({""}));
    EXPECT_EQ((*r)["changePasswordsIn"][0]["connName"], 7);
    EXPECT_EQ((*r)["changePasswordsIn"][0]["members"], nullptr);
    EXPECT_EQ((*r)["transferred"], 2);
    EXPECT_EQ((*r)["deleted"], 0);
  }
}

TEST_F(MemberRemoval, AMemberTheCloudDoesNotListIsRefusedBeforeAnythingChanges) {
  cloud->taken();
  auto r = remove("m-ghost", false, reporting("orders"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "not_found");
  // Only the listing went out: no sync, no removal, no rotation.
  const auto sent = cloud->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_TRUE(sent[0].path.ends_with("/members")) << sent[0].path;
}

TEST_F(MemberRemoval, OnlyWithdrawingAnInvitationEmitsTheNoticeAsAnEvent) {
  host->take_events();
  // The same invited member is removed each time; only the `cancel` flag differs. Without it the
  // notice is in the answer alone, with it the notice is in both the answer and the event.
  ASSERT_TRUE(remove("m-new", false, reporting("orders")));
  EXPECT_TRUE(events_named("rekey").empty());
  ASSERT_TRUE(remove("m-new", true, nullptr));  // no items: no event
  EXPECT_TRUE(events_named("rekey").empty());
  auto r = remove("m-new", true, reporting("orders"));
  ASSERT_TRUE(r);
  auto events = events_named("rekey");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["items"][0]["name"], "orders");
  EXPECT_EQ(events[0]["payload"]["envNames"], Json::array());
  EXPECT_EQ((*r)["changePasswordsIn"][0]["connName"], "orders");
}

TEST_F(MemberRemoval, TwoRemovalsAtOnceEachAnswerTheirOwnNotices) {
  // Each share sync waits for the other to have started, so the two calls
  // overlap from their share syncs to their answers.
  auto started = std::make_shared<std::atomic<int>>(0);
  // The counter is shared by both syncs, which may run on different threads, so it is atomic and
  // on the heap. The coroutine reads its captures through the lambda object after it was
  // suspended, so the ShareSync must outlive the task it returned.
  auto sync_named = [started](std::string name) -> ShareSync {
    return [started, name](CorePtr, Ctx, std::shared_ptr<RekeyNotices> notices) -> Task<void> {
      started->fetch_add(1);
      // Waits for at most 200 times 5 ms, about a second, so calls that do not overlap cannot hang
      // the test.
      for (int i = 0; i < 200 && started->load() < 2; ++i)
        co_await sleep_for(std::chrono::milliseconds(5));
      notices->add(Json{{"name", name}});
    };
  };
  // Neither member is active, so no re-key takes part. Both calls are spawned before the first
  // join; awaiting them one by one would never let them overlap.
  auto a = spawn(runtime.executor(), team_remove_with(core, Ctx{}.in_workspace(kWs), cloud, "m-new",
                                                      false, sync_named("first")));
  auto b = spawn(runtime.executor(), team_remove_with(core, Ctx{}.in_workspace(kWs), cloud,
                                                      "m-nobody", false, sync_named("second")));
  auto ra = block(a.join());
  auto rb = block(b.join());
  // Two layers are checked for each call: that the task was joined and that the removal itself
  // succeeded.
  ASSERT_TRUE(ra && *ra && rb && *rb);
  EXPECT_EQ(started->load(), 2);
  EXPECT_EQ((**ra)["rotatedEnvs"], Json::array({"first"}));
  EXPECT_EQ((**rb)["rotatedEnvs"], Json::array({"second"}));
}

TEST_F(MemberRemoval, AFailedRotationKeepsTheNoticesAndIsRecordedAsPending) {
  cloud->on("/v1/workspaces/w1/rekey", [](const CloudRequest&) -> Result<Json> {
    return fail(testing::cloud_error(ErrorCode::unavailable));
  });
  auto r = remove("m-eve", false, reporting("orders"));
  ASSERT_TRUE(r) << r.error();
  // The member is gone from the cloud, so the removal succeeds and the failed rotation is only
  // reported beside it. There is no new code, because no new master key was accepted.
  EXPECT_EQ((*r)["rekeyPending"], true);
  EXPECT_EQ((*r)["rekeyError"]["code"], "unavailable");
  EXPECT_EQ((*r)["rotatedEnvs"], Json::array({"orders"}));
  EXPECT_EQ((*r)["newRecoveryCode"], nullptr);
  // An Admin left: the pending rotation replaces the master key too, even
  // after a later removal of a member who was no Admin.
  ASSERT_TRUE(remove("m-bob", false, nullptr));
  EXPECT_EQ(kv_get<Json>(*core->store, "pendingrekey:w1"), (Json{{"master", true}}));

  cloud->on("/v1/workspaces/w1/rekey",
            [](const CloudRequest&) -> Result<Json> { return Json::object(); });
  // Clears the events of the removals, so that the single "recovery" event below can only come
  // from finishing the rotation. Nobody waits for an answer here, which is why the code arrives as
  // an event.
  host->take_events();
  block(ran(finish_pending_rekey(core, Ctx{}, cloud, kWs)));
  EXPECT_FALSE(has_pending_rekey(*core, kWs));
  EXPECT_TRUE(load_key(*core, kWs, "", "master", 2));
  auto shown = events_named("recovery");
  ASSERT_EQ(shown.size(), 1u);
  const std::string code = shown[0]["payload"]["recoveryCode"];
  EXPECT_EQ(code.size(), 32u);
  // The code waits on this computer, sealed, until the person has seen it.
  const Ctx here = Ctx{}.in_workspace(kWs);
  EXPECT_EQ(kept_recovery_code(*core, kWs), code);
  EXPECT_EQ((*team_recovery_pending(core, here))["recoveryCode"], code);
  // Reads the stored row itself, past the functions that open it, to show that the code does not
  // stand there as plain text.
  const auto sealed = secret_read(*core->store, std::string("recoverycode:") + kWs);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find(code), std::string::npos);
  ASSERT_TRUE(team_recovery_seen(core, here));
  EXPECT_EQ((*team_recovery_pending(core, here))["recoveryCode"], nullptr);
}

}  // namespace
}  // namespace rz
