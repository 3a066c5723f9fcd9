// An Admin removed from a team keeps the master key she was removed with,
// and with it the Admin signature every computer checked until then. On
// computers that start from empty data folders, against the maker-site
// peer with its own checks on: Ann made the team (she holds its recovery
// code, and so the first master key), Bob is the other Admin, Dan a
// Developer. Bob removes Ann. The cloud then takes her side through its
// own hooks: it lists a device of hers under Bob and one under Dan, each
// vouched for under her old signer at the new epoch, hands Bob a master key
// and Dan a signer half of her making at the next epoch, sealed by her
// device under Bob's name, and serves a policy she signed with it. No
// computer seals her a key, takes her master key or half, or puts her
// policy in force.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <set>

#include "base/text.h"
#include "core/team/key_grant.h"
#include "core/team/key_set.h"
#include "core/team/policy.h"
#include "core/team/signer.h"
#include "desktop/tests/fresh_hosts.h"
#include "desktop/tests/member_session.h"
#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/primitives.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::cloud_request;
using testing::Computer;
using testing::maker_site_call;
using testing::Person;
using testing::result_of;
using testing::session_of;
using testing::team_peer_model;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kBob{"u-bob", "Bob", "bob@example.com"};
const Person kDan{"u-dan", "Dan", "dan@example.com"};

// A device Ann makes herself and the cloud lists under someone else.
struct Made {
  std::string id;
  seal::DeviceKeyPair keys = seal::new_device_key_pair();
  std::string key = seal::b64_encode_nopad(keys.public_key);
};

class TeamSigner : public testing::FreshHosts {
 protected:
  void SetUp() override {
    FreshHosts::SetUp();
    if (HasFatalFailure()) return;
    ann_ = &computer(kAnn);
    bob_ = &computer(kBob);
    dan_ = &computer(kDan);
    for (Computer* c : {ann_, bob_, dan_}) sign_in(*c);
    Computer& ann = *ann_;
    team = create_team(ann, "Ops");
    prod = result_of(ann->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
    result_of(ann->call(
        "env.save",
        Json{{"env",
              {{"id", prod}, {"name", "Prod"}, {"protected", true}, {"aiPolicy", "schema"}}}}));
    developer = make_role(ann, "Developer", Json{{prod, "write"}});
    confirm_policy(ann);
    bob_id = invite(ann, *bob_, team.id, "admin");
    dan_id = invite(ann, *dan_, team.id, developer);
    ann_id = testing::listed_member(team.id, kAnn.email);
    // Everyone's computer sees everyone's vouches.
    for (int round = 0; round < 2; ++round)
      for (Computer* c : {ann_, bob_, dan_}) {
        switch_to(*c, team.id);
        result_of((*c)->call("sync.now"));
      }
    old_master = ann_master_key();
  }

  // The master key Ann holds: the recovery document she can open with the
  // code she was shown when she made the team.
  seal::SecretBytes ann_master_key() {
    const auto answer =
        cloud_request("GET", "/v1/workspaces/" + team.id + "/recovery", session_of(kAnn.sub));
    const auto kit = recovery_doc_of(answer.body);
    EXPECT_TRUE(kit.has_value()) << to_text(answer.body);
    auto code_key = seal::recovery_key_from_code(team.recovery_code, seal::as_bytes(team.id));
    EXPECT_TRUE(code_key.has_value());
    auto master =
        key32_from_opened(open_recovery_blob(b64_member(*kit, "w"), code_key->fixed<32>()));
    EXPECT_TRUE(master.has_value());
    return *master;
  }

  // The devices of one member's computer, as the cloud lists them.
  std::string only_device(const std::string& member) {
    const auto listed = testing::listed_devices(team.id, member);
    EXPECT_EQ(listed.size(), 1u);
    return listed.empty() ? "" : listed.begin()->first;
  }

  // The slots and epochs of the team-wide keys `c` holds.
  static std::set<std::string> wide_keys(Computer& c, const std::string& ws) {
    testing::SqliteFile db(c.data() / "rozuzover.sqlite");
    const std::string sql =
        "SELECT slot || ' ' || epoch FROM keys WHERE env_id = '' AND ws = '" + ws + "'";
    const auto rows = db.texts(sql.c_str());
    return {rows.begin(), rows.end()};
  }

  static Json workspace_state(Computer& c) {
    return result_of(c->call("app.state")).value("workspace", Json::object());
  }
  static Json tree_env(Computer& c, const std::string& id) {
    for (const auto& env : result_of(c->call("tree.get")).value("envs", Json::array()))
      if (env.value("id", "") == id) return env;
    return nullptr;
  }

  // The cloud lists Ann's two devices, one as Bob's and one as Dan's, each
  // vouched for under her old signer at team epoch `vouch_epoch` (by
  // default 2, the epoch Bob's re-key brings). The vouches ride in the
  // policy copy the cloud serves, beside those it held, its document
  // changed by `change` and signed under `master`'s signer.
  void list_her_devices(const seal::SecretBytes& master,
                        const std::function<void(PolicyDoc&)>& change,
                        std::int64_t vouch_epoch = 2) {
    const Json held = team_peer_model(team.id)["workspace"]["workspace"]["policy"];
    const seal::Signer old_signer = seal::signer_from_master(old_master.fixed<32>());
    Json vouched = vouched_in_policy_text(held.value("doc", ""));
    Json members = team_peer_model(team.id)["workspace"]["members"];
    for (auto [member, made] : {std::pair{bob_id, &under_bob}, std::pair{dan_id, &under_dan}}) {
      DeviceRec d{made->id, made->key, std::nullopt, std::nullopt, std::nullopt};
      const std::string sig = *vouch_device(old_signer, team.id, member, d, vouch_epoch);
      vouched[member][made->id] = Json{{"key", made->key}, {"epoch", vouch_epoch}, {"sig", sig}};
      for (auto& m : members)
        if (m.value("id", "") == member) {
          Json device = m["devices"][0];
          device["id"] = made->id;
          device["publicKey"] = made->key;
          device["attest"] = sig;
          device["attestEpoch"] = vouch_epoch;
          m["devices"].push_back(device);
        }
    }
    auto split = split_policy_signature(held.value("doc", ""));
    ASSERT_TRUE(split.has_value()) << to_text(held);
    auto doc = read_policy_doc(parse_json(split->first).value_or(Json::object()));
    ASSERT_TRUE(doc.has_value());
    change(*doc);
    const std::int64_t epoch = held.value("epoch", 0) + 1;
    const std::string text = signed_policy_text(
        *doc, vouched, seal::signer_from_master(master.fixed<32>()), team.id, epoch);
    const std::string mac = seal::policy_signature(
        master.fixed<32>(), team.id, static_cast<std::uint64_t>(epoch), seal::as_bytes(text));
    Json workspace = team_peer_model(team.id)["workspace"]["workspace"];
    workspace["policy"] = Json{{"epoch", epoch}, {"doc", text}, {"mac", mac}};
    maker_site_call(
        "/_peer_team/edit",
        Json{{"id", team.id}, {"set", {{"members", members}, {"workspace", workspace}}}});
  }

  // The grants the cloud holds that are sealed to her devices, as
  // "deviceId objectId slot epoch".
  std::set<std::string> grants_to_her() {
    std::set<std::string> out;
    const Json model = team_peer_model(team.id);
    for (const auto& g : model["grants"]) {
      const std::string to = g.value("deviceId", "");
      if (to == under_bob.id || to == under_dan.id)
        out.insert(to + " " + g.value("objectId", "") + " " + g.value("slot", "") + " " +
                   std::to_string(g.value("epoch", 0)));
    }
    return out;
  }

  // Syncs each computer in turn, twice.
  void sync_all(std::initializer_list<Computer*> computers) {
    for (int round = 0; round < 2; ++round)
      for (Computer* c : computers) {
        switch_to(*c, team.id);
        result_of((*c)->call("sync.now"));
      }
  }

  // Dan keeps a new connection to himself; answers its id.
  std::string dans_connection(const std::string& name) {
    Computer& dan = *dan_;
    switch_to(dan, team.id);
    const std::string conn =
        result_of(dan->call("conn.save", connection_form(prod, name, "s3cret"))).value("id", "");
    EXPECT_FALSE(conn.empty());
    result_of(dan->call("sync.now"));
    return conn;
  }

  Computer* ann_ = nullptr;
  Computer* bob_ = nullptr;
  Computer* dan_ = nullptr;
  Team team;
  std::string prod, developer, ann_id, bob_id, dan_id;
  seal::SecretBytes old_master = seal::SecretBytes::random(32);
  Made under_bob{"d-ann-as-bob"};
  Made under_dan{"d-ann-as-dan"};
};

// After Bob's re-key the cloud lists her devices and serves her policy,
// signed under a master key of her own at the next epoch, which her device
// under Bob's name seals to Bob's computer, with its half to Dan's, listed
// ahead of anything else: none of it is taken, nothing is sealed to her
// devices, and the policy in force stays Bob's on both computers.
TEST_F(TeamSigner, ARemovedAdminsOldSignerVouchesForNothingAfterTheReKey) {
  if (HasFatalFailure()) return;
  Computer& bob = *bob_;
  Computer& dan = *dan_;
  const std::string bob_device = only_device(bob_id);
  const std::string dan_device = only_device(dan_id);
  const std::string bob_key = testing::listed_devices(team.id, bob_id)[bob_device];
  const std::string dan_key = testing::listed_devices(team.id, dan_id)[dan_device];

  switch_to(dan, team.id);
  const Json dan_policy = result_of(dan->call("team.policy"));
  switch_to(bob, team.id);
  Json removed = result_of(bob->call("team.remove", Json{{"memberId", ann_id}}));
  EXPECT_TRUE(removed["newRecoveryCode"].is_string()) << to_text(removed);
  result_of(bob->call("sync.now"));
  ASSERT_TRUE(wide_keys(bob, team.id).contains("master 2"));
  const Json bob_policy = result_of(bob->call("team.policy"));

  // Her own master key at the next epoch; her policy under its signer
  // makes Dan an Admin and leaves Prod unprotected with the agent's policy
  // full.
  const seal::SecretBytes her_master = seal::SecretBytes::random(32);
  list_her_devices(her_master, [&](PolicyDoc& doc) {
    for (const auto& [id, role] : doc.roles)
      if (role.builtin) doc.members[dan_id] = id;
    doc.envs[prod] = EnvSafety{false, false, "full"};
  });
  if (HasFatalFailure()) return;
  const GrantSender as_bob{under_bob.id, under_bob.keys};
  Json grants = Json::array();
  grants.push_back(*seal_key_grant(as_bob, team.id, "", "master", 3, bob_device, bob_key,
                                   her_master.fixed<32>()));
  grants.push_back(*seal_key_grant(as_bob, team.id, "", "signer", 3, dan_device, dan_key,
                                   seal::signer_from_master(her_master.fixed<32>()).public_key));
  maker_site_call("/_peer_team/grants", Json{{"id", team.id}, {"grants", grants}});

  sync_all({&bob, &dan});
  (void)dans_connection("dans");
  switch_to(bob, team.id);
  result_of(bob->call("sync.now"));

  EXPECT_TRUE(grants_to_her().empty()) << to_text(Json(grants_to_her()));
  // Bob keeps his master key, Dan the half of Bob's; neither takes hers.
  const auto bob_keys = wide_keys(bob, team.id);
  EXPECT_TRUE(bob_keys.contains("master 2")) << to_text(Json(bob_keys));
  EXPECT_FALSE(bob_keys.contains("master 3")) << to_text(Json(bob_keys));
  const auto dan_keys = wide_keys(dan, team.id);
  EXPECT_TRUE(dan_keys.contains("signer 2") && dan_keys.contains("team 2"))
      << to_text(Json(dan_keys));
  EXPECT_FALSE(dan_keys.contains("signer 3")) << to_text(Json(dan_keys));
  // Her policy is in force nowhere.
  EXPECT_EQ(result_of(bob->call("team.policy")), bob_policy);
  EXPECT_EQ(workspace_state(bob)["isAdmin"], true);
  switch_to(dan, team.id);
  EXPECT_EQ(result_of(dan->call("team.policy")), dan_policy);
  EXPECT_EQ(workspace_state(dan)["isAdmin"], false) << to_text(workspace_state(dan));
  const Json env = tree_env(dan, prod);
  EXPECT_EQ(env["protected"], true) << to_text(env);
  EXPECT_EQ(env["aiPolicy"], "schema") << to_text(env);
}

// The cloud lists her devices while she is still an Admin, vouched for at
// the epoch her removal will bring, in a copy signed with the master key
// every Admin holds. What the computers sealed to them then are keys she
// held anyway; the re-key that removes her reaches neither device: no new
// master key, team key or half, and no connection Dan makes afterwards.
TEST_F(TeamSigner, DevicesVouchedForAheadOfTheRemovalGetNothingOfTheReKey) {
  if (HasFatalFailure()) return;
  Computer& bob = *bob_;
  Computer& dan = *dan_;
  list_her_devices(old_master, [](PolicyDoc&) {});
  if (HasFatalFailure()) return;
  sync_all({&bob, &dan});
  const auto before = grants_to_her();

  switch_to(bob, team.id);
  Json removed = result_of(bob->call("team.remove", Json{{"memberId", ann_id}}));
  EXPECT_TRUE(removed["newRecoveryCode"].is_string()) << to_text(removed);
  sync_all({&bob, &dan});
  (void)dans_connection("after");
  switch_to(bob, team.id);
  result_of(bob->call("sync.now"));

  EXPECT_EQ(grants_to_her(), before);
  EXPECT_TRUE(wide_keys(dan, team.id).contains("signer 2"))
      << to_text(Json(wide_keys(dan, team.id)));
  switch_to(dan, team.id);
  EXPECT_EQ(result_of(dan->call("team.policy"))["state"], "ok");
}

// Bob demotes Ann, which brings no new master key: she keeps the one every
// computer's signer is made from, and the cloud lists a device of hers as
// Bob's, vouched for under it at the team's epoch. Bob then makes Dan an
// Admin, and his computer seals Dan the master key. Dan's computer holds
// none yet: it takes Bob's, not the one of a later epoch that her device
// offers under Bob's name ahead of it, since her device verified there only
// after the demotion closed the record of devices trusted before.
TEST_F(TeamSigner, AnAdminsFirstMasterKeyComesOnlyFromADeviceTrustedBeforeTheDemotion) {
  if (HasFatalFailure()) return;
  Computer& bob = *bob_;
  Computer& dan = *dan_;
  switch_to(bob, team.id);
  result_of(bob->call("team.setRole", Json{{"memberId", ann_id}, {"roleId", developer}}));
  sync_all({&bob, &dan});
  ASSERT_FALSE(wide_keys(dan, team.id).contains("master 1"));
  switch_to(bob, team.id);
  result_of(bob->call("team.setRole", Json{{"memberId", dan_id}, {"roleId", "admin"}}));
  result_of(bob->call("sync.now"));

  const std::string dan_device = only_device(dan_id);
  const std::string dan_key = testing::listed_devices(team.id, dan_id)[dan_device];
  list_her_devices(
      old_master, [](PolicyDoc&) {}, 1);
  if (HasFatalFailure()) return;
  const seal::SecretBytes her_master = seal::SecretBytes::random(32);
  const GrantSender as_bob{under_bob.id, under_bob.keys};
  maker_site_call(
      "/_peer_team/grants",
      Json{{"id", team.id},
           {"grants", Json::array({*seal_key_grant(as_bob, team.id, "", "master", 2, dan_device,
                                                   dan_key, her_master.fixed<32>())})}});
  for (int round = 0; round < 2; ++round) {
    switch_to(dan, team.id);
    result_of(dan->call("sync.now"));
  }
  EXPECT_EQ(workspace_state(dan)["isAdmin"], true) << to_text(workspace_state(dan));
  const auto dan_keys = wide_keys(dan, team.id);
  EXPECT_TRUE(dan_keys.contains("master 1")) << to_text(Json(dan_keys));
  EXPECT_FALSE(dan_keys.contains("master 2")) << to_text(Json(dan_keys));
}

}  // namespace
}  // namespace rz
