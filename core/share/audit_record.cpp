// The audit record of one run: decided under the workspace's read lock,
// sealed with the newest team key held here and queued in the outbox. The
// record itself carries only what the cloud may read (who, where, what kind,
// the outcome); the statement travels redacted and sealed with the
// connection's name, the reason and the screens.
#include <chrono>

#include "core/access/caller.h"
#include "core/mcp/tool_access.h"
#include "core/records/history.h"
#include "core/runtime/audit_outbox.h"
#include "core/runtime/core.h"
#include "core/share/audit.h"
#include "core/share/share.h"
#include "core/team/keys.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "seal/base64.h"
#include "seal/random.h"
#include "seal/sym.h"

namespace rz {

namespace {

constexpr std::string_view kAuditLabel = "rozuzover/audit-detail/v1|";

// {"id", "name"} of a screen: the tablet a call came from, or the one that
// approved its write.
std::optional<Json> screen_object(const std::optional<CallerContext>& caller) {
  if (!caller) return std::nullopt;
  Json s = Json::object();
  s["id"] = caller->screen_id;
  const Json& r = caller->record;
  s["name"] = r.is_object() && r.contains("name") && r["name"].is_string() ? r["name"] : Json("");
  return s;
}

}  // namespace

std::string audit_context(std::string_view record_id) {
  std::string out(kAuditLabel);
  out += record_id;
  return out;
}

void queue_audit_record(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                        const HistoryInput& in, std::string_view redacted) {
  std::string ws_id, env_id, env_name, conn_name;
  {
    auto ws = current_workspace(core->spaces, ctx);
    if (!ws->team || !ws->settings.audit) return;
    const WorkspaceObject* obj = find_object(ws->objects, in.conn_id);
    if (obj == nullptr || !is_shared_in_team(*ws, *obj)) return;
    ws_id = ws->id;
    env_id = obj->env_id;
    if (const EnvRec* env = find_env(ws->envs, obj->env_id)) env_name = env->name;
    if (obj->read && obj->read->is_object()) {
      auto name = obj->read->find("name");
      if (name != obj->read->end() && name->is_string()) conn_name = name->get<std::string>();
    }
  }
  auto epoch = latest_key_epoch(*core, ws_id, "", kSlotTeam);
  if (!epoch) return;
  auto key = load_key(*core, ws_id, "", kSlotTeam, *epoch);
  if (!key) return;  // a device without the team key writes history only

  const std::string id = seal::new_id();
  Json detail = Json::object();
  detail["s"] = std::string(redacted);
  detail["c"] = conn_name;
  detail["r"] = in.reason ? Json(*in.reason) : Json(nullptr);
  if (auto d = screen_object(caller.caller_context)) detail["d"] = std::move(*d);
  if (auto a = screen_object(in.approved_on)) detail["a"] = std::move(*a);
  const std::string plain = to_text(detail);
  const std::string sealed = seal::b64_encode_nopad(
      seal::seal_sym(key->fixed<32>(), seal::as_bytes(plain), seal::as_bytes(audit_context(id))));

  Json record = Json::object();
  record["id"] = id;
  record["at"] = history_time_text(std::chrono::system_clock::now());
  record["envId"] = env_id;
  record["envName"] = env_name;
  record["connId"] = in.conn_id;
  record["connName"] = nullptr;
  record["source"] = caller_kind_text(caller.kind());
  record["result"] = in.result;
  record["reason"] = nullptr;
  record["rows"] = in.rows ? Json(*in.rows) : Json(nullptr);
  record["kind"] = in.kind;
  record["stmtSealed"] = sealed;
  record["teamEpoch"] = *epoch;
  (void)audit_outbox_push(*core->store, id, ws_id, record);
}

}  // namespace rz
