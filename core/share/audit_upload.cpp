// The audit uploader: delivers the queued audit records to the cloud,
// grouped by workspace, oldest first.
//
// Each workspace's delivery stands alone: a workspace whose post fails for
// a passing reason keeps its records queued and sits out the next pass, so
// that its backlog never holds back the records of the others, and a group
// the cloud refuses as malformed is split so that only the records it
// refuses are dropped.
#include <map>
#include <utility>

#include "core/account/account.h"
#include "core/records/history.h"
#include "core/runtime/audit_outbox.h"
#include "core/runtime/core.h"
#include "core/share/audit.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/workspace/store.h"

namespace rz {

namespace {

struct Queued {
  std::string id;
  Json record;
};

// Refusals after which a record can never be delivered: a record the cloud
// calls malformed, or a workspace it no longer holds for this member. A
// forbidden or not_found answer alone is not taken at its word while the
// workspace is still on this computer: the team sync removes it only once
// the cloud has said so more than once, and until then the records wait.
bool refused_for_good(const RpcError& e, bool workspace_held) {
  if (e.is(ErrorCode::bad_request)) return true;
  return !workspace_held && (e.is(ErrorCode::forbidden) || e.is(ErrorCode::not_found));
}

// Whether the workspace is still on this computer; a store that cannot
// answer counts as holding it, so nothing is dropped on its failure.
bool holds_workspace(const Core& core, const std::string& ws) {
  auto loaded = load_workspace_record(core, ws);
  return loaded || !loaded.error().is(ErrorCode::not_found);
}

// Failures of the account or the network rather than of one workspace: the
// other workspaces would fail the same way.
bool ends_pass(const RpcError& e) {
  return e.is(ErrorCode::signed_out) || e.is(ErrorCode::network) || e.is(ErrorCode::timeout);
}

Result<void> delete_rows(LocalStore& store, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto r = audit_outbox_delete(store, id);
    if (!r) return fail(std::move(r.error()));
  }
  return {};
}

Task<Result<Json>> post(const std::shared_ptr<TeamCloud>& cloud, const std::string& ws,
                        const std::vector<const Queued*>& group) {
  Json records = Json::array();
  for (const Queued* q : group) records.push_back(q->record);
  Json body = Json::object();
  body["records"] = std::move(records);
  std::string path = workspace_path(ws) + "/audit";
  std::string method = "POST";
  co_return co_await cloud->call(std::move(method), std::move(path), std::move(body));
}

}  // namespace

Task<AuditPass> audit_upload_pass(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                  std::set<std::string> resting, std::size_t limit) {
  AuditPass pass;
  // Reads answered whose rows (and so their records) still wait go first.
  write_waiting_history(*core);
  auto rows = audit_outbox_batch(*core->store, resting, limit);
  if (!rows || rows->empty()) co_return pass;

  // A record that does not read as JSON stays null: it is dropped below on
  // its own, never sent.
  std::map<std::string, std::vector<Queued>> groups;
  for (auto& row : *rows) groups[row.ws].push_back(Queued{row.id, std::move(row.record)});

  for (const auto& [ws, queued] : groups) {
    std::vector<std::string> unreadable;
    std::vector<const Queued*> group;
    for (const auto& q : queued) {
      if (q.record.is_object()) {
        group.push_back(&q);
      } else {
        unreadable.push_back(q.id);
      }
    }
    if (!delete_rows(*core->store, unreadable)) co_return pass;
    pass.dropped += unreadable.size();
    if (group.empty()) continue;

    auto sent = co_await post(cloud, ws, group);
    const bool held = sent || holds_workspace(*core, ws);
    std::vector<std::string> done;
    if (sent) {
      for (const Queued* q : group) done.push_back(q->id);
      pass.posted += group.size();
    } else if (sent.error().is(ErrorCode::bad_request) && group.size() > 1) {
      // Which record the cloud refused is not said: each goes alone.
      bool stop = false;
      for (const Queued* q : group) {
        const std::vector<const Queued*> alone{q};
        auto one = co_await post(cloud, ws, alone);
        if (one) {
          ++pass.posted;
        } else if (refused_for_good(one.error(), held)) {
          ++pass.dropped;
        } else {
          pass.failed.insert(ws);
          stop = ends_pass(one.error());
          break;
        }
        done.push_back(q->id);
      }
      if (!delete_rows(*core->store, done)) co_return pass;
      if (stop) co_return pass;
      continue;
    } else if (refused_for_good(sent.error(), held)) {
      for (const Queued* q : group) done.push_back(q->id);
      pass.dropped += group.size();
    } else {
      pass.failed.insert(ws);
      if (ends_pass(sent.error())) co_return pass;
      continue;
    }
    if (!delete_rows(*core->store, done)) co_return pass;
  }
  co_return pass;
}

Task<void> audit_uploader(std::weak_ptr<Core> weak, std::chrono::steady_clock::duration period) {
  std::set<std::string> resting;
  for (;;) {
    co_await sleep_for(period);
    auto core = weak.lock();
    if (!core) co_return;
    if (!stored_account_token(*core)) continue;
    AuditPass pass = co_await audit_upload_pass(core, account_cloud(core), std::move(resting));
    resting = std::move(pass.failed);
  }
}

}  // namespace rz
