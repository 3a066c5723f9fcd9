#include "core/browse/run.h"

#include <chrono>

#include "base/lang.h"
#include "core/access/access.h"
#include "core/access/approvals.h"
#include "core/access/remote_host.h"
#include "core/access/write_recheck.h"
#include "core/agent/ai_policy.h"
#include "core/records/app_state.h"
#include "core/records/history.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/runtime/params.h"
#include "core/runtime/spaces.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/object_access.h"
#include "core/workspace/pool.h"
#include "core/workspace/records.h"
#include "engines/ops.h"

namespace rz {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kRunTimeoutMs = 120000;
constexpr auto kConfirmLife = std::chrono::seconds(600);

std::uint64_t elapsed_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

HistoryInput history_of(const StatementRequest& req, std::string result, std::string kind) {
  HistoryInput h;
  h.conn_id = req.conn_id;
  h.db = req.db;
  h.statement = req.stmt;
  h.result = std::move(result);
  h.kind = std::move(kind);
  return h;
}

RpcError rejected(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                  const StatementRequest& req, std::string history_error, RpcError answer) {
  HistoryInput h = history_of(req, "rejected", "write");
  h.error = std::move(history_error);
  (void)record_history(core, ctx, caller, h);
  return answer;
}

// The engine's outcome as the run record, recorded in the history.
Result<Json> finish_run(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                        const StatementRequest& req, EngineResult<std::vector<QueryResult>> out,
                        bool write, std::optional<std::uint64_t> limit, Clock::time_point start) {
  const char* account = write ? "write" : "read";
  std::uint64_t elapsed = elapsed_since(start);
  if (!out) {
    RpcError err = connect_error(std::move(out.error()));
    if (err.code == "connect")
      drop_pool_entries(*core, req.conn_id, err, current_workspace_id(core->spaces, ctx));
    HistoryInput h = history_of(req, err.code == "read_only" ? "rejected" : "error", account);
    h.elapsed_ms = elapsed;
    h.error = err.message;
    (void)record_history(core, ctx, caller, h);
    return fail(std::move(err));
  }
  Json results = Json::array();
  bool any_limited = false;
  for (const auto& r : *out) {
    any_limited = any_limited || r.limited.has_value();
    results.push_back(r.to_json());
  }
  HistoryInput h = history_of(req, "ok", account);
  h.elapsed_ms = elapsed;
  h.rows = history_row_count(results);
  std::string history_id = record_history(core, ctx, caller, h);
  Json record = Json::object();
  record["results"] = std::move(results);
  record["account"] = account;
  record["elapsedMs"] = elapsed_since(start);
  record["limited"] = limit && any_limited ? Json(*limit) : Json(nullptr);
  record["historyId"] = history_id_json(history_id);
  return record;
}

// The history entry's error and the answer of a write nobody allowed.
std::pair<std::string, RpcError> unapproved(ApprovalOutcome::Kind kind) {
  switch (kind) {
    case ApprovalOutcome::Kind::denied:
      return {tr("审批被拒绝", "Approval denied"),
              RpcError::msg("cancelled", tr("用户在 Rozuzover 里拒绝了这次写入",
                                            "The user denied this write in Rozuzover"))};
    case ApprovalOutcome::Kind::expired:
      return {tr("审批已过期", "Approval expired"),
              RpcError::msg("approval_expired",
                            tr("这次写入 10 分钟内没有人批准，已过期，什么都没有写入。如果还需要，"
                               "请重新发起。",
                               "Nobody approved this write within 10 minutes: the request "
                               "expired and nothing was written. Ask again if it's still "
                               "needed."))};
    default:
      return {tr("审批已取消", "Approval cancelled"),
              RpcError::msg("cancelled", tr("这次写入的审批已取消",
                                            "The approval for this write was cancelled"))};
  }
}

// Enters the write as a pending approval, announces it and waits for a
// person's answer or the time limit. The guard goes before the write runs,
// so the front end sees the approval resolved whatever follows.
Task<ApprovalOutcome> wait_for_person(CorePtr core, ApprovalRecord record) {
  std::chrono::seconds ttl;
  {
    std::shared_lock l(core->approvals.ttl_lock);
    ttl = core->approvals.ttl;
  }
  auto reg = core->approval_registry;
  auto entered = create_pending_approval(*reg, std::move(record), ttl);
  emit_event(*core, Ctx::background(), "approval", approval_record(entered.record));
  push_approval_to_tablets(*core, entered.record.id);
  ApprovalGuard guard(reg, core, entered.record.id);
  guard.outcome = co_await wait_for_approval(reg, entered.record.id, std::move(entered.waiter),
                                             entered.deadline);
  co_return guard.outcome;
}

}  // namespace

Result<Access> connection_access(const CorePtr& core, const Ctx& ctx, const std::string& conn_id) {
  Access access = Access::none;
  {
    auto ws = current_workspace(core->spaces, ctx);
    if (const auto* obj = find_object(ws->objects, conn_id)) {
      access = lower_access(env_access(*ws, obj->env_id), object_access(*ws, *obj));
    }
    ws.drop();
  }
  if (access == Access::none) {
    return fail(RpcError::msg(
        "forbidden", tr("你没有这个连接的访问权限", "You have no access to this connection")));
  }
  return access;
}

std::optional<std::uint64_t> history_row_count(const Json& results) {
  std::uint64_t n = 0;
  for (const auto& r : results) {
    if (!r.is_object()) continue;
    if (auto a = r.find("affected"); a != r.end() && a->is_number_unsigned()) {
      n += a->get<std::uint64_t>();
      continue;
    }
    if (auto rows = r.find("rows"); rows != r.end() && rows->is_array()) n += rows->size();
    if (auto docs = r.find("docs"); docs != r.end() && docs->is_array()) n += docs->size();
  }
  return n;
}

Task<Result<Json>> run_for_caller(CorePtr core, Ctx ctx, ToolCaller caller, StatementRequest req) {
  auto start = Clock::now();
  auto resolved = resolve_connection(core, ctx, req.conn_id);
  if (!resolved) co_return fail(resolved.error());
  auto access = connection_access(core, ctx, req.conn_id);
  if (!access) {
    HistoryInput h = history_of(req, "rejected", "read");
    h.error = access.error().message;
    (void)record_history(core, ctx, caller, h);
    co_return fail(access.error());
  }
  // Any statement reads data, whatever it goes on to do; a schema-only
  // environment gives agents and outside clients its structure alone.
  if (auto refused = ai_policy_refusal(caller.kind(), resolved->env, true)) {
    HistoryInput h = history_of(req, "rejected", "read");
    h.error = refused->message;
    (void)record_history(core, ctx, caller, h);
    co_return fail(std::move(*refused));
  }
  auto opened = co_await open_pooled(core, ctx, req.conn_id, false, req.db);
  if (!opened) co_return fail(opened.error());
  EnginePtr engine = opened->engine;
  const Caller rules =
      caller.kind() != CallerKind::ui || req.agent_text ? Caller::agent : Caller::person;
  auto classified = co_await classify(engine, req.stmt, rules, req.db.value_or(""));
  if (!classified) co_return fail(connect_error(std::move(classified.error())));

  std::uint64_t max_rows = 10000;
  {
    auto ws = current_workspace(core->spaces, ctx);
    max_rows = ws->settings.max_rows;
    ws.drop();
  }
  std::uint64_t cap = req.limit && *req.limit < max_rows ? *req.limit : max_rows;
  if (cap == 0) cap = 1;
  Prefs prefs = core->prefs_copy();

  std::string db = req.db.value_or("");
  if (!classified->write) {
    RunOptions options;
    // Agents and outside clients read up to their row cap; the person's
    // editor limit applies to the person alone.
    if (caller.kind() != CallerKind::ui) {
      options.auto_limit = cap;
    } else if (req.auto_limit && prefs.auto_limit.on) {
      options.auto_limit = std::min(prefs.auto_limit.rows, cap);
    }
    options.max_rows = cap;
    options.timeout_ms = kRunTimeoutMs;
    options.read_only = true;
    options.caller = rules;
    const std::optional<std::uint64_t> applied = options.auto_limit;
    auto out = co_await run(engine, db, req.stmt, options);
    co_return finish_run(core, ctx, caller, req, std::move(out), false, applied, start);
  }

  if (req.reads_only) {
    co_return fail(rejected(core, ctx, caller, req, tr("只能运行读语句", "Only reads can run here"),
                            RpcError::msg("bad_request", tr("这里只能运行读语句",
                                                            "Only read statements can run here"))));
  }
  const EnvRec& env = resolved->env;
  if (*access < Access::write) {
    co_return fail(rejected(
        core, ctx, caller, req, tr("只读权限", "Read-only access"),
        RpcError::make("read_only",
                       tr("你在 ", "You have read-only access in ") + env.name +
                           tr(" 只有只读权限，不能执行写语句（", ": writes aren't allowed (") +
                           resolved->body.name +
                           tr(" 的共享或你的角色）", "'s share or your role)"))));
  }
  if (caller.kind() == CallerKind::agent) {
    co_return fail(rejected(
        core, ctx, caller, req, tr("Agent 不能直接写入", "The Agent can't write directly"),
        RpcError::msg("forbidden",
                      tr("内置 Agent 不能执行写语句：用 propose_query 把语句交给用户确认",
                         "The built-in Agent can't run writes: hand the statement to the user "
                         "with propose_query"))));
  }
  if (caller.kind() == CallerKind::mcp && !(caller.auto_approve_writes && !env.protected_)) {
    auto estimate = co_await estimate_write(engine, db, req.stmt);
    ApprovalRecord record;
    record.source = caller_kind_text(caller.kind());
    if (caller.token_id)
      record.token_id = caller.token_id;
    else if (caller.grant_id)
      record.token_id = "grant:" + *caller.grant_id;
    record.token_name = caller.name;
    record.environment = ApprovalEnv{env.id, env.name, env.protected_};
    record.conn_name = resolved->body.name;
    record.db = req.db;
    record.statement = req.stmt;
    if (estimate && *estimate) record.estimate = **estimate;
    {
      auto ws = current_workspace(core->spaces, ctx);
      record.workspace = ApprovalWorkspace{ws->id, workspace_display_name(*ws), ws->team};
      ws.drop();
    }
    auto outcome = co_await wait_for_person(core, std::move(record));
    if (outcome.kind != ApprovalOutcome::Kind::allowed) {
      auto [history_error, answer] = unapproved(outcome.kind);
      co_return fail(rejected(core, ctx, caller, req, std::move(history_error), std::move(answer)));
    }
    // The person allowed it, but the caller's access may have changed while
    // it waited: read both the workspace's and the token's or grant's again,
    // for the environment the connection is in now (it may have moved).
    auto now_resolved = resolve_connection(core, ctx, req.conn_id);
    auto now_access = connection_access(core, ctx, req.conn_id);
    bool may_write = now_resolved && now_access && *now_access >= Access::write &&
                     recheck_write_access(*core, caller, now_resolved->env.id).has_value();
    if (!may_write) {
      co_return fail(rejected(
          core, ctx, caller, req, tr("权限已变更", "Permissions changed"),
          RpcError::msg("read_only", tr("审批期间你的权限变了，写入已取消",
                                        "Your permissions changed while waiting for approval; "
                                        "the write was cancelled"))));
    }
  }
  bool must_confirm =
      caller.kind() == CallerKind::ui && (env.protected_ || prefs.confirm_writes_in_test);
  if (must_confirm) {
    RunRequest retry;
    retry.conn_id = req.conn_id;
    retry.db = req.db;
    retry.stmt = req.stmt;
    retry.confirm = req.confirm;
    auto confirmed = check_prior_approval(*core->approval_registry, retry,
                                          ApprovalEnv{env.id, env.name, env.protected_});
    if (!confirmed) co_return fail(std::move(confirmed.error()));
    if (!*confirmed) {
      auto estimate = co_await estimate_write(engine, db, req.stmt);
      std::string token =
          add_prior_confirmation(*core->approval_registry,
                                 PriorConfirmation{req.stmt, req.conn_id, req.db,
                                                   core->approval_registry->now() + kConfirmLife});
      Json statements = Json::array();
      for (const auto& s : classified->statements) {
        statements.push_back(Json{{"text", s.text}, {"write", s.write}});
      }
      Json data = Json::object();
      data["token"] = token;
      data["statement"] = req.stmt;
      data["estimate"] = estimate && *estimate ? Json(**estimate) : Json(nullptr);
      data["protected"] = env.protected_;
      data["envName"] = env.name;
      data["account"] = "write";
      data["statements"] = std::move(statements);
      RpcError err =
          RpcError::msg("needs_confirm", tr("写操作需要确认", "This write needs confirmation"));
      err.data = std::move(data);
      co_return fail(std::move(err));
    }
  }

  auto writer = co_await open_pooled(core, ctx, req.conn_id, true, req.db);
  if (!writer) co_return fail(writer.error());
  RunOptions options;
  options.max_rows = cap;
  options.timeout_ms = kRunTimeoutMs;
  options.read_only = false;
  auto out = co_await run(writer->engine, db, req.stmt, options);
  co_return finish_run(core, ctx, caller, req, std::move(out), true, std::nullopt, start);
}

Task<Result<Json>> execute_with_approval(CorePtr core, Ctx ctx, RunRequest run) {
  StatementRequest req;
  req.conn_id = std::move(run.conn_id);
  req.db = std::move(run.db);
  req.stmt = std::move(run.stmt);
  req.confirm = std::move(run.confirm);
  req.auto_limit = run.auto_limit;
  co_return co_await run_for_caller(std::move(core), std::move(ctx), std::move(run.origin),
                                    std::move(req));
}

Task<Result<Json>> run_page(CorePtr core, Ctx ctx, const Json& params, std::string conn_id,
                            std::string page, std::optional<std::string> count, std::uint64_t limit,
                            std::string_view method) {
  StatementRequest run;
  run.conn_id = std::move(conn_id);
  run.db = param_opt_str(params, "db");
  run.stmt = std::move(page);
  if (count) run.stmt += ";\n" + *count;
  run.limit = limit;
  run.reads_only = true;
  ToolCaller caller = request_origin(ctx, param_opt_str(params, "tabId"));
  auto record = co_await run_for_caller(core, ctx, std::move(caller), std::move(run));
  if (!record) co_return fail(record.error());
  const Json& results = (*record)["results"];
  if (!results.is_array() || results.empty()) {
    co_return fail(RpcError::msg("internal", std::string(method) + ": the page gave no result"));
  }
  co_return std::move(*record);
}

}  // namespace rz
