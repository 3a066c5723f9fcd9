// Team administration end to end against the cloud peer: an Admin's laptop
// reviews and confirms the role policy, invites Bob, whose own computer
// accepts and shows the code the laptop derives; roles, settings and the
// site-team link change in the cloud and come back through the sync; a
// member leaves; a second computer of the Admin is offered for pairing.
#include <chrono>
#include <thread>

#include "base/lang.h"
#include "core/account/account.h"
#include "core/runtime/dispatcher.h"
#include "core/runtime/kv.h"
#include "core/team/admin.h"
#include "core/team/device.h"
#include "core/team/keys.h"
#include "core/team/policy.h"
#include "core/team/site_teams.h"
#include "core/team/sync.h"
#include "core/team/team.h"
#include "core/tests/team/two_computers.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"

namespace rz {
namespace {

using testing::Computer;
using testing::maker_site_call;
using testing::TwoComputers;

constexpr const char* kWs = "w-admin";

Json peer_json(const std::string& path, const std::optional<Json>& body = std::nullopt) {
  return parse_json(maker_site_call(path, body)).value_or(Json(nullptr));
}

int peer_count(const std::string& path) {
  return peer_json("/_peer/count?path=" + path)["count"].get<int>();
}

class TeamAdmin : public TwoComputers {
 protected:
  void SetUp() override {
    TwoComputers::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    boot(bob, "u-bob");
    store_account_record(*bob.core,
                         AccountRec{"acct-u-bob", "Bob", "bob@example.com", "", "u-bob"});
    maker_site_call("/_peer_team/user", Json{{"sub", "u-ann"}, {"email", "ann@example.com"}});
    maker_site_call("/_peer_team/user", Json{{"sub", "u-bob"}, {"email", "bob@example.com"}});
    ASSERT_TRUE(block(register_device(laptop.core, laptop.cloud)));
    Json model = {
        {"id", kWs},
        {"version", 2},
        {"workspace", {{"name", "Ops"}}},
        {"roles",
         Json::array(
             {{{"id", "admin"}, {"name", "Admin"}, {"builtin", true}},
              {{"id", "dev"}, {"name", "Dev"}, {"access", {{"e1", "read"}}}, {"version", 1}}})},
        {"members",
         Json::array({{{"id", "m-ann"},
                       {"userId", "u-ann"},
                       {"email", "ann@example.com"},
                       {"roleId", "admin"},
                       {"status", "active"},
                       {"devices",
                        Json::array({{{"id", *device_id(*laptop.core)},
                                      {"publicKey", *device_public_key_b64(*laptop.core)}}})}}})},
        {"envs", Json::array({{{"id", "e1"}, {"name", "Prod"}}})},
        {"objects", Json::array()}};
    maker_site_call("/_peer_team/workspace", model);
    ASSERT_TRUE(save_key(*laptop.core, kWs, "", "team", 1, seal::SecretBytes::random(32)));
    ASSERT_TRUE(save_key(*laptop.core, kWs, "", "master", 1, seal::SecretBytes::random(32)));
    ASSERT_TRUE(block(sync_team_with(laptop.core, ctx(), laptop.cloud, true)));
  }
  void TearDown() override {
    bob.core.reset();
    TwoComputers::TearDown();
  }

  static Ctx ctx() { return Ctx{}.in_workspace(kWs); }

  // Reviews and confirms the laptop's policy, as the Admin does once.
  void confirm_policy() {
    auto review = team_policy(laptop.core, ctx());
    ASSERT_TRUE(review);
    if ((*review)["state"] == "ok") return;
    auto confirmed = block(team_policy_confirm(laptop.core, ctx(), (*review)["digest"]));
    ASSERT_TRUE(confirmed) << confirmed.error();
  }

  Json member_of(const Json& list, std::string_view email) {
    for (const auto& m : list)
      if (m["email"] == email) return m;
    return nullptr;
  }

  Computer bob;
};

TEST_F(TeamAdmin, ThePolicyIsReviewedThenConfirmedAndGatesRoleChanges) {
  // Nothing is signed or trusted yet, so the Admin role waits for review:
  // until it is confirmed this computer's member is no Admin here, whatever
  // the cloud's document says, and a role change is refused.
  auto gated = block(team_set_role(laptop.core, ctx(), "m-ann", "dev"));
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().code, "forbidden");
  EXPECT_FALSE(workspace_record_copy(laptop.core->spaces, kWs).me.is_admin);

  auto review = team_policy(laptop.core, ctx());
  ASSERT_TRUE(review);
  ASSERT_EQ((*review)["state"], "review");
  ASSERT_EQ((*review)["changes"].size(), 1u);
  EXPECT_EQ((*review)["changes"][0]["memberId"], "m-ann");
  EXPECT_EQ((*review)["changes"][0]["admin"], true);
  EXPECT_EQ((*review)["changes"][0]["roleNow"], "Admin");
  EXPECT_EQ((*review)["changes"][0]["roleBefore"], nullptr);

  auto stale = block(team_policy_confirm(laptop.core, ctx(), std::string(64, '0')));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "conflict");
  EXPECT_EQ(peer_count(std::string("/v1/workspaces/") + kWs + "/policy"), 0);

  auto confirmed = block(team_policy_confirm(laptop.core, ctx(), (*review)["digest"]));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed,
            (Json{{"state", "ok"}, {"changes", Json::array()}, {"safety", Json::array()}}));
  // Confirmed by the Admin, the policy names the member an Admin here.
  EXPECT_TRUE(workspace_record_copy(laptop.core->spaces, kWs).me.is_admin);
  // Published: the confirmed policy, then with the vouch for this
  // computer's own device in its text.
  const Json held = peer_json(std::string("/_peer_team/workspace?id=") + kWs);
  EXPECT_GE(held["workspace"]["workspace"]["policy"]["epoch"].get<int>(), 1);
  EXPECT_TRUE(load_policy_record(*laptop.core, kWs));

  // A member without the master key always sees nothing to review.
  auto bob_view = team_policy(bob.core, Ctx{});
  ASSERT_TRUE(bob_view);
  EXPECT_EQ((*bob_view)["state"], "ok");
}

TEST_F(TeamAdmin, RoleChangesWriteTheTrustedPolicyAheadAndRestoreItOnARefusal) {
  confirm_policy();
  const auto before = load_policy_record(*laptop.core, kWs);
  ASSERT_TRUE(before);

  // A refused change leaves the trusted policy as it was.
  auto unknown = block(team_set_role(laptop.core, ctx(), "m-nobody", "dev"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "not_found");
  auto after_refusal = load_policy_record(*laptop.core, kWs);
  ASSERT_TRUE(after_refusal);
  EXPECT_EQ(after_refusal->doc, before->doc);

  auto stale_role = block(
      dispatch(laptop.core, ctx(), "team.roles.save",
               Json{{"role", {{"id", "dev"}, {"name", "Dev"}, {"access", {{"e1", "write"}}}}}}));
  ASSERT_TRUE(stale_role) << stale_role.error();
  ASSERT_TRUE(stale_role->is_object());
  EXPECT_EQ((*stale_role)["access"]["e1"], "write");
  auto trusted = load_policy_record(*laptop.core, kWs);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->doc.roles.at("dev").access.at("e1"), Access::write);

  // A new role: trimmed name, a fresh id, access texts other than read and
  // write as none; the built-in role is never changed.
  auto made = block(dispatch(
      laptop.core, ctx(), "team.roles.save",
      Json{{"role",
            {{"name", "  Ops  "}, {"access", {{"e1", "read"}, {"e2", "admin"}, {"e3", 3}}}}}}));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["name"], "Ops");
  EXPECT_EQ((*made)["id"].get<std::string>().size(), 36u);
  const Json log = peer_json("/_peer/log?path=/v1/workspaces/" + std::string(kWs) + "/roles/" +
                             (*made)["id"].get<std::string>());
  EXPECT_EQ(log["log"][0]["json"]["access"],
            (Json{{"e1", "read"}, {"e2", "none"}, {"e3", "none"}}));
  EXPECT_EQ(log["log"][0]["json"]["baseVersion"], 0);

  for (const Json& bad : {Json{{"name", "   "}}, Json{{"id", "admin"}, {"name", "Boss"}}}) {
    auto refused = block(dispatch(laptop.core, ctx(), "team.roles.save", Json{{"role", bad}}));
    ASSERT_FALSE(refused) << bad;
  }

  // The list: built-in first, then by name ignoring case.
  auto roles = team_roles(laptop.core, ctx());
  ASSERT_TRUE(roles);
  std::vector<std::string> names;
  for (const auto& r : *roles) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Admin", "Dev", "Ops"}));
  EXPECT_EQ((*roles)[0]["access"]["e1"], "write");

  auto deleted = block(team_roles_delete(laptop.core, ctx(), (*made)["id"]));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(team_roles(laptop.core, ctx())->size(), 2u);
}

TEST_F(TeamAdmin, ARefusedRoleChangeNeverUndoesOneMadeMeanwhile) {
  confirm_policy();
  // The member change waits a second for its refusal; the role saved in
  // that second must survive the restore of the refused change.
  maker_site_call("/_peer/fail",
                  Json{{"path", std::string("/v1/workspaces/") + kWs + "/members/m-ann"},
                       {"method", "PATCH"},
                       {"status", 409},
                       {"error", "conflict"},
                       {"delay", 1}});
  auto refused = spawn(runtime.executor(), team_set_role(laptop.core, ctx(), "m-ann", "dev"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto saved = spawn(runtime.executor(), dispatch(laptop.core, ctx(), "team.roles.save",
                                                  Json{{"role", {{"id", "qa"}, {"name", "QA"}}}}));
  auto first = block(refused.join());
  auto second = block(saved.join());
  maker_site_call("/_peer/fail", Json{{"status", 0}});
  ASSERT_TRUE(first && !first->has_value());
  ASSERT_TRUE(second && second->has_value()) << second->error();
  auto trusted = load_policy_record(*laptop.core, kWs);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(trusted->doc.roles.contains("qa"));
  EXPECT_EQ(trusted->doc.members.at("m-ann"), "admin");
}

TEST_F(TeamAdmin, SettingsMergeIntoTheCurrentOnesAndAreReadBackStrictly) {
  confirm_policy();
  auto save = [&](Json settings, Ctx in) {
    return block(dispatch(laptop.core, in, "team.settings.save", Json{{"settings", settings}}));
  };
  auto saved = save(Json{{"maxRows", 5}}, ctx());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved,
            (Json{{"audit", false}, {"retentionDays", 90}, {"maxRows", 5}, {"maxExport", 100000}}));
  EXPECT_EQ(load_workspace(*laptop.core, kWs)->settings.max_rows, 5u);
  // The Admin's own change is signed with the roles: in force, published,
  // and nothing to review.
  EXPECT_EQ(workspace_record_copy(laptop.core->spaces, kWs).settings.max_rows, 5u);
  EXPECT_EQ(load_policy_record(*laptop.core, kWs)->doc.settings.max_rows, 5u);
  EXPECT_EQ((*team_policy(laptop.core, ctx()))["state"], "ok");
  const Json held = peer_json(std::string("/_peer_team/workspace?id=") + kWs);
  EXPECT_NE(
      held["workspace"]["workspace"]["policy"]["doc"].get<std::string>().find("\"maxRows\":5"),
      std::string::npos)
      << to_text(held["workspace"]["workspace"]["policy"]);

  // A value of the wrong form is refused naming its member, and nothing
  // is sent: by the declarations, or where they take it (a null, a whole
  // number written as a float) by the settings' own strict reading.
  set_ui_lang(Lang::en);
  const int puts = peer_count(std::string("/v1/workspaces/") + kWs + "/settings");
  struct Bad {
    Json settings;
    const char* message;
  } bad[] = {
      {Json{{"maxRows", -1}},
       "settings.maxRows: expected a whole number from 0 to 9223372036854775807"},
      {Json{{"maxExport", "10"}},
       "settings.maxExport: expected a whole number from 0 to 9223372036854775807"},
      {Json{{"retentionDays", 1.5}}, "settings.retentionDays: expected a whole number"},
      {Json{{"maxRows", 7}, {"audit", "yes"}}, "settings.audit: expected true or false"},
      {Json{{"retentionDays", 30.0}},
       "invalid data: settings.retentionDays must be a whole number"},
      {Json{{"maxExport", 1e3}},
       "invalid data: settings.maxExport must be a whole number of 0 or more"},
      {Json{{"maxRows", 7}, {"audit", nullptr}},
       "invalid data: settings.audit must be true or false"},
  };
  for (const auto& b : bad) {
    auto refused = save(b.settings, ctx());
    ASSERT_FALSE(refused) << to_text(b.settings);
    EXPECT_EQ(refused.error().code, "bad_request");
    EXPECT_EQ(refused.error().message, b.message);
  }
  EXPECT_EQ(peer_count(std::string("/v1/workspaces/") + kWs + "/settings"), puts);
  EXPECT_EQ(load_workspace(*laptop.core, kWs)->settings.max_rows, 5u);

  auto personal = save(Json::object(), Ctx{});
  ASSERT_FALSE(personal);
  EXPECT_EQ(personal.error().code, "bad_request");
}

TEST_F(TeamAdmin, AnInviteIsAcceptedAndBothComputersShowOneCode) {
  confirm_policy();
  auto no_role = block(team_invite(laptop.core, ctx(), "bob@example.com", "ghost"));
  ASSERT_FALSE(no_role);
  EXPECT_EQ(no_role.error().code, "not_found");
  auto no_at = block(team_invite(laptop.core, ctx(), "bob.example.com", "dev"));
  ASSERT_FALSE(no_at);
  EXPECT_EQ(no_at.error().code, "bad_request");
  EXPECT_EQ(peer_count(std::string("/v1/workspaces/") + kWs + "/members"), 0);

  auto invited = block(team_invite(laptop.core, ctx(), "  Bob@Example.COM ", "dev"));
  ASSERT_TRUE(invited) << invited.error();
  EXPECT_EQ((*invited)["email"], "bob@example.com");
  EXPECT_EQ((*invited)["status"], "invited");
  const std::string bob_member = (*invited)["id"];
  // The trusted policy already holds the new member in the invited role.
  EXPECT_EQ(load_policy_record(*laptop.core, kWs)->doc.members.at(bob_member), "dev");

  auto waiting = block(team_invites(bob.core, Ctx{}));
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0]["workspaceName"], "Ops");
  EXPECT_EQ((*waiting)[0]["pairingCode"], nullptr);
  const std::string invite_id = (*waiting)[0]["id"];

  auto gone = block(team_accept_invite(bob.core, Ctx{}, "inv-none"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "not_found");
  auto accepted = block(team_accept_invite(bob.core, Ctx{}, invite_id));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ((*accepted)["status"], "pairing");
  EXPECT_EQ((*accepted)["pairingCode"], nullptr);

  // Listing the members binds Bob's device and reveals the laptop's nonce.
  auto members = block(team_members(laptop.core, ctx()));
  ASSERT_TRUE(members) << members.error();
  const Json bob_view = member_of(*members, "bob@example.com");
  ASSERT_TRUE(bob_view["pairingCode"].is_string()) << *members;
  const std::string code = bob_view["pairingCode"];
  EXPECT_EQ(member_of(*members, "ann@example.com")["isMe"], true);
  EXPECT_EQ(bob_view["isMe"], false);

  auto shown = block(team_invites(bob.core, Ctx{}));
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0]["pairingCode"], code);

  // A wrong code is told to the cloud and changes nothing here.
  const std::string wrong = code == "1111" ? "2222" : "1111";
  auto mismatch = block(team_confirm_pairing(laptop.core, ctx(), bob_member, wrong));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "pairing_mismatch");

  // The right code, typed with a dash, seals the team key to Bob's device.
  auto confirmed = block(team_confirm_pairing(laptop.core, ctx(), bob_member,
                                              code.substr(0, 2) + "-" + code.substr(2)));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ((*confirmed)["status"], "active");
  EXPECT_EQ((*confirmed)["devices"], 1);
  EXPECT_EQ((*confirmed)["pairingCode"], nullptr);

  // Bob's computer now lists the workspace and its sync takes the key.
  auto listed = block(ws_list(bob.core, Ctx{}));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(block(sync_team_with(bob.core, ctx(), bob.cloud, true)));
  EXPECT_TRUE(latest_key_epoch(*bob.core, kWs, "", kSlotTeam));
  EXPECT_FALSE(latest_key_epoch(*bob.core, kWs, "", kSlotMaster));
  auto bob_ws = load_workspace(*bob.core, kWs);
  ASSERT_TRUE(bob_ws);
  EXPECT_EQ(bob_ws->me.member_id, bob_member);

  // A role change goes to the cloud and into the laptop's trusted policy.
  auto promoted = block(team_set_role(laptop.core, ctx(), bob_member, "admin"));
  ASSERT_TRUE(promoted) << promoted.error();
  EXPECT_EQ(load_policy_record(*laptop.core, kWs)->doc.members.at(bob_member), "admin");
  ASSERT_TRUE(block(sync_team_with(bob.core, ctx(), bob.cloud, true)));
  EXPECT_TRUE(load_workspace(*bob.core, kWs)->me.is_admin);
}

TEST_F(TeamAdmin, AnInviteWhoseNonceCannotBeKeptIsWithdrawn) {
  confirm_policy();
  ASSERT_TRUE(laptop.core->store->exec("DROP TABLE pairing_nonces"));
  auto invited = block(team_invite(laptop.core, ctx(), "bob@example.com", "dev"));
  ASSERT_FALSE(invited);
  EXPECT_EQ(invited.error().code, "internal");
  EXPECT_TRUE(invited.error().message.starts_with("local store: ")) << invited.error();
  const Json held = peer_json(std::string("/_peer_team/workspace?id=") + kWs);
  for (const auto& m : held["workspace"]["members"]) EXPECT_NE(m["email"], "bob@example.com");
  const auto trusted = load_policy_record(*laptop.core, kWs);
  ASSERT_TRUE(trusted);
  for (const auto& [member, role] : trusted->doc.members) EXPECT_EQ(member, "m-ann");
}

TEST_F(TeamAdmin, WrongCodesVoidAnInviteAtTheCloudsWord) {
  confirm_policy();
  auto invited = block(team_invite(laptop.core, ctx(), "bob@example.com", "dev"));
  ASSERT_TRUE(invited) << invited.error();
  auto waiting = block(team_invites(bob.core, Ctx{}));
  ASSERT_TRUE(waiting && waiting->size() == 1u);
  ASSERT_TRUE(block(team_accept_invite(bob.core, Ctx{}, (*waiting)[0]["id"])));
  auto members = block(team_members(laptop.core, ctx()));
  ASSERT_TRUE(members);
  const Json code = member_of(*members, "bob@example.com")["pairingCode"];
  ASSERT_TRUE(code.is_string());
  const std::string wrong = code == "1111" ? "2222" : "1111";
  for (const char* expected : {"pairing_mismatch", "pairing_mismatch", "pairing_void"}) {
    auto refused = block(team_confirm_pairing(laptop.core, ctx(), (*invited)["id"], wrong));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, expected);
  }
  // No grant reached the cloud for Bob's device.
  const Json held = peer_json(std::string("/_peer_team/workspace?id=") + kWs);
  for (const auto& g : held["grants"]) EXPECT_NE(g["deviceId"], *device_id(*bob.core));
}

TEST_F(TeamAdmin, ANewTeamIsCreatedReviewedAndShared) {
  auto blank = block(ws_create_team(laptop.core, Ctx{}, "   ", false, std::nullopt, false));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, "bad_request");

  auto created = block(ws_create_team(laptop.core, Ctx{}, " Crew ", false, std::nullopt, true));
  ASSERT_TRUE(created) << created.error();
  const std::string code = (*created)["recoveryCode"];
  EXPECT_EQ(code.size(), 32u);
  const Json view = (*created)["workspace"];
  const std::string ws_id = view["id"];
  EXPECT_EQ(view["name"], "Crew");
  const Ctx in_new = Ctx{}.in_workspace(ws_id);
  EXPECT_TRUE(load_master_key(*laptop.core, ws_id));
  auto stored = load_workspace(*laptop.core, ws_id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->team_id);
  EXPECT_EQ(stored->team_name, "Crew");

  // The cloud got the team and master key grants for this device only,
  // and never the recovery code itself.
  const Json held = peer_json("/_peer_team/workspace?id=" + ws_id);
  ASSERT_EQ(held["grants"].size(), 2u);
  EXPECT_EQ(peer_json("/_peer/log?path=/v1/workspaces").dump().find(code), std::string::npos);

  // The Admin confirms the first policy, then invites Bob as an Admin.
  auto review = team_policy(laptop.core, in_new);
  ASSERT_TRUE(review);
  if ((*review)["state"] == "review") {
    ASSERT_TRUE(block(team_policy_confirm(laptop.core, in_new, (*review)["digest"])));
  }
  EXPECT_EQ((*team_policy(laptop.core, in_new))["state"], "ok");
  auto invited = block(team_invite(laptop.core, in_new, "bob@example.com", "admin"));
  ASSERT_TRUE(invited) << invited.error();
  auto waiting = block(team_invites(bob.core, Ctx{}));
  ASSERT_TRUE(waiting && waiting->size() == 1u);
  EXPECT_EQ((*waiting)[0]["workspaceName"], "Crew");
  ASSERT_TRUE(block(team_accept_invite(bob.core, Ctx{}, (*waiting)[0]["id"])));
  auto members = block(team_members(laptop.core, in_new));
  ASSERT_TRUE(members);
  const Json bob_code = member_of(*members, "bob@example.com")["pairingCode"];
  ASSERT_TRUE(bob_code.is_string());
  // The person types the code Bob's computer shows.
  auto shown = block(team_invites(bob.core, Ctx{}));
  ASSERT_TRUE(shown && shown->size() == 1u);
  EXPECT_EQ((*shown)[0]["pairingCode"], bob_code);
  ASSERT_TRUE(block(team_confirm_pairing(laptop.core, in_new, (*invited)["id"], bob_code)));
  ASSERT_TRUE(block(ws_list(bob.core, Ctx{})));
  ASSERT_TRUE(block(sync_team_with(bob.core, in_new, bob.cloud, true)));
  // An Admin's device gets the master key as well.
  EXPECT_TRUE(load_master_key(*bob.core, ws_id));

  // Bob leaves again; his computer forgets the workspace.
  ASSERT_TRUE(block(team_leave(bob.core, Ctx{}, ws_id)));
  EXPECT_FALSE(load_workspace(*bob.core, ws_id));
}

TEST_F(TeamAdmin, LeavingRemovesTheWorkspaceHereAndTellsEveryScreen) {
  auto personal = block(team_leave(laptop.core, ctx(), std::string("personal:u-ann")));
  ASSERT_FALSE(personal);
  EXPECT_EQ(personal.error().code, "bad_request");

  laptop.host->take_events();
  auto left = block(team_leave(laptop.core, ctx(), std::nullopt));
  ASSERT_TRUE(left) << left.error();
  EXPECT_FALSE(load_workspace(*laptop.core, kWs));
  bool told = false;
  for (const auto& e : laptop.host->take_events())
    told = told || e.dump().find("\"left\":\"w-admin\"") != std::string::npos;
  EXPECT_TRUE(told);
  // The cloud no longer lists Ann in it.
  auto again = block(team_leave(laptop.core, ctx(), std::string(kWs)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "forbidden");
}

TEST_F(TeamAdmin, ASiteTeamIsMadeAndLinkedOnce) {
  confirm_policy();
  maker_site_call("/_peer_team/user", Json{{"sub", "u-ann"}, {"slugTaken", 2}});
  auto linked = block(team_link(laptop.core, ctx(), std::nullopt, std::string("Ops Crew!")));
  ASSERT_TRUE(linked) << linked.error();
  const std::string team_id = (*linked)["teamId"];
  EXPECT_EQ((*linked)["teamName"], "Ops Crew!");
  EXPECT_TRUE(
      (*linked)["manageUrl"].get<std::string>().ends_with("/account/teams?team=" + team_id));
  const Json posts = peer_json("/_peer/log?path=/api/teams");
  ASSERT_EQ(posts["log"].size(), 3u);
  EXPECT_FALSE(posts["log"][0]["json"].contains("slug"));
  EXPECT_TRUE(posts["log"][2]["json"]["slug"].get<std::string>().starts_with("ops-crew-"));
  EXPECT_EQ(load_workspace(*laptop.core, kWs)->team_id, team_id);

  auto twice = block(team_link(laptop.core, ctx(), team_id, std::nullopt));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "already_linked");

  // The personal workspace has no team to link, whoever asks.
  auto personal = block(team_link(laptop.core, Ctx{}, team_id, std::nullopt));
  ASSERT_FALSE(personal);
  EXPECT_EQ(personal.error().code, "bad_request");
}

TEST_F(TeamAdmin, AnotherComputerOfTheAdminIsCommittedToAndShowsTheCode) {
  confirm_policy();
  // The desktop is Ann's second computer: its sync asks to be paired.
  ASSERT_TRUE(block(register_device(desktop.core, desktop.cloud)));
  (void)block(sync_team_with(desktop.core, ctx(), desktop.cloud, true));
  auto first = block(team_device_pairings(laptop.core, ctx()));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());  // committed, but the desktop sent no nonce yet

  auto offered = block(team_invites(desktop.core, Ctx{}));
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_EQ(offered->size(), 1u);
  EXPECT_EQ((*offered)[0]["kind"], "device");
  EXPECT_EQ((*offered)[0]["pairingCode"], nullptr);

  auto ready = block(team_device_pairings(laptop.core, ctx()));
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_EQ(ready->size(), 1u);
  EXPECT_EQ((*ready)[0]["codeReady"], true);
  const std::string pairing_id = (*ready)[0]["id"];

  auto shown = block(team_invites(desktop.core, Ctx{}));
  ASSERT_TRUE(shown);
  const Json code = (*shown)[0]["pairingCode"];
  ASSERT_TRUE(code.is_string());

  auto wrong =
      block(team_confirm_device(laptop.core, ctx(), pairing_id, code == "1111" ? "2222" : "1111"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "pairing_mismatch");
  auto ended = block(team_confirm_device(laptop.core, ctx(), "pair-none", "1234"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "not_found");

  // The cloud cannot move the pairing to another member after the commit.
  const std::string confirm_path =
      std::string("/v1/workspaces/") + kWs + "/pairings/" + pairing_id + "/confirm";
  maker_site_call("/_peer_team/pairing",
                  Json{{"ws", kWs}, {"id", pairing_id}, {"set", {{"memberId", "m-mallory"}}}});
  const int confirms = peer_count(confirm_path);
  auto moved = block(team_confirm_device(laptop.core, ctx(), pairing_id, code));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "bad_request");
  EXPECT_EQ(peer_count(confirm_path), confirms);
  maker_site_call("/_peer_team/pairing",
                  Json{{"ws", kWs}, {"id", pairing_id}, {"set", {{"memberId", "m-ann"}}}});

  auto confirmed = block(team_confirm_device(laptop.core, ctx(), pairing_id, code));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ((*confirmed)["status"], "confirmed");
  ASSERT_TRUE(block(sync_team_with(desktop.core, ctx(), desktop.cloud, false)));
  EXPECT_TRUE(latest_key_epoch(*desktop.core, kWs, "", kSlotTeam));
  EXPECT_TRUE(load_master_key(*desktop.core, kWs));
}

}  // namespace
}  // namespace rz
