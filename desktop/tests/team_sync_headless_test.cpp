// A team workspace's sync through the windowless host against the
// maker-site peer, from fresh data folders: a refusal the cloud gives once,
// or gives while it still lists the workspace, and an answer that is no team
// document leave everything this computer holds as it was; a workspace the
// cloud has really taken away leaves this computer; another workspace's
// document served for this one is refused and keeps nothing out. And the
// team methods a person may try in a personal workspace say that it has no
// team.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/entry/boot.h"
#include "desktop/tests/fresh_hosts.h"
#include "tests/support/doubles.h"
#include "tests/support/eventually.h"

namespace rz {
namespace {

using testing::Computer;
using testing::file_vault_boot;
using testing::FreshHosts;
using testing::maker_site_call;
using testing::NullHost;
using testing::Person;
using testing::result_of;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kBob{"u-bob", "Bob", "bob@example.com"};

// What a computer's store holds of one workspace.
struct Held {
  std::int64_t workspaces = 0, version = 0, envs = 0, objects = 0, keys = 0, tabs = 0, history = 0,
               audit = 0;
  bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Held& h) {
  return os << "{workspaces " << h.workspaces << ", version " << h.version << ", envs " << h.envs
            << ", objects " << h.objects << ", keys " << h.keys << ", tabs " << h.tabs
            << ", history " << h.history << ", audit " << h.audit << "}";
}

class TeamSyncHeadless : public FreshHosts {
 protected:
  void SetUp() override {
    FreshHosts::SetUp();
    ann = &computer(kAnn);
    result_of((*ann)->call("app.locale", Json{{"lang", "en"}}));
    sign_in(*ann);
    ws = create_team(*ann, "Ops").id;
    switch_to(*ann, ws);
    env_id = result_of((*ann)->call("env.save", Json{{"env", {{"name", "Dev"}}}})).value("id", "");
    // A database that refuses at once, so that runs fail quickly.
    Json form = connection_form(env_id, "orders", "s3cret");
    form["conn"]["host"] = "127.0.0.1";
    form["conn"]["port"] = 1;
    conn_id = result_of((*ann)->call("conn.save", form)).value("id", "");
    ASSERT_FALSE(conn_id.empty());
  }
  void TearDown() override {
    FreshHosts::TearDown();
    runtime.shutdown();
  }

  // How the cloud answers the workspace's sync from now on; null: as it
  // should.
  void fail_sync(const Json& failure = Json()) {
    maker_site_call("/_peer/fail", Json{{"status", 0}});
    if (failure.is_null()) return;
    Json f = failure;
    f["path"] = "/v1/workspaces/" + ws + "/sync";
    maker_site_call("/_peer/fail", f);
  }

  // A run on the connection and an unsaved tab: local-only data.
  void use(Computer& c) {
    Json ran = c->call("run", Json{{"connId", conn_id}, {"stmt", "SELECT 1"}});
    EXPECT_TRUE(ran.contains("error")) << to_text(ran);
    result_of(c->call(
        "tabs.save",
        Json::parse(R"({"tabs":[{"id":"t1","title":"draft","sql":"select 2"}],"activeId":"t1"})")));
  }

  // The store's rows of the workspace, read with the host stopped.
  Held held(Computer& c) {
    stop(c);
    Held h;
    {
      auto opened = open_core(c.data(), file_vault_boot(runtime, std::make_shared<NullHost>()));
      EXPECT_TRUE(opened.has_value()) << opened.error();
      if (!opened) return h;
      const CorePtr& core = *opened;
      auto count = [&](const char* sql) {
        std::int64_t n = -1;
        (void)core->store->exec(sql, {std::string_view(ws)}, [&n](const SqlRow& row) {
          n = row.integer(0).value_or(-1);
          return Result<void>{};
        });
        return n;
      };
      h.workspaces = count("SELECT COUNT(*) FROM workspaces WHERE id = ?");
      h.version = count("SELECT COALESCE(MAX(version), -1) FROM workspaces WHERE id = ?");
      h.envs = count("SELECT COUNT(*) FROM envs WHERE ws = ?");
      h.objects = count("SELECT COUNT(*) FROM objects WHERE ws = ?");
      h.keys = count("SELECT COUNT(*) FROM keys WHERE ws = ?");
      h.tabs = count("SELECT COUNT(*) FROM tabs WHERE ws = ?");
      h.history = count("SELECT COUNT(*) FROM history WHERE ws = ?");
      h.audit = count("SELECT COUNT(*) FROM audit_outbox WHERE ws = ?");
    }
    start(c);
    return h;
  }

  // The workspace's entry in the host's list, null when it is not listed.
  Json listed(Computer& c) {
    for (const auto& e : result_of(c->call("ws.list")))
      if (e.value("id", "") == ws) return e;
    return Json();
  }

  Runtime runtime{2, 2};
  Computer* ann = nullptr;
  std::string ws, env_id, conn_id;
};

// A connection's save that the cloud carries out but answers too late
// answers `timeout` with the connection's id and stays pending: without
// another save the cloud's row is confirmed and listed, and a save again
// with that id updates the row the late write made. Either way the cloud
// holds one connection for each one the person made.
TEST_F(TeamSyncHeadless, ASaveTheCloudAnswersLateIsConfirmedAndARetryUpdatesIt) {
  ann->extra_env.push_back("ROZUZOVER_CLOUD_TIMEOUT_MS=1500");
  restart(*ann);
  switch_to(*ann, ws);
  auto names = [this] {
    std::multiset<std::string> out;
    for (const auto& env : result_of((*ann)->call("tree.get")).value("envs", Json::array()))
      for (const auto& c : env.value("connections", Json::array())) out.insert(c.value("name", ""));
    return out;
  };
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "saved again" : "left alone");
    maker_site_call("/_peer/fail", Json{{"pattern", "/v1/workspaces/" + ws + "/objects/[^/]+"},
                                        {"method", "PUT"},
                                        {"late", 3},
                                        {"times", 1}});
    Json form = connection_form(env_id, retry ? "billing" : "ledger", "s3cret");
    Json late = (*ann)->call("conn.save", form);
    ASSERT_EQ(late["error"]["code"], "timeout") << to_text(late);
    EXPECT_EQ(late["error"]["data"]["pending"], true) << to_text(late);
    const std::string id = late["error"]["data"].value("id", "");
    ASSERT_FALSE(id.empty()) << to_text(late);
    EXPECT_NE(late["error"]["message"].get<std::string>().find(id), std::string::npos);
    if (retry) {
      form["conn"]["id"] = id;
      form["conn"]["name"] = "billing-2";
      Json again = (*ann)->call("conn.save", form);
      ASSERT_TRUE(again.contains("result")) << to_text(again);
      EXPECT_EQ(again["result"]["id"], id);
    }
    const std::string want = retry ? "billing-2" : "ledger";
    EXPECT_TRUE(rz::testing::eventually([&] { return names().contains(want); }, testing::kWait,
                                        std::chrono::milliseconds(200)));
  }
  result_of((*ann)->call("sync.now"));
  EXPECT_EQ(names(), (std::multiset<std::string>{"billing-2", "ledger", "orders"}));
  EXPECT_EQ(held(*ann).objects, 3);
}

// A stop signal while the cloud has a connection's save and has not
// answered: the save is kept pending and answered `timeout` with its id,
// as at the cloud's own time-out, not `cancelled`. The cloud takes it
// meanwhile; after a restart a save again with that id updates that row.
TEST_F(TeamSyncHeadless, ASaveTheCloudHasAtAStopIsAnsweredPending) {
  maker_site_call("/_peer/fail", Json{{"pattern", "/v1/workspaces/" + ws + "/objects/[^/]+"},
                                      {"method", "PUT"},
                                      {"late", 4},
                                      {"times", 1}});
  Json form = connection_form(env_id, "ledger", "s3cret");
  (*ann)->send(Json("save"), "conn.save", form);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (*ann)->signal(SIGTERM);
  Json stopped = (*ann)->answer(Json("save"));
  ASSERT_EQ(stopped["error"]["code"], "timeout") << to_text(stopped);
  EXPECT_EQ(stopped["error"]["data"]["pending"], true) << to_text(stopped);
  const std::string id = stopped["error"]["data"].value("id", "");
  ASSERT_FALSE(id.empty()) << to_text(stopped);
  EXPECT_EQ((*ann)->wait_exit(), 0) << (*ann)->error_text();
  ann->host.reset();
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the cloud takes the save meanwhile
  start(*ann);
  switch_to(*ann, ws);
  form["conn"]["id"] = id;
  form["conn"]["name"] = "ledger-2";
  Json again = (*ann)->call("conn.save", form);
  ASSERT_TRUE(again.contains("result")) << to_text(again);
  EXPECT_EQ(again["result"]["id"], id);
  result_of((*ann)->call("sync.now"));
  std::multiset<std::string> names;
  for (const auto& env : result_of((*ann)->call("tree.get")).value("envs", Json::array()))
    for (const auto& c : env.value("connections", Json::array())) names.insert(c.value("name", ""));
  EXPECT_EQ(names, (std::multiset<std::string>{"ledger-2", "orders"}));
}

TEST_F(TeamSyncHeadless, ARefusalOrAnAnswerThatIsNoTeamDocumentLosesNothing) {
  use(*ann);
  const Held before = held(*ann);
  EXPECT_EQ(before.objects, 1) << before;
  EXPECT_GT(before.keys, 0) << before;
  EXPECT_GT(before.version, 0) << before;
  switch_to(*ann, ws);
  ASSERT_EQ(listed(*ann).value("isAdmin", false), true);

  struct Case {
    const char* what;
    Json failure;
    const char* code;  // the answer of sync.now; null: it succeeds
  };
  const Case cases[] = {
      {"one 403", Json{{"status", 403}, {"error", "forbidden"}, {"times", 1}}, "forbidden"},
      {"one 404", Json{{"status", 404}, {"error", "not_found"}, {"times", 1}}, "not_found"},
      {"403 while still listed", Json{{"status", 403}, {"error", "forbidden"}}, "forbidden"},
      {"404 while still listed", Json{{"status", 404}, {"error", "not_found"}}, "not_found"},
      {"an HTML page", Json{{"status", "not-json"}}, "network"},
      {"an empty body", Json{{"status", 200}, {"raw", ""}}, "network"},
      {"{}", Json{{"status", 200}, {"body", Json::object()}}, "network"},
      {"[]", Json{{"status", 200}, {"body", Json::array()}}, "network"},
      {"an error record", Json{{"status", 200}, {"body", {{"error", "maintenance"}}}}, "network"},
  };
  for (const auto& c : cases) {
    fail_sync(c.failure);
    Json synced = (*ann)->call("sync.now");
    if (c.code) {
      ASSERT_TRUE(synced.contains("error")) << c.what << ": " << to_text(synced);
      EXPECT_EQ(synced["error"]["code"], c.code) << c.what;
    } else {
      ASSERT_TRUE(synced.contains("result")) << c.what << ": " << to_text(synced);
    }
    const Json entry = listed(*ann);
    EXPECT_EQ(entry.value("isAdmin", false), true) << c.what << ": " << to_text(entry);
    EXPECT_EQ(entry.value("active", false), true) << c.what;
    EXPECT_EQ(connections(*ann).size(), 1u) << c.what;
    EXPECT_EQ(result_of((*ann)->call("tabs.load"))["tabs"].size(), 1u) << c.what;
  }
  fail_sync();
  // The cloud's own later changes may have moved the version on; it never
  // goes back.
  Held now = held(*ann);
  EXPECT_GE(now.version, before.version) << now;
  now.version = before.version;
  EXPECT_EQ(now, before);
}

// The cloud answers Bob's sync with another workspace's document, at a
// version far above the one he holds: his computer takes none of it, and
// takes this workspace's own document once the cloud gives it again.
TEST_F(TeamSyncHeadless, AnotherWorkspacesDocumentIsRefusedAndTheRightOneTakenAfter) {
  Computer& bob = computer(kBob);
  sign_in(bob);
  const std::string role = make_role(*ann, "Developer", Json{{env_id, "read"}});
  confirm_policy(*ann);
  const std::string bob_id = invite(*ann, bob, ws, role);
  if (HasFatalFailure()) return;
  auto share = [&](const std::string& id) {
    switch_to(*ann, ws);
    result_of((*ann)->call("conn.share", Json{{"id", id}, {"members", {{bob_id, "read"}}}}));
  };
  share(conn_id);
  switch_to(bob, ws);
  result_of(bob->call("sync.now"));
  ASSERT_EQ(connections(bob).size(), 1u);
  const Held before = held(bob);

  // Another team of Ann's, with nothing in it, served for this one: as a
  // document naming the other workspace, and as one naming none, whose
  // member is the other workspace's.
  const std::string other = create_team(*ann, "Elsewhere").id;
  for (bool named : {true, false}) {
    maker_site_call("/_peer_team/serve",
                    Json{{"id", ws}, {"from", other}, {"version", 10000}, {"named", named}});
    switch_to(bob, ws);
    Json synced = bob->call("sync.now");
    ASSERT_TRUE(synced.contains("error")) << named << " " << to_text(synced);
    EXPECT_EQ(synced["error"]["code"], "network") << named;
    EXPECT_EQ(connections(bob).size(), 1u) << named;
    EXPECT_EQ(held(bob), before) << named;
  }

  // The cloud answers rightly again, with what Ann shared meanwhile.
  maker_site_call("/_peer_team/serve", Json{{"id", ws}});
  switch_to(*ann, ws);
  const std::string second =
      result_of((*ann)->call("conn.save", connection_form(env_id, "invoices", "s3cret")))
          .value("id", "");
  ASSERT_FALSE(second.empty());
  share(second);
  switch_to(bob, ws);
  result_of(bob->call("sync.now"));
  EXPECT_EQ(connections(bob).size(), 2u);
  EXPECT_EQ(held(bob).version, testing::team_peer_model(ws)["workspace"]["version"]);
}

// Ann leaves on one computer; her other computer finds the cloud refusing
// the workspace and no longer listing it, and lets it go.
TEST_F(TeamSyncHeadless, AWorkspaceTheCloudTookAwayLeavesTheOtherComputer) {
  Computer& other = computer(kAnn);
  result_of(other->call("app.locale", Json{{"lang", "en"}}));
  sign_in(other);
  switch_to(other, ws);
  use(other);
  ASSERT_EQ(held(other).workspaces, 1);

  result_of((*ann)->call("team.leave"));
  Json synced = other->call("sync.now");
  if (synced.contains("error")) {
    EXPECT_EQ(synced["error"]["code"], "forbidden");
  }
  EXPECT_TRUE(listed(other).is_null());
  const Held after = held(other);
  EXPECT_EQ(after, (Held{0, -1, 0, 0, 0, 0, 0, 0})) << after;
}

class PersonalWorkspaceHeadless : public FreshHosts {};

// Its owner is the Admin of a personal workspace: what stops these calls is
// that there is no team, and the answer says so.
TEST_F(PersonalWorkspaceHeadless, TeamMethodsSayThereIsNoTeam) {
  Computer& ann = computer(kAnn);
  result_of(ann->call("app.locale", Json{{"lang", "en"}}));
  sign_in(ann);
  struct Case {
    const char* method;
    Json params;
    const char* message;
  };
  const Case cases[] = {
      {"team.link", Json{{"newTeam", "Ops"}}, "Personal workspaces have no team"},
      {"team.recovery.rotate", Json::object(), "Personal workspaces have no team"},
      {"team.setRole", Json{{"memberId", "m1"}, {"roleId", "r1"}},
       "Personal workspaces have no team roles"},
      {"team.roles.save", Json{{"role", {{"name", "Dev"}}}},
       "Personal workspaces have no team roles"},
      {"team.roles.delete", Json{{"id", "r1"}}, "Personal workspaces have no team roles"},
  };
  for (const auto& c : cases) {
    Json answer = ann->call(c.method, c.params);
    ASSERT_TRUE(answer.contains("error")) << c.method << ": " << to_text(answer);
    EXPECT_EQ(answer["error"]["code"], "bad_request") << c.method;
    EXPECT_EQ(answer["error"]["message"], c.message) << c.method;
  }
  EXPECT_EQ(result_of(ann->call("team.policy"))["state"], "ok");
}

}  // namespace
}  // namespace rz
