#include "core/agent/proposal.h"

#include "base/lang.h"
#include "base/text.h"
#include "core/agent/runtime.h"
#include "core/mcp/tool_access.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/object_access.h"
#include "core/workspace/pool.h"
#include "core/workspace/scope.h"
#include "engines/ops.h"
#include "seal/random.h"

namespace rz {

void publish_agent_part(const CorePtr& core, const Ctx& ctx, const std::string& tab_id,
                        const Json& part) {
  auto& rt = agent_runtime(*core);
  std::string message_id;
  {
    std::lock_guard l(rt.maps->live_m);
    if (auto it = rt.maps->live_messages.find(tab_id); it != rt.maps->live_messages.end()) {
      it->second.parts.push_back(part);
      message_id = it->second.message_id;
    }
  }
  Json payload = Json::object();
  payload["tabId"] = tab_id;
  payload["messageId"] = message_id;
  payload["type"] = part.value("type", "");
  payload["part"] = part;
  emit_event(*core, ctx, "agent", std::move(payload));
}

Task<Result<Json>> run_propose_query(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
  if (!caller.tab) co_return fail(RpcError::msg(ErrorCode::forbidden, "no tab"));
  std::string conn_id;
  if (caller.pinned_connection) {
    conn_id = *caller.pinned_connection;
  } else {
    const std::string* c = text_member_ptr(args, "connection");
    std::string text = c ? std::string(trim_space(*c)) : std::string();
    if (text.empty()) {
      co_return fail(
          RpcError::msg(ErrorCode::bad_request, "missing `connection` (see list_connections)"));
    }
    auto resolved = resolve_connection_arg(core, ctx, caller, text);
    if (!resolved) co_return fail(resolved.error());
    conn_id = *resolved;
  }
  const std::string* st = text_member_ptr(args, "statement");
  std::string statement = st ? std::string(trim_space(*st)) : std::string();
  if (statement.empty()) co_return fail(RpcError::msg(ErrorCode::bad_request, "missing statement"));
  const std::string* ex = text_member_ptr(args, "explanation");
  std::string explanation = ex ? *ex : std::string();
  std::optional<std::string> db;
  if (const std::string* d = text_member_ptr(args, "database"); d && !d->empty()) {
    db = *d;
  } else {
    db = tab_database(core, caller);
  }

  auto resolved = permit_or_answer(access_permit(core, ctx, caller, conn_id, {PermitDoor::tool}));
  if (!resolved) co_return fail(resolved.error());
  if (auto refused = ai_policy_refusal(caller.kind(), resolved->conn.env, false)) {
    co_return fail(std::move(*refused));
  }
  auto opened = co_await open_pooled(core, ctx, conn_id, false, db);
  if (!opened) co_return fail(opened.error());
  EnginePtr engine = opened->engine;
  // The card tells the person what the statement does as an agent's read
  // would be judged, so a disguised write never shows as a read.
  auto classified = co_await classify(engine, statement, Caller::agent, db.value_or(""));
  if (!classified) co_return fail(connect_error(std::move(classified.error())));
  const bool write = classified->write;
  std::optional<std::uint64_t> estimate;
  std::optional<std::string> estimate_note;
  if (write) {
    std::string database = db.value_or("");
    auto counted = co_await estimate_write_noted(engine, database, statement);
    // A count that cannot be had leaves the card without a number; the
    // proposal itself still stands.
    if (counted) {
      estimate = counted->rows;
      estimate_note = std::move(counted->skipped);
    }
  }

  Json card = Json::object();
  card["type"] = "proposal";
  card["id"] = seal::new_id();
  card["statement"] = statement;
  card["explanation"] = explanation;
  card["write"] = write;
  card["estimate"] = estimate ? Json(*estimate) : Json(nullptr);
  // Why there is no number, when counting was left to the person.
  if (estimate_note) card["estimateNote"] = *estimate_note;
  card["protected"] = resolved->conn.env.is_protected;
  card["envName"] = resolved->conn.env.name;
  card["connId"] = conn_id;
  card["connName"] = resolved->conn.body.name;
  card["kind"] = resolved->conn.body.kind;
  card["database"] = db ? Json(*db) : Json(nullptr);
  publish_agent_part(core, ctx, *caller.tab, card);

  std::string note;
  // The person behind the agent may lack the write access the card would
  // need; the model is told so it does not promise a change nobody can make.
  if (write && resolved->member_access < Access::write) {
    note = tr("（注意：用户在这个环境只有只读权限，不能执行这条写语句）",
              " (Note: the user has read-only access here and can't run this write.)");
  }
  // Under "schema" the model may not learn how much data a write touches.
  const bool shown = estimate && resolved->conn.env.ai_policy == "full";
  Json out = Json::object();
  out["ok"] = true;
  out["summary"] = write ? tr("写操作 · 预计影响 ", "Write · ~") +
                               (shown ? std::to_string(*estimate) : std::string("?")) +
                               tr(" 行", " rows")
                         : tr("已放进提议卡片", "Added as a proposal");
  out["message"] =
      "The statement is now in a proposal card; the user decides whether to run it." + note;
  out["estimate"] = shown ? Json(*estimate) : Json(nullptr);
  if (estimate_note) out["estimateNote"] = *estimate_note;
  out["write"] = write;
  co_return out;
}

}  // namespace rz
