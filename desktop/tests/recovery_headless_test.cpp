// The team's recovery document against a member who writes it with her own
// session, on computers that start from empty data folders against the
// maker-site peer: the cloud refuses her write; with that check off, the
// Admin's computer puts its own wrapping back at its next sync and tells
// the Admin, so the code the team's creation answered still restores the
// workspace on a fresh computer; another Admin computer's newer code is
// taken rather than undone, and an older document played back goes the
// same way as an emptied one. A restore while the cloud answers the sync
// with another workspace's document makes no grant of any connection, and
// the restored computer takes no such document for the workspace.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "desktop/tests/fresh_hosts.h"
#include "desktop/tests/member_session.h"

namespace rz {
namespace {

using testing::cloud_request;
using testing::Computer;
using testing::maker_site_call;
using testing::Person;
using testing::result_of;
using testing::session_of;
using testing::stored_grants;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kMal{"u-mal", "Mal", "mal@example.com"};

class RecoveryDocument : public testing::FreshHosts {
 protected:
  // The document as a member's session reads it.
  static Json document(const std::string& ws, const std::string& jwt) {
    return cloud_request("GET", "/v1/workspaces/" + ws + "/recovery", jwt).body;
  }
  static long write_document(const std::string& ws, const std::string& jwt, const Json& answer) {
    return cloud_request("PUT", "/v1/workspaces/" + ws + "/recovery", jwt,
                         Json{{"blob", answer.value("blob", "{}")}})
        .status;
  }

  // Whether the computer showed the Admin that it put the document back:
  // its warning, then the note team.recovery.pending keeps until seen.
  static bool told(Computer& c, const std::string& ws) {
    bool warned = false;
    for (int round = 0; round < 20 && !warned; ++round) {
      for (const auto& e : std::exchange(c->events, {}))
        if (e["event"] == "toast" && e["payload"].value("workspaceId", "") == ws) warned = true;
      if (!warned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        result_of(c->call("app.state"));
      }
    }
    const Json pending = result_of(c->call("team.recovery.pending"));
    EXPECT_EQ(warned, pending["restoredAt"].is_string()) << to_text(pending);
    return warned && pending["restoredAt"].is_string();
  }

  // A fresh computer of Ann's types the code; the answer of
  // team.recovery.use.
  Json use_code(const std::string& ws, const std::string& code) {
    Computer& fresh = computer(kAnn);
    sign_in(fresh);
    result_of(fresh->call("ws.list"));
    return fresh->call("team.recovery.use", Json{{"workspaceId", ws}, {"code", code}});
  }
};

TEST_F(RecoveryDocument, AMembersWriteIsRefusedOrPutBackAndTheAdminsCodeKeepsWorking) {
  Computer& laptop = computer(kAnn);
  Computer& mal = computer(kMal);
  sign_in(laptop);
  sign_in(mal);
  const Team team = create_team(laptop, "Ops");
  const std::string role = make_role(laptop, "Developer");
  confirm_policy(laptop);
  invite(laptop, mal, team.id, role);
  if (HasFatalFailure()) return;
  const std::string jwt = session_of(kMal.sub);
  const Json created = document(team.id, jwt);
  ASSERT_TRUE(created["blob"].is_string()) << to_text(created);

  // The cloud takes the document from Admins only.
  EXPECT_EQ(write_document(team.id, jwt, Json{{"blob", "{}"}}), 403);
  EXPECT_EQ(document(team.id, jwt), created);

  // With that check off, Mal empties it; the Admin's computer puts its own
  // wrapping back at its next sync and says so.
  maker_site_call("/_peer_team/keys", Json{{"permissive", true}});
  ASSERT_EQ(write_document(team.id, jwt, Json{{"blob", "{}"}}), 200);
  switch_to(laptop, team.id);
  result_of(laptop->call("sync.now"));
  EXPECT_TRUE(told(laptop, team.id));
  result_of(laptop->call("team.recovery.seen"));
  EXPECT_EQ(result_of(laptop->call("team.recovery.pending"))["restoredAt"], nullptr);

  // The creation's code restores the workspace on a fresh computer, which
  // issues the next code.
  Json restored = result_of(use_code(team.id, team.recovery_code));
  EXPECT_EQ(restored["id"], team.id) << to_text(restored);
  ASSERT_TRUE(restored["newRecoveryCode"].is_string()) << to_text(restored);
  const std::string next_code = restored["newRecoveryCode"];

  // The laptop takes that newer code at its sync instead of undoing it;
  // then Mal plays the creation's document back, and the laptop puts the
  // newer code's wrapping back.
  result_of(laptop->call("sync.now"));
  EXPECT_EQ(result_of(laptop->call("team.recovery.pending"))["restoredAt"], nullptr);
  ASSERT_EQ(write_document(team.id, jwt, created), 200);
  result_of(laptop->call("sync.now"));
  EXPECT_TRUE(told(laptop, team.id));

  Json old_code = use_code(team.id, team.recovery_code);
  EXPECT_EQ(old_code["error"]["code"], "bad_request") << to_text(old_code);
  Json again = result_of(use_code(team.id, next_code));
  EXPECT_EQ(again["id"], team.id) << to_text(again);
}

// Ann keeps two teams. The cloud answers Ops's sync with the document of
// Lab, whose connection it lists under the id of Ops's connection, shared
// with her for writing. A restore of Ops on a fresh computer of hers then
// answers as a restore does, but grants itself the keys of no connection:
// the document counts as a fetch that failed. Once the cloud answers Ops's
// own document again, the next restore grants them.
TEST_F(RecoveryDocument, AnotherWorkspacesDocumentGrantsNoConnectionKeys) {
  Computer& laptop = computer(kAnn);
  sign_in(laptop);
  const Team ops = create_team(laptop, "Ops");
  const auto save_conn = [&](const std::string& ws) {
    switch_to(laptop, ws);
    const std::string env =
        result_of(laptop->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
    Json saved = result_of(laptop->call(
        "conn.save", Json{{"conn",
                           {{"envId", env},
                            {"name", "orders"},
                            {"kind", "postgres"},
                            {"host", "db.internal"},
                            {"port", 5432},
                            {"database", "orders"},
                            {"readUser", "app"},
                            {"writeUser", "admin"}}},
                          {"secrets", {{"readPassword", "r"}, {"writePassword", "w"}}}}));
    const std::string id = saved.value("id", "");
    EXPECT_FALSE(id.empty()) << to_text(saved);
    result_of(laptop->call("sync.now"));
    return id;
  };
  const std::string conn = save_conn(ops.id);
  const Team lab = create_team(laptop, "Lab");
  const std::string lab_conn = save_conn(lab.id);
  if (HasFatalFailure()) return;

  // What the cloud holds of Lab, its connection under Ops's connection's id.
  Json model = testing::team_peer_model(lab.id)["workspace"];
  ASSERT_TRUE(model["objects"].is_array()) << to_text(model);
  for (auto& o : model["objects"])
    if (o.value("id", "") == lab_conn) {
      o["id"] = conn;
      o["share"] = "write";
    }
  model["id"] = lab.id;
  maker_site_call("/_peer_team/workspace", model);
  maker_site_call("/_peer_team/serve", Json{{"id", ops.id}, {"from", lab.id}});
  const std::set<std::string> before = stored_grants(ops.id, conn);

  // The answer a restore gives: the workspace's view, with a new code when
  // the rotation after it succeeded.
  const Json restored = result_of(use_code(ops.id, ops.recovery_code));
  EXPECT_EQ(restored.value("id", ""), ops.id) << to_text(restored);
  EXPECT_EQ(restored.value("kind", ""), "team") << to_text(restored);
  EXPECT_EQ(stored_grants(ops.id, conn), before)
      << "the restore granted itself keys of the connection";

  maker_site_call("/_peer_team/serve", Json{{"id", ops.id}});
  const auto next = restored.find("newRecoveryCode");
  Json again = result_of(use_code(ops.id, next != restored.end() && next->is_string()
                                              ? next->get<std::string>()
                                              : ops.recovery_code));
  EXPECT_EQ(again["id"], ops.id) << to_text(again);
  EXPECT_EQ(stored_grants(ops.id, conn).size(), before.size() + 2);  // its read and write keys
}

// A fresh computer restored by the code knows Ops only by its master key.
// The cloud mixes Ann's two teams up, in its workspace list and in Ops's
// sync answers, from before the restore or from just after it: neither
// the restore's own sync nor the first one after it takes Lab's document
// for Ops. Once the cloud answers rightly, Ops's own document is taken,
// and a later mix-up is refused as on a computer that was paired.
TEST_F(RecoveryDocument, ARestoredComputerTakesNoOtherWorkspacesDocument) {
  Computer& laptop = computer(kAnn);
  sign_in(laptop);
  Team ops = create_team(laptop, "Ops");
  const Team lab = create_team(laptop, "Lab");
  switch_to(laptop, lab.id);
  const std::string env =
      result_of(laptop->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
  ASSERT_FALSE(result_of(laptop->call("conn.save", connection_form(env, "orders", "s3cret")))
                   .value("id", "")
                   .empty());
  result_of(laptop->call("sync.now"));
  if (HasFatalFailure()) return;
  const Json mixed{{"id", ops.id}, {"from", lab.id}, {"listed", true}};
  const auto shown_name = [](Computer& c) {
    return result_of(c->call("app.state")).value("workspace", Json::object()).value("name", "");
  };
  const Json ended{{"id", ops.id}};

  for (const bool before_restore : {true, false}) {
    SCOPED_TRACE(before_restore ? "mixed up before the restore" : "mixed up after it");
    if (before_restore) maker_site_call("/_peer_team/serve", mixed);
    Computer& fresh = computer(kAnn);
    sign_in(fresh);
    result_of(fresh->call("ws.list"));
    const Json restored = result_of(fresh->call(
        "team.recovery.use", Json{{"workspaceId", ops.id}, {"code", ops.recovery_code}}));
    ASSERT_EQ(restored.value("id", ""), ops.id) << to_text(restored);
    if (restored.contains("newRecoveryCode") && restored["newRecoveryCode"].is_string())
      ops.recovery_code = restored["newRecoveryCode"];
    if (!before_restore) maker_site_call("/_peer_team/serve", mixed);

    const Json synced = fresh->call("sync.now");
    ASSERT_TRUE(synced.contains("error")) << to_text(synced);
    EXPECT_EQ(synced["error"]["code"], "network");
    switch_to(fresh, ops.id);
    EXPECT_EQ(shown_name(fresh), "Ops");
    EXPECT_TRUE(connections(fresh).empty());

    // Rightly answered, the computer takes Ops's document without a new
    // workspace list, and holds to its member from then on.
    maker_site_call("/_peer_team/serve", ended);
    result_of(fresh->call("sync.now"));
    EXPECT_EQ(shown_name(fresh), "Ops");
    maker_site_call("/_peer_team/serve", mixed);
    EXPECT_TRUE(fresh->call("sync.now").contains("error"));
    EXPECT_TRUE(connections(fresh).empty());
    maker_site_call("/_peer_team/serve", ended);
  }
}

}  // namespace
}  // namespace rz
