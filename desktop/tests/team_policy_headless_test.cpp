// The team's roles and safety settings under the Admin signature, through
// windowless hosts that start from empty folders, while the cloud rewrites
// the team document on its own (the peer's edit hook plays the cloud): it
// switches an Admin's protections, agent policy, TLS requirement and audit
// trail off under a higher version, and it raises a member to Admin. The
// computers keep what the signed policy says and show the difference for
// review; only the Admin's own confirmation puts the cloud's values in
// force.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "desktop/tests/fresh_hosts.h"
#include "tests/support/maker_site.h"

namespace rz {
namespace {

using testing::Computer;
using testing::maker_site_call;
using testing::Person;
using testing::result_of;
using testing::team_peer_model;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kBob{"u-bob", "Bob", "bob@example.com"};

class TeamPolicyHeadless : public testing::FreshHosts {
 protected:
  // The environment of the host's tree with that id, as the tree shows it.
  static Json tree_env(Computer& c, const std::string& id) {
    for (const auto& env : result_of(c->call("tree.get")).value("envs", Json::array()))
      if (env.value("id", "") == id) return env;
    return nullptr;
  }

  static Json workspace_state(Computer& c) {
    return result_of(c->call("app.state")).value("workspace", Json::object());
  }

  // The settings each safety change of the review names, in order.
  static Json reviewed_settings(const Json& review) {
    Json out = Json::array();
    for (const auto& c : review.value("safety", Json::array()))
      out.push_back(c.value("envId", Json(nullptr)).is_null()
                        ? c.value("setting", "")
                        : c.value("envName", "") + "." + c.value("setting", ""));
    return out;
  }

  // What the cloud's model of the team holds now.
  static Json model(const std::string& ws) { return team_peer_model(ws)["workspace"]; }

  // The cloud, on its own, replaces parts of the team document and raises
  // its version.
  static void cloud_sets(const std::string& ws, Json set) {
    maker_site_call("/_peer_team/edit", Json{{"id", ws}, {"set", std::move(set)}});
  }

  // An export of anything: refused before any connection is looked at when
  // the role may not export.
  static Json try_export(Computer& c) {
    return c->call("export", Json{{"connId", "none"},
                                  {"stmt", "select 1"},
                                  {"format", "csv"},
                                  {"path", (c.dir.path() / "out.csv").string()}});
  }
};

TEST_F(TeamPolicyHeadless, TheCloudCannotSwitchOffTheAdminsProtections) {
  Computer& ann = computer(kAnn);
  sign_in(ann);
  const Team team = create_team(ann, "Ops");
  const std::string prod =
      result_of(ann->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
  ASSERT_FALSE(prod.empty());
  // The Admin protects it: signed as it is made, before any sync.
  result_of(ann->call("env.save", Json{{"env",
                                        {{"id", prod},
                                         {"name", "Prod"},
                                         {"protected", true},
                                         {"requireTls", true},
                                         {"aiPolicy", "schema"}}}}));
  const std::string protected_text =
      "\"" + prod + "\":{\"protected\":true,\"requireTls\":true,\"aiPolicy\":\"schema\"}";
  EXPECT_NE(model(team.id)["workspace"]["policy"].value("doc", "").find(protected_text),
            std::string::npos)
      << to_text(model(team.id)["workspace"]["policy"]);
  result_of(ann->call("team.settings.save", Json{{"settings", {{"audit", true}}}}));
  result_of(ann->call("sync.now"));

  // The Admin's own changes raise nothing to review, and the cloud holds a
  // policy the Admin signed over them.
  Json review = result_of(ann->call("team.policy"));
  EXPECT_EQ(review["state"], "ok") << to_text(review);
  const Json before = model(team.id);
  const Json signed_policy = before["workspace"]["policy"];
  ASSERT_TRUE(signed_policy.is_object()) << to_text(before);
  EXPECT_NE(signed_policy.value("doc", "").find("\"audit\":true"), std::string::npos)
      << to_text(signed_policy);
  EXPECT_NE(signed_policy.value("doc", "").find(protected_text), std::string::npos);

  // The cloud turns it all off under a higher version, its signed policy
  // left as it was.
  Json w = before["workspace"];
  w["settings"] = {
      {"audit", false}, {"retentionDays", 90}, {"maxRows", 10000}, {"maxExport", 100000}};
  Json envs = before["envs"];
  for (auto& e : envs)
    if (e.value("id", "") == prod) {
      e["protected"] = false;
      e["requireTls"] = false;
      e["aiPolicy"] = "full";
    }
  cloud_sets(team.id, {{"workspace", w}, {"envs", envs}});
  result_of(ann->call("sync.now"));

  const Json held = tree_env(ann, prod);
  ASSERT_TRUE(held.is_object());
  EXPECT_EQ(held["protected"], true) << to_text(held);
  EXPECT_EQ(held["requireTls"], true) << to_text(held);
  EXPECT_EQ(held["aiPolicy"], "schema") << to_text(held);
  EXPECT_EQ(workspace_state(ann)["auditOn"], true);
  EXPECT_EQ(workspace_state(ann)["isAdmin"], true);

  review = result_of(ann->call("team.policy"));
  ASSERT_EQ(review["state"], "review") << to_text(review);
  EXPECT_EQ(review["changes"], Json::array()) << "no member's rights grew";
  EXPECT_EQ(reviewed_settings(review),
            (Json{"audit", "Prod.protected", "Prod.requireTls", "Prod.aiPolicy"}))
      << to_text(review);
  // Nothing the Admin did not confirm was signed on the cloud's behalf.
  EXPECT_EQ(model(team.id)["workspace"]["policy"], signed_policy);

  // Confirmed by the Admin, the document is what the Admin signs, and its
  // values are in force from then on.
  Json confirmed = result_of(ann->call("team.policyConfirm", Json{{"digest", review["digest"]}}));
  EXPECT_EQ(confirmed["state"], "ok") << to_text(confirmed);
  EXPECT_EQ(tree_env(ann, prod)["protected"], false);
  EXPECT_EQ(workspace_state(ann)["auditOn"], false);
}

TEST_F(TeamPolicyHeadless, TheCloudCannotRaiseAMemberOnTheirOwnComputer) {
  Computer& ann = computer(kAnn);
  Computer& bob = computer(kBob);
  sign_in(ann);
  sign_in(bob);
  const Team team = create_team(ann, "Ops");
  const std::string prod =
      result_of(ann->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
  const std::string viewer = make_role(ann, "Viewer", Json{{prod, "read"}});
  const std::string bob_id = invite(ann, bob, team.id, viewer);
  ASSERT_FALSE(bob_id.empty());

  switch_to(bob, team.id);
  EXPECT_EQ(workspace_state(bob)["isAdmin"], false);
  EXPECT_EQ(workspace_state(bob)["canExport"], false);
  const Json policy_before = result_of(bob->call("team.policy"));

  // The cloud, on its own, makes Bob an Admin and lets his role export.
  const Json before = model(team.id);
  Json members = before["members"];
  for (auto& m : members)
    if (m.value("id", "") == bob_id) m["roleId"] = "admin";
  Json roles = before["roles"];
  for (auto& r : roles)
    if (r.value("id", "") == viewer) r["export"] = true;
  cloud_sets(team.id, {{"members", members}, {"roles", roles}});
  result_of(bob->call("sync.now"));

  // On Bob's computer nothing changed: no Admin, no export, no team edits,
  // and the policy is not "ok".
  const Json state = workspace_state(bob);
  EXPECT_EQ(state["isAdmin"], false) << to_text(state);
  EXPECT_EQ(state["canExport"], false) << to_text(state);
  const Json exported = try_export(bob);
  EXPECT_EQ(exported["error"]["code"], "forbidden") << to_text(exported);
  const Json edit = bob->call("env.save", Json{{"env", {{"name", "Mine"}}}});
  EXPECT_EQ(edit["error"]["code"], "forbidden") << to_text(edit);
  const Json settings = bob->call("team.settings.save", Json{{"settings", {{"audit", false}}}});
  EXPECT_EQ(settings["error"]["code"], "forbidden") << to_text(settings);
  const Json review = result_of(bob->call("team.policy"));
  EXPECT_NE(review["state"], "ok") << to_text(review);
  // Bob's computer verifies the policy once it holds the Admin's public
  // half, which its approver hands it: then the raise is shown for review;
  // before that nothing is verified there at all.
  if (policy_before["state"] == "unverified") {
    EXPECT_EQ(review["state"], "unverified") << to_text(review);
  } else {
    EXPECT_EQ(review["state"], "review") << to_text(review);
  }

  // The Admin's computer holds the raise for review as well, and its own
  // standing is unchanged.
  switch_to(ann, team.id);
  result_of(ann->call("sync.now"));
  const Json admin_review = result_of(ann->call("team.policy"));
  ASSERT_EQ(admin_review["state"], "review") << to_text(admin_review);
  bool raised = false;
  for (const auto& c : admin_review["changes"])
    raised = raised || (c.value("memberId", "") == bob_id && c.value("admin", false));
  EXPECT_TRUE(raised) << to_text(admin_review);
  EXPECT_EQ(workspace_state(ann)["isAdmin"], true);
}

}  // namespace
}  // namespace rz
