// The audit uploader against the cloud peer: grouping by workspace in
// queue order, the 200-record pass, which failures keep records queued and
// which drop them, and a failing workspace that holds back nobody else.
#include <gtest/gtest.h>

#include "core/access/caller.h"
#include "core/records/history.h"
#include "core/runtime/audit_outbox.h"
#include "core/share/audit.h"
#include "core/team/device.h"
#include "core/tests/share/peer_computers.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"

namespace rz {
namespace {

using testing::maker_site_call;

Json team_model(const std::string& id) {
  return Json{{"id", id},
              {"version", 1},
              {"workspace", {{"name", id}}},
              {"roles", Json::array({{{"id", "admin"}, {"name", "Admin"}, {"builtin", true}}})},
              {"members", Json::array({{{"id", "m-ann"},
                                        {"userId", "u-ann"},
                                        {"email", "ann@example.com"},
                                        {"roleId", "admin"},
                                        {"status", "active"}}})},
              {"envs", Json::array()},
              {"objects", Json::array()}};
}

class AuditUpload : public testing::PeerComputers {
 protected:
  void SetUp() override {
    PeerComputers::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    core = laptop.core;
    maker_site_call("/_peer_team/workspace", team_model("w-a"));
    maker_site_call("/_peer_team/workspace", team_model("w-b"));
  }

  void queue(const std::string& ws, const std::string& id) {
    ASSERT_TRUE(audit_outbox_push(*core->store, id, ws,
                                  Json{{"id", id}, {"at", "2026-12-01T10:00:00+00:00"}}));
  }
  void queue_raw(const std::string& ws, const std::string& id, const std::string& data) {
    ASSERT_TRUE(
        core->store->exec("INSERT INTO audit_outbox (id, ws, data) VALUES (?, ?, ?)",
                          {std::string_view(id), std::string_view(ws), std::string_view(data)}));
  }
  std::vector<std::string> queued() {
    std::vector<std::string> ids;
    (void)core->store->exec("SELECT id FROM audit_outbox ORDER BY rowid", {},
                            [&ids](const SqlRow& r) -> Result<void> {
                              ids.push_back(r.text(0).value_or(""));
                              return {};
                            });
    return ids;
  }
  std::vector<std::string> delivered(const std::string& ws) {
    std::vector<std::string> ids;
    auto got = parse_json(maker_site_call("/_peer_team/audit?id=" + ws)).value_or(Json());
    for (const auto& r : got["records"]) ids.push_back(r.value("id", ""));
    return ids;
  }
  // The record ids of each audit POST, in the order sent.
  std::vector<std::pair<std::string, std::vector<Json>>> posts() {
    std::vector<std::pair<std::string, std::vector<Json>>> out;
    auto log = parse_json(maker_site_call("/_peer/log")).value_or(Json());
    for (const auto& e : log["log"]) {
      const std::string path = e["path"];
      if (e["method"] != "POST" || !path.ends_with("/audit")) continue;
      std::vector<Json> ids;
      for (const auto& r : e["json"]["records"])
        ids.push_back(r.is_object() ? r.value("id", Json(nullptr)) : Json("a-junk"));
      out.emplace_back(path, ids);
    }
    return out;
  }
  AuditPass pass(std::set<std::string> resting = {}, std::size_t limit = 200) {
    return block(audit_upload_pass(core, laptop.cloud, std::move(resting), limit));
  }

  CorePtr core;
};

TEST_F(AuditUpload, GroupsByWorkspaceInQueueOrderAndDrainsAtTheLimit) {
  queue("w-b", "b1");
  queue("w-a", "a1");
  queue("w-b", "b2");
  AuditPass p = pass();
  EXPECT_EQ(p.posted, 3u);
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "/v1/workspaces/w-a/audit");
  EXPECT_EQ(sent[0].second, std::vector<Json>({"a1"}));
  EXPECT_EQ(sent[1].second, std::vector<Json>({"b1", "b2"}));
  EXPECT_TRUE(queued().empty());

  for (int i = 0; i < 45; ++i) queue("w-a", "n" + std::to_string(i));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) sizes.push_back(pass({}, 20).posted);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5, 0}));
  EXPECT_EQ(delivered("w-a").size(), 46u);
}

TEST_F(AuditUpload, AFailingWorkspaceKeepsItsRecordsAndHoldsBackNobody) {
  queue("w-a", "a1");
  queue("w-a", "a2");
  queue("w-b", "b1");
  maker_site_call("/_peer/fail",
                  Json{{"path", "/v1/workspaces/w-a/audit"}, {"status", 503}, {"method", "POST"}});
  AuditPass first = pass({}, 2);  // the batch is w-a's two oldest records
  EXPECT_EQ(first.posted, 0u);
  EXPECT_EQ(first.failed, std::set<std::string>{"w-a"});
  EXPECT_EQ(queued(), (std::vector<std::string>{"a1", "a2", "b1"}));
  // The next pass leaves the failing workspace out, so the others go.
  AuditPass second = pass(first.failed, 2);
  EXPECT_EQ(second.posted, 1u);
  EXPECT_EQ(delivered("w-b"), std::vector<std::string>{"b1"});
  // Once the cloud answers again, the kept records go out with their ids.
  maker_site_call("/_peer/fail", Json{{"status", 0}});
  EXPECT_EQ(pass(second.failed).posted, 2u);
  EXPECT_EQ(delivered("w-a"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(queued().empty());
}

TEST_F(AuditUpload, OnlyRecordsRefusedForGoodAreDropped) {
  // w-gone is unknown to the cloud (not_found): its records can never go.
  queue("w-gone", "g1");
  // A row that is not JSON goes alone; a record the cloud refuses as
  // malformed takes none of its neighbours with it.
  queue("w-a", "a1");
  queue_raw("w-a", "a-junk", "{not json");
  queue_raw("w-a", "a-bad", R"({"at":"2026-12-01T10:00:00+00:00"})");
  queue("w-a", "a2");
  AuditPass p = pass();
  EXPECT_EQ(p.posted, 2u);
  EXPECT_EQ(p.dropped, 3u);
  EXPECT_TRUE(p.failed.empty());
  EXPECT_EQ(delivered("w-a"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(queued().empty());
  // The row that is not JSON was never sent (as a null in its batch).
  for (const auto& [path, ids] : posts()) {
    for (const auto& id : ids) EXPECT_NE(id, Json("a-junk")) << path;
  }

  // While the workspace is still on this computer, one forbidden or
  // not_found answer is not the cloud's last word: its records wait.
  Workspace held = Workspace::default_personal();
  held.id = "w-held";
  held.team = true;
  ASSERT_TRUE(save_workspace(*core, held));
  for (const auto& [status, code] : {std::pair{403, "forbidden"}, std::pair{404, "not_found"}}) {
    queue("w-held", "h-" + std::string(code));
    maker_site_call(
        "/_peer/fail",
        Json{{"path", "/v1/workspaces/w-held/audit"}, {"status", status}, {"error", code}});
    AuditPass refused = pass();
    EXPECT_EQ(refused.dropped, 0u) << code;
    EXPECT_EQ(refused.failed, std::set<std::string>{"w-held"}) << code;
  }
  EXPECT_EQ(queued(), (std::vector<std::string>{"h-forbidden", "h-not_found"}));
  maker_site_call("/_peer/fail", Json{{"status", 0}});
  (void)core->store->exec("DELETE FROM audit_outbox", {});

  // A signed-out account keeps everything queued.
  queue("w-b", "b1");
  forget_cloud_session(*core);
  maker_site_call(
      "/_peer/fail",
      Json{{"path", "/v1/workspaces/w-b/audit"}, {"status", 401}, {"error", "unauthorized"}});
  EXPECT_EQ(pass().posted, 0u);
  EXPECT_EQ(queued(), std::vector<std::string>{"b1"});
}

TEST_F(AuditUpload, APasswordInARunReachesTheCloudOnlyRedacted) {
  Workspace ws = Workspace::default_personal();
  ws.id = "w-a";
  ws.team = true;
  ws.me = Me{"m-ann", "admin", "ann@example.com", "u-ann", true};
  ws.settings.audit = true;
  WorkspaceObject c;
  c.id = "c1";
  c.type = "connection";
  c.meta = ObjMeta{};
  c.meta->owner = "m-bob";  // another member's connection is shared with this one
  c.read = Json{{"name", "orders"}, {"kind", "mysql"}};
  ws.objects.push_back(c);
  auto handle = make_workspace_handle(ws);
  core->spaces.put("w-a", handle);
  ASSERT_TRUE(save_key(*core, "w-a", "", "team", 1, seal::SecretBytes::random(32)));
  HistoryInput in;
  in.conn_id = "c1";
  in.statement = "SET PASSWORD FOR app = PASSWORD('hunter2')";
  in.result = "ok";
  in.kind = "write";
  ASSERT_FALSE(record_history(core, Ctx{}.in_workspace("w-a"), ToolCaller{}, in).empty());
  EXPECT_EQ(pass().posted, 1u);
  const std::string stored = maker_site_call("/_peer_team/audit?id=w-a");
  EXPECT_NE(stored.find("stmtSealed"), std::string::npos);
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);
  EXPECT_EQ(maker_site_call("/_peer/log").find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace rz
