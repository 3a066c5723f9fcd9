#include "core/browse/run.h"

#include <chrono>

#include "base/after_answer.h"
#include "base/give_up.h"
#include "base/lang.h"
#include "base/stop_request.h"
#include "core/access/access.h"
#include "core/access/approvals.h"
#include "core/access/permit.h"
#include "core/access/tablet_push.h"
#include "core/access/trust_root.h"
#include "core/access/write_recheck.h"
#include "core/records/app_state.h"
#include "core/records/history.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/events.h"
#include "core/runtime/params.h"
#include "core/runtime/spaces.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/membership.h"
#include "core/workspace/object_access.h"
#include "core/workspace/pool.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "core/workspace/tunnel_pool.h"
#include "engines/ops.h"
#include "engines/result_json.h"

namespace rz {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kRunTimeoutMs = 120000;
constexpr auto kConfirmLife = std::chrono::seconds(600);
// From this size on the rows of an outside client's result go out as the
// engine's text; below it the tree its summary reads costs little.
constexpr std::size_t kTextRowsBytes = 16 * 1024;

std::uint64_t elapsed_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// `reading`: the call's reading of the statement, when it made one.
HistoryInput history_of(const RunRequest& req, std::string result, std::string kind,
                        std::shared_ptr<const sql::ScriptReading> reading = {}) {
  HistoryInput h;
  h.conn_id = req.conn_id;
  h.db = req.db;
  h.statement = req.stmt;
  h.result = std::move(result);
  h.kind = std::move(kind);
  h.reading = std::move(reading);
  return h;
}

RpcError rejected(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                  const RunRequest& req, std::string history_error, RpcError answer,
                  std::shared_ptr<const sql::ScriptReading> reading = {},
                  std::optional<EngineKind> engine = std::nullopt) {
  HistoryInput h = history_of(req, "rejected", "write", std::move(reading));
  h.engine = engine;
  h.error = std::move(history_error);
  (void)record_history(core, ctx, caller, h);
  return answer;
}

// The engine's outcome as the run record, recorded in the history.
Result<Json> finish_run(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                        const RunRequest& req, EngineKind engine,
                        const std::shared_ptr<const sql::ScriptReading>& reading,
                        EngineResult<std::vector<QueryResult>> out, bool write,
                        std::optional<std::uint64_t> limit, Clock::time_point start,
                        std::optional<CallerContext> approved_on = std::nullopt,
                        const std::string& pending_row = {}) {
  const char* account = write ? "write" : "read";
  std::uint64_t elapsed = elapsed_since(start);
  if (!out) {
    // Asked to stop, a run that failed was stopped: on the server its
    // statement was cancelled and undone, or never sent.
    RpcError err = req.stop && req.stop->requested() ? stopped_run_error()
                                                     : connect_error(std::move(out.error()));
    if (err.is(ErrorCode::connect))
      drop_pool_entries(*core, req.conn_id, err, current_workspace_id(core->spaces, ctx));
    HistoryInput h =
        history_of(req, err.is(ErrorCode::read_only) ? "rejected" : "error", account, reading);
    h.engine = engine;
    h.elapsed_ms = elapsed;
    h.error = err.message;
    h.approved_on = std::move(approved_on);
    if (write || !pending_row.empty())
      (void)settle_history(core, ctx, caller, pending_row, h);
    else
      (void)record_history_after_answer(core, ctx, caller, h);
    return fail(std::move(err));
  }
  HistoryInput h = history_of(req, "ok", account, reading);
  h.engine = engine;
  h.elapsed_ms = elapsed;
  h.approved_on = std::move(approved_on);
  h.rows = history_row_count(std::span<const QueryResult>(*out).first(
      std::min(out->size(), req.counted_results.value_or(out->size()))));
  Json results = Json::array();
  bool any_limited = false;
  // A person's answer is written out as it is: a tree of its rows, however
  // few, would only be read from the engine's text to be written out again.
  // An outside client's answer is read for its summary first, which takes
  // a small result's tree.
  const bool all_as_text = req.rows_as_text && caller.kind() == CallerKind::ui;
  for (auto& r : *out) {
    any_limited = any_limited || r.limited.has_value();
    if (req.rows_as_text && (all_as_text || r.rows.text_bytes() >= kTextRowsBytes))
      results.push_back(query_result_text_value(std::move(r)));
    else
      results.push_back(r.to_json());
  }
  // A write's row stood before it ran and is settled now; a read's is
  // written once the answer has gone.
  std::string history_id = write || !pending_row.empty()
                               ? settle_history(core, ctx, caller, pending_row, h)
                               : record_history_after_answer(core, ctx, caller, h);
  Json record = Json::object();
  // Room for every member first: a member added to a full object has the
  // ones before it copied, and the results may be large text.
  record.get_ref<Json::object_t&>().reserve(5);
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
              RpcError::msg(ErrorCode::cancelled, tr("用户在 Rozuzover 里拒绝了这次写入",
                                                     "The user denied this write in Rozuzover"))};
    case ApprovalOutcome::Kind::expired:
      return {tr("审批已过期", "Approval expired"),
              RpcError::msg(ErrorCode::approval_expired,
                            tr("这次写入 10 分钟内没有人批准，已过期，什么都没有写入。如果还需要，"
                               "请重新发起。",
                               "Nobody approved this write within 10 minutes: the request "
                               "expired and nothing was written. Ask again if it's still "
                               "needed."))};
    default:
      return {tr("审批已取消", "Approval cancelled"),
              RpcError::msg(ErrorCode::cancelled, tr("这次写入的审批已取消",
                                                     "The approval for this write was cancelled"))};
  }
}

// Enters the write as a pending approval, announces it and waits for a
// person's answer or the time limit. The guard goes before the write runs,
// so the front end sees the approval resolved whatever follows.
Task<ApprovalOutcome> wait_for_person(CorePtr core, ApprovalRecord record) {
  const std::chrono::seconds ttl = core->approvals.ttl.get();
  auto reg = approval_registry_of(*core);
  auto entered = create_pending_approval(*reg, std::move(record), ttl);
  emit_event(*core, Ctx::background(), "approval", approval_record(entered.record));
  push_approval_to_tablets(*core, entered.record.id);
  ApprovalGuard guard(reg, core, entered.record.id);
  guard.outcome = co_await wait_for_approval(reg, entered.record.id, std::move(entered.waiter),
                                             entered.deadline);
  co_return guard.outcome;
}

// What the steps before a run learnt: where the statement goes, what the
// person may do there, what the statement does and how many rows it may
// give.
struct RunPlan {
  std::shared_ptr<const AccessPermit> permit;
  EnginePtr reader;
  // The reading of a SQL text that the classification came from, which the
  // run and the history take too; none for other engines and for an
  // agent's text on its own rules.
  std::shared_ptr<const sql::ScriptReading> reading;
  // The same for a Redis, MongoDB or Elasticsearch text, which its run and
  // its write estimate take.
  std::shared_ptr<const EngineReading> engine_reading;
  Classification classified;
  Caller rules = Caller::person;
  // An agent's reading of a SQL text that is left to its run: a refusal
  // of the read is the write verdict.
  bool judged_by_run = false;
  std::uint64_t cap = 1;
};

// The same once the statement was read: its history row takes the
// reading.
RpcError rejected(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                  const RunRequest& req, const RunPlan& plan, std::string history_error,
                  RpcError answer) {
  return rejected(core, ctx, caller, req, std::move(history_error), std::move(answer), plan.reading,
                  plan.reader->kind());
}

// The history row of a read refused before anything ran.
RpcError refused_read(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                      const RunRequest& req, RpcError answer) {
  HistoryInput h = history_of(req, "rejected", "read");
  h.error = answer.message;
  (void)record_history(core, ctx, caller, h);
  return answer;
}

// The permit the run goes on under: the one its caller holds for this
// connection, else the run's own. Any statement reads data, whatever it
// goes on to do; a schema-only environment gives agents and outside
// clients its structure alone.
Result<RunPlan> access_step(const CorePtr& core, Ctx& ctx, const ToolCaller& caller,
                            const RunRequest& req) {
  RunPlan plan;
  if (req.permit && req.permit->conn_id == req.conn_id) {
    plan.permit = req.permit;
  } else {
    auto permit = access_permit(core, ctx, caller, req.conn_id, {PermitDoor::run});
    if (!permit) {
      if (!permit.error().by_rule) return fail(std::move(permit.error().answer));
      return fail(refused_read(core, ctx, caller, req, std::move(permit.error().answer)));
    }
    plan.permit = std::make_shared<const AccessPermit>(std::move(*permit));
  }
  ctx = with_permit(std::move(ctx), plan.permit);
  if (plan.permit->data_refusal) {
    return fail(refused_read(core, ctx, caller, req, *plan.permit->data_refusal));
  }
  return plan;
}

// Whether the statement reads or writes, judged on the read account by the
// caller's rules, and the row cap of the team settings.
Task<Result<RunPlan>> classification_step(const CorePtr& core, const Ctx& ctx,
                                          const RunRequest& req, RunPlan plan) {
  auto opened = co_await open_pooled(core, ctx, req.conn_id, false, req.db,
                                     permitted_connection(plan.permit));
  if (!opened) co_return fail(opened.error());
  plan.reader = opened->engine;
  plan.rules = req.agent_text ? Caller::agent : plan.permit->rules;
  const EngineKind kind = plan.reader->kind();
  plan.judged_by_run =
      plan.rules == Caller::agent && (kind == EngineKind::Postgres || kind == EngineKind::MySql);
  // The classifier's word alone costs no exchange; the agent's reading of
  // a text it calls a read comes with the run.
  const Caller judged_as = plan.judged_by_run ? Caller::person : plan.rules;
  if (kind == EngineKind::Postgres || kind == EngineKind::MySql) {
    if (judged_as == Caller::person) plan.reading = read_statements(plan.reader, req.stmt);
    auto classified =
        co_await classify(plan.reader, req.stmt, judged_as, req.db.value_or(""), plan.reading);
    if (!classified) co_return fail(connect_error(std::move(classified.error())));
    plan.classified = std::move(*classified);
  } else {
    auto read = co_await read_text(plan.reader, req.stmt, judged_as);
    if (!read) co_return fail(connect_error(std::move(read.error())));
    plan.engine_reading = std::move(*read);
    plan.classified = plan.engine_reading->classified;
  }

  const std::uint64_t max_rows = plan.permit->row_cap;
  plan.cap = req.limit && *req.limit < max_rows ? *req.limit : max_rows;
  if (plan.cap == 0) plan.cap = 1;
  co_return plan;
}

// The read's answer, or none when the run judged it a write (`plan` then
// says so, with the reason) and nothing ran.
Task<std::optional<Result<Json>>> run_read_step(const CorePtr& core, const Ctx& ctx,
                                                const ToolCaller& caller, const RunRequest& req,
                                                RunPlan& plan, const Prefs& prefs,
                                                Clock::time_point start) {
  RunOptions options;
  // Agents and outside clients read up to their row cap; the person's
  // editor limit applies to the person alone.
  if (caller.kind() != CallerKind::ui) {
    options.auto_limit = plan.cap;
  } else if (req.auto_limit && prefs.auto_limit.on) {
    options.auto_limit = std::min(prefs.auto_limit.rows, plan.cap);
  }
  options.max_rows = plan.cap;
  options.timeout_ms = statement_time_limit_ms(kRunTimeoutMs);
  options.read_only = true;
  options.caller = plan.rules;
  options.stop = req.stop;
  options.reading = plan.reading;
  options.engine_reading = plan.engine_reading;
  // The session is cleaned once the answer has gone out when the run's
  // answer is the call's (`rows_as_text`: nothing after it leases from the
  // same pool, which would wait for that clean-up). A run that may judge
  // an agent's read a write holds its clean-up until that is known: a
  // write's steps lease the session again, so it starts at once then.
  std::shared_ptr<AfterAnswer> held;
  if (req.rows_as_text) {
    if (plan.judged_by_run) held = std::make_shared<AfterAnswer>();
    options.after_answer = held ? held : ctx.after_answer;
  }
  const std::optional<std::uint64_t> applied = options.auto_limit;
  auto out = co_await run(plan.reader, req.db.value_or(""), req.stmt, options);
  if (!out && plan.judged_by_run && out.error().kind == EngineErrorKind::ReadOnly) {
    if (held) held->answered();
    plan.classified.write = true;
    plan.classified.reason = out.error().message;
    co_return std::nullopt;
  }
  if (held) AfterAnswer::leave(ctx.after_answer, [held] { held->answered(); });
  co_return finish_run(core, ctx, caller, req, plan.reader->kind(), plan.reading, std::move(out),
                       false, applied, start);
}

// The refusal of a write this request, this person's access or this kind of
// caller rules out before anyone is asked.
std::optional<RpcError> write_refusal(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                      const RunRequest& req, const RunPlan& plan) {
  if (req.reads_only) {
    return rejected(core, ctx, caller, req, plan, tr("只能运行读语句", "Only reads can run here"),
                    RpcError::msg(ErrorCode::bad_request,
                                  tr("这里只能运行读语句", "Only read statements can run here")));
  }
  const EnvRec& env = plan.permit->conn.env;
  if (plan.permit->member_access < Access::write) {
    return rejected(
        core, ctx, caller, req, plan, tr("只读权限", "Read-only access"),
        RpcError::make(ErrorCode::read_only,
                       tr("你在 ", "You have read-only access in ") + env.name +
                           tr(" 只有只读权限，不能执行写语句（", ": writes aren't allowed (") +
                           plan.permit->conn.body.name +
                           tr(" 的共享或你的角色）", "'s share or your role)")));
  }
  if (caller.kind() == CallerKind::agent) {
    return rejected(
        core, ctx, caller, req, plan, tr("Agent 不能直接写入", "The Agent can't write directly"),
        RpcError::msg(ErrorCode::forbidden,
                      tr("内置 Agent 不能执行写语句：用 propose_query 把语句交给用户确认",
                         "The built-in Agent can't run writes: hand the statement to the user "
                         "with propose_query")));
  }
  // Without this computer's read-write account the write can't run at all:
  // nobody is asked to confirm or approve it first.
  if (auto account = choose_account(plan.permit->conn, true); !account) {
    std::string why = account.error().message;
    return rejected(core, ctx, caller, req, plan, std::move(why), std::move(account.error()));
  }
  return std::nullopt;
}

// An outside client's write waits for a person's approval, unless the
// client may write without one outside protected environments. Answers the
// tablet that allowed it, when the answer came from one.
Task<Result<std::optional<CallerContext>>> approval_step(const CorePtr& core, Ctx& ctx,
                                                         const ToolCaller& caller,
                                                         const RunRequest& req, RunPlan& plan) {
  const EnvRec& env = plan.permit->conn.env;
  if (caller.auto_approve_writes && !env.is_protected) co_return std::optional<CallerContext>();
  auto estimate = co_await estimate_write_noted(plan.reader, req.db.value_or(""), req.stmt,
                                                kEstimateCountLimit, plan.engine_reading);
  ApprovalRecord record;
  record.source = caller_kind_text(caller.kind());
  if (caller.token_id)
    record.token_id = caller.token_id;
  else if (caller.grant_id)
    record.token_id = "grant:" + *caller.grant_id;
  record.token_name = caller.name;
  record.environment = ApprovalEnv{env.id, env.name, env.is_protected};
  record.conn_name = plan.permit->conn.body.name;
  record.db = req.db;
  record.statement = req.stmt;
  if (estimate) {
    record.estimate = estimate->rows;
    record.estimate_note = estimate->skipped;
  }
  {
    const Workspace& ws = *plan.permit->ws;
    record.workspace = ApprovalWorkspace{ws.id, workspace_display_name(ws), ws.team};
  }
  auto outcome = co_await wait_for_person(core, std::move(record));
  if (outcome.kind != ApprovalOutcome::Kind::allowed) {
    auto [history_error, answer] = unapproved(outcome.kind);
    co_return fail(
        rejected(core, ctx, caller, req, plan, std::move(history_error), std::move(answer)));
  }
  // The person allowed it, but the caller's access may have changed while
  // it waited: the permit is asked for again on the version of the
  // workspace in place now, and the token or grant read again, for the
  // environment the connection is in now (it may have moved). The write
  // then goes on under the permit given here.
  ctx = with_workspace_snapshot(core->spaces, ctx, true);
  auto again = access_permit(core, ctx, caller, req.conn_id, {PermitDoor::run, Access::write});
  bool may_write = again && again->member_access >= Access::write &&
                   recheck_write_access(*core, caller, again->conn.env.id).has_value();
  if (again) {
    plan.permit = std::make_shared<const AccessPermit>(std::move(*again));
    ctx = with_permit(ctx, plan.permit);
  }
  if (!may_write) {
    co_return fail(rejected(core, ctx, caller, req, plan, tr("权限已变更", "Permissions changed"),
                            RpcError::msg(ErrorCode::read_only,
                                          tr("审批期间你的权限变了，写入已取消",
                                             "Your permissions changed while waiting for approval; "
                                             "the write was cancelled"))));
  }
  std::optional<CallerContext> approved_on;
  if (outcome.source && outcome.source->screen) {
    const ScreenRef& s = *outcome.source->screen;
    approved_on = CallerContext{s.id, Json{{"name", s.name}}};
    if (s.platform) approved_on->record["platform"] = *s.platform;
  }
  co_return approved_on;
}

// Why a SQL text judged a write could not be read, when that is why: a
// misspelt read is treated as a write, and its answer should say so
// rather than leave the person or agent wondering what it writes.
std::optional<std::string> unreadable_write(const RunPlan& plan) {
  const EngineKind kind = plan.reader->kind();
  if (kind != EngineKind::Postgres && kind != EngineKind::MySql) return std::nullopt;
  const auto dialect = kind == EngineKind::Postgres ? sql::Dialect::Postgres : sql::Dialect::MySql;
  for (const auto& s : plan.classified.statements) {
    if (!s.write) continue;
    if (auto why = sql::unreadable_reason(dialect, s.text)) return why;
  }
  return std::nullopt;
}

// A read-only tool's refusal of a text that could not be read: it is no
// write to hand on elsewhere, only a statement to correct.
RpcError unreadable_refusal(RpcError refusal, const std::string& why) {
  refusal.message = tr("这条语句读不懂（" + why + "），不能当作读语句运行：请检查写法后再试",
                       "The statement could not be read (" + why +
                           "), so it does not run as a read: check how it is written");
  return refusal;
}

// A retry whose confirmation did not serve is told why, or the person
// would be asked again without knowing what went wrong.
std::string needs_confirm_text(ConfirmMiss miss) {
  switch (miss) {
    case ConfirmMiss::none:
      break;
    case ConfirmMiss::unknown:
      return tr("发来的确认已经用过，或不是这里给出的：这次写操作需要重新确认",
                "The confirmation sent was used already, or was not given here: this write needs "
                "a new confirmation");
    case ConfirmMiss::expired:
      return tr("发来的确认已过期（确认 10 分钟内有效）：这次写操作需要重新确认",
                "The confirmation sent has expired (a confirmation lasts 10 minutes): this write "
                "needs a new confirmation");
    case ConfirmMiss::other_write:
      return tr("发来的确认是给另一条语句、连接或数据库的，已用掉：这次写操作需要重新确认",
                "The confirmation sent was given for another statement, connection or database, "
                "and is used up: this write needs a new confirmation");
  }
  return tr("写操作需要确认", "This write needs confirmation");
}

// The person's write in a protected environment, or in any when the
// preferences ask for it, runs once the person confirmed it: the answer
// needs_confirm carries the token a second run sends back.
Task<Result<void>> confirmation_step(const CorePtr& core, const RunRequest& req,
                                     const RunPlan& plan, const Prefs& prefs) {
  const EnvRec& env = plan.permit->conn.env;
  if (!env.is_protected && !prefs.confirm_writes_in_test) co_return Result<void>{};
  ConfirmMiss miss = ConfirmMiss::none;
  auto confirmed = check_prior_approval(*approval_registry_of(*core), req,
                                        ApprovalEnv{env.id, env.name, env.is_protected}, &miss);
  if (!confirmed) co_return fail(std::move(confirmed.error()));
  if (*confirmed) co_return Result<void>{};
  auto estimate = co_await estimate_write(plan.reader, req.db.value_or(""), req.stmt,
                                          kEstimateCountLimit, plan.engine_reading);
  std::string token =
      add_prior_confirmation(*approval_registry_of(*core),
                             PriorConfirmation{req.stmt, req.conn_id, req.db,
                                               approval_registry_of(*core)->now() + kConfirmLife});
  Json statements = Json::array();
  for (const auto& s : plan.classified.statements) {
    statements.push_back(Json{{"text", s.text}, {"write", s.write}});
  }
  Json data = Json::object();
  data["token"] = token;
  data["statement"] = req.stmt;
  data["estimate"] = estimate && *estimate ? Json(**estimate) : Json(nullptr);
  data["protected"] = env.is_protected;
  data["envName"] = env.name;
  data["account"] = "write";
  data["statements"] = std::move(statements);
  std::string text = needs_confirm_text(miss);
  if (auto why = unreadable_write(plan)) {
    text = tr("这条语句读不懂（" + *why + "），所以按写操作处理。",
              "The statement could not be read (" + *why + "), so it counts as a write. ") +
           text;
  }
  RpcError err = RpcError::make(ErrorCode::needs_confirm, std::move(text));
  err.data = std::move(data);
  co_return fail(std::move(err));
}

Task<Result<Json>> run_write_step(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                  const RunRequest& req, const RunPlan& plan,
                                  Clock::time_point start,
                                  std::optional<CallerContext> approved_on) {
  auto writer =
      co_await open_pooled(core, ctx, req.conn_id, true, req.db, permitted_connection(plan.permit));
  if (!writer) co_return fail(writer.error());
  RunOptions options;
  options.max_rows = plan.cap;
  options.timeout_ms = statement_time_limit_ms(kRunTimeoutMs);
  options.read_only = false;
  options.stop = req.stop;
  options.reading = plan.reading;
  options.engine_reading = plan.engine_reading;
  // The run is in the history before the write goes out, so that a
  // program that ends, or is killed, before its server answers leaves it;
  // the answer settles the row.
  HistoryInput pending = history_of(req, "error", "write", plan.reading);
  pending.engine = writer->engine->kind();
  pending.approved_on = approved_on;
  const std::string row = record_pending_history(core, ctx, caller, pending);
  // A write that the program's end overtakes (its call answered and its
  // task given up while the server may still be running the statement)
  // settles its row as one whose outcome is not known.
  struct Overtaken {
    const CorePtr& core;
    const Ctx& ctx;
    const ToolCaller& caller;
    const HistoryInput& pending;
    const std::string& row;
    Clock::time_point start;
    bool ran = false;
    ~Overtaken() {
      if (ran) return;
      try {
        HistoryInput h = pending;
        h.elapsed_ms = elapsed_since(start);
        h.error = unsettled_write_error().message;
        (void)settle_history(core, ctx, caller, row, h);
      } catch (...) {
      }
    }
  } overtaken{core, ctx, caller, pending, row, start};
  // Given up on from here until its answer is known, the call says that
  // the write may have been done.
  auto held = GiveUpAnswer::hold(ctx.give_up, [] { return unsettled_write_error(); });
  auto out = co_await run(writer->engine, req.db.value_or(""), req.stmt, options);
  overtaken.ran = true;
  // A run given up on (its task aborted: the program's end, or a stop its
  // server did not heed) fails for that alone; its write may still have
  // been done, or be going on.
  if (!out &&
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    HistoryInput h = pending;
    h.elapsed_ms = elapsed_since(start);
    h.error = unsettled_write_error().message;
    (void)settle_history(core, ctx, caller, row, h);
    co_return fail(unsettled_write_error());
  }
  auto answer = finish_run(core, ctx, caller, req, writer->engine->kind(), plan.reading,
                           std::move(out), true, std::nullopt, start, std::move(approved_on), row);
  held.release();
  co_return answer;
}

}  // namespace

std::uint64_t statement_time_limit_ms(std::uint64_t standard) {
  if (auto ms = allowed_env_millis("ROZUZOVER_RUN_TIMEOUT_MS"); ms && ms->count() > 0)
    return static_cast<std::uint64_t>(ms->count());
  return standard;
}

std::chrono::milliseconds run_time_limit() {
  return std::chrono::milliseconds(statement_time_limit_ms(kRunTimeoutMs));
}

RpcError stopped_run_error() {
  return RpcError::msg(ErrorCode::cancelled, tr("已取消", "Cancelled"));
}

RpcError unsettled_write_error() {
  return RpcError::msg(
      ErrorCode::timeout,
      tr("没等到服务器回应这次写入就停止了等待：不知道它是否已经执行（可能执行了一部分）。"
         "再次运行之前请先查看数据",
         "Stopped waiting before the server answered this write: whether it was done (in full "
         "or in part) is not known. Look at the data before running it again"));
}

std::optional<std::uint64_t> history_row_count(std::span<const QueryResult> results) {
  std::uint64_t n = 0;
  for (const auto& r : results) {
    if (r.affected) {
      n += *r.affected;
      continue;
    }
    n += r.rows.size();
    if (r.docs) n += r.docs->size();
  }
  return n;
}

Task<Result<Json>> run_for_caller(CorePtr core, Ctx ctx, ToolCaller caller, RunRequest req,
                                  std::optional<WriteRefusal> refusal) {
  auto start = Clock::now();
  // Everything up to a wait for a person is decided on one version of the
  // workspace: the connection, its environment and the access to it
  // cannot come from two.
  ctx = with_workspace_snapshot(core->spaces, ctx);
  // Listed while it runs, so that the program's stop can end its statement
  // on the server and the run can answer what became of it.
  if (!req.stop) req.stop = std::make_shared<StopRequest>();
  auto listed = core->statement_runs.list(req.stop);
  auto allowed = access_step(core, ctx, caller, req);
  if (!allowed) co_return fail(std::move(allowed.error()));
  auto plan = co_await classification_step(core, ctx, req, std::move(*allowed));
  if (!plan) co_return fail(std::move(plan.error()));
  Prefs prefs = core->prefs.copy();
  if (!plan->classified.write) {
    auto read = co_await run_read_step(core, ctx, caller, req, *plan, prefs, start);
    if (read) co_return std::move(*read);
  }
  if (refusal) {
    RpcError answer = std::move(refusal->answer);
    if (auto why = unreadable_write(*plan)) answer = unreadable_refusal(std::move(answer), *why);
    co_return fail(rejected(core, ctx, caller, req, *plan, std::move(refusal->history_error),
                            std::move(answer)));
  }
  if (auto refused = write_refusal(core, ctx, caller, req, *plan))
    co_return fail(std::move(*refused));
  std::optional<CallerContext> approved_on;
  if (caller.kind() == CallerKind::mcp) {
    auto approved = co_await approval_step(core, ctx, caller, req, *plan);
    if (!approved) co_return fail(std::move(approved.error()));
    approved_on = std::move(*approved);
  }
  if (caller.kind() == CallerKind::ui) {
    auto confirmed = co_await confirmation_step(core, req, *plan, prefs);
    if (!confirmed) co_return fail(std::move(confirmed.error()));
  }
  co_return co_await run_write_step(core, ctx, caller, req, *plan, start, std::move(approved_on));
}

PermitAnswer view_permit(const CorePtr& core, const Ctx& ctx, const std::string& conn_id) {
  return access_permit(core, ctx, request_origin(ctx, std::nullopt), conn_id, {PermitDoor::view});
}

Task<Result<Json>> run_page(CorePtr core, Ctx ctx, std::optional<std::string> db,
                            std::optional<std::string> tab, std::string conn_id, std::string page,
                            std::optional<std::string> count, std::uint64_t limit,
                            std::string_view method, std::shared_ptr<const AccessPermit> permit) {
  RunRequest run;
  run.conn_id = std::move(conn_id);
  run.db = std::move(db);
  run.stmt = std::move(page);
  if (count) run.stmt += ";\n" + *count;
  run.counted_results = 1;
  run.limit = limit;
  run.auto_limit = false;
  run.reads_only = true;
  run.permit = std::move(permit);
  ToolCaller caller = request_origin(ctx, std::move(tab));
  auto record = co_await run_for_caller(core, ctx, std::move(caller), std::move(run));
  if (!record) {
    // The page and its count are the view's own two statements: which of
    // them failed means nothing to whoever reads the error.
    RpcError error = std::move(record.error());
    for (std::string_view numbered : {"statement 1: ", "statement 2: "}) {
      if (error.message.starts_with(numbered)) {
        error.message.erase(0, numbered.size());
        break;
      }
    }
    co_return fail(std::move(error));
  }
  const Json& results = (*record)["results"];
  if (!results.is_array() || results.empty()) {
    co_return fail(
        RpcError::msg(ErrorCode::internal, std::string(method) + ": the page gave no result"));
  }
  co_return std::move(*record);
}

}  // namespace rz
