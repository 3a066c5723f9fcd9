// The methods the core carries out itself.
//
// The methods here join steps of more than one subsystem, or belong to the
// core runtime and the shell; the table (method_rows.cpp) reads their
// parameters like any other handler's. The arms of export and
// team.audit.export read through the declarations' view in an order of
// their own, because what they read depends on what they read first.
#include "core/entry/methods.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>

#include "base/give_up.h"
#include "base/lang.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "core/access/access.h"
#include "core/access/approvals.h"
#include "core/access/grant_rows.h"
#include "core/agent/agent.h"
#include "core/browse/browse.h"
#include "core/browse/file_results.h"
#include "core/browse/run.h"
#include "core/claude_accounts/accounts.h"
#include "core/mcp/mcp.h"
#include "core/records/app_state.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/runtime/method_table.h"
#include "core/runtime/params.h"
#include "core/share/share.h"
#include "core/team/team.h"
#include "core/workspace/scope.h"
#include "core/workspace/workspace.h"

namespace rz {

namespace {

// Schemes the system opener may be handed: anything else (file:, custom
// schemes) can start programs.
bool openable_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = to_ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

Task<Result<Json>> prefs_set(CorePtr core, Ctx ctx, ReadParams patch) {
  // The patch is stored as given: the preferences' own reading takes the
  // members it knows.
  const Json* sent = patch.sent_value();
  auto turn = co_await core->prefs.turn();
  auto change =
      core->prefs.change(turn, [sent](Prefs& p) { read_prefs(p, sent ? *sent : Json()); });
  if (!change) co_return fail(change.error());
  turn.release();
  const Prefs& old_prefs = change->before;
  const Prefs& new_prefs = change->after;

  if (patch.value("model")) {
    AccountScope scope;
    {
      auto ws = current_workspace(core->spaces, ctx);
      scope = account_scope(*core, *ws);
      ws.drop();
    }
    log_if_failed(kv_put_json(*core->store, agent_choice_key(scope), core->prefs.copy().model),
                  "storing the agent model choice");
  }
  if (old_prefs.mcp_port != new_prefs.mcp_port || old_prefs.mcp_enabled != new_prefs.mcp_enabled) {
    auto task = [](CorePtr core, Ctx ctx) -> Task<void> {
      co_await reconfigure_mcp_server(core, ctx);
    };
    spawn_detached(core->work, core->executor, task(core, ctx.for_spawn()), "mcp reconfigure");
  }
  if (old_prefs.claude_path != new_prefs.claude_path) {
    auto task = [](CorePtr core, Ctx ctx) -> Task<void> {
      // The refresh publishes the status itself and never fails.
      (void)co_await claude_refresh(core, ctx);
    };
    spawn_detached(core->work, core->executor, task(core, ctx.for_spawn()), "claude refresh");
  }
  auto answer = prefs_json(new_prefs);
  if (!answer) co_return fail(answer.error());
  (*answer)["model"] = resolve_agent_choice(core, ctx);
  co_return *answer;
}

Result<void> app_open_url(const CorePtr& core, const Ctx&, const std::string& url) {
  if (!openable_url(url)) {
    return fail(RpcError::msg(ErrorCode::bad_request,
                              tr("只能打开 http、https 和 mailto 地址",
                                 "Only http, https and mailto addresses can be opened")));
  }
  return core->host->open_url(url);
}

Result<void> app_copy(const CorePtr& core, const Ctx&, const std::string& text) {
  return core->host->copy_text(text);
}

namespace {

// The filters of a file dialog, in order.
std::vector<DialogFilter> dialog_filters(const ReadParams& params) {
  std::vector<DialogFilter> out;
  for (const ReadParams& element : params.elements("filters")) {
    DialogFilter f;
    f.name = element.text("name").value_or("");
    if (const Json* extensions = element.value("extensions")) {
      for (const Json& ext : *extensions) {
        if (ext.is_string()) f.extensions.push_back(ext.get<std::string>());
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

Task<Result<Json>> app_save_dialog(CorePtr core, Ctx, std::string name, ReadParams params) {
  auto host = core->host;
  auto show = [host, name, filters = dialog_filters(params)] {
    return host->save_dialog(name, filters);
  };
  auto path = co_await run_blocking(core->blocking, std::move(show));
  Json out = Json::object();
  out["path"] = path ? Json(*path) : Json(nullptr);
  co_return out;
}

namespace {

constexpr std::uintmax_t kDialogTextLimit = 4194304;

// The whole file as text when it is below 4 MiB and valid UTF-8.
std::optional<std::string> read_small_text(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size >= kDialogTextLimit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || text.size() >= kDialogTextLimit || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

Task<Result<Json>> app_open_dialog(CorePtr core, Ctx, ReadParams params) {
  auto host = core->host;
  auto show = [host, filters = dialog_filters(params)] {
    std::pair<std::optional<std::string>, std::optional<std::string>> out;
    out.first = host->open_dialog(filters);
    if (out.first) out.second = read_small_text(*out.first);
    return out;
  };
  auto chosen = co_await run_blocking(core->blocking, std::move(show));
  Json out = Json::object();
  out["path"] = chosen.first ? Json(*chosen.first) : Json(nullptr);
  out["text"] = chosen.second ? Json(*chosen.second) : Json(nullptr);
  co_return out;
}

Result<void> app_locale(const CorePtr& core, const Ctx& ctx,
                        const std::optional<std::string>& lang) {
  bool english = lang == "en";
  Lang asked = english ? Lang::en : Lang::zh;
  if (asked == ui_lang()) return {};
  if (auto r = kv_put(*core->store, "locale", std::string(english ? "en" : "zh")); !r) {
    return fail(r.error());
  }
  set_ui_lang(asked);
  emit_event(*core, ctx, "locale", Json{{"lang", english ? "en" : "zh"}});
  emit_event(*core, ctx, "mcp", mcp_status(core, ctx));
  {
    auto ws = current_workspace(core->spaces, ctx);
    Json view = workspace_kind_view(*ws);
    emit_event(*core, ctx, "workspace", std::move(view));
    ws.drop();
  }
  return {};
}

Task<Result<Json>> app_update(CorePtr core, Ctx, std::string action) {
  if (action != "check" && action != "install" && action != "status") {
    co_return fail(RpcError::make(ErrorCode::bad_request, "app.update: do " + action + "?"));
  }
  Json status = co_await core->host->update(action);
  if (action == "install" && status.is_object()) {
    auto err = status.find("error");
    if (err != status.end() && err->is_string()) {
      co_return fail(RpcError::make(ErrorCode::update, err->get<std::string>()));
    }
  }
  co_return status;
}

Result<void> accounts_dismiss_note(const CorePtr& core, const Ctx&) {
  auto r = kv_delete(*core->store, "claude_token_removed");
  if (!r) return fail(r.error());
  return {};
}

Task<Result<Json>> switch_workspace(CorePtr core, Ctx ctx, std::string id) {
  auto switched = co_await ws_switch(core, ctx, id);
  if (!switched) co_return fail(switched.error());
  co_return tree_get(core, ctx.in_workspace(id));
}

Task<Result<void>> delete_from_tree(CorePtr core, Ctx ctx, std::string id) {
  if (auto r = co_await object_delete(core, ctx, std::move(id)); !r) co_return fail(r.error());
  co_return co_await tree_refresh(core, ctx);
}

Task<Result<void>> conn_delete(CorePtr core, Ctx ctx, std::string id) {
  if (auto r = co_await delete_from_tree(core, ctx, std::move(id)); !r) co_return fail(r.error());
  // The connection may have been shared; its removal reaches the team. The
  // removal is stored whatever the push answers.
  log_if_failed(co_await push_shares_task(core, ctx), "pushing the team's shares");
  co_return Result<void>{};
}

Task<Result<void>> tunnel_reconnect(CorePtr core, Ctx ctx, std::string tunnel_id) {
  if (auto r = tunnel_close(core, ctx, tunnel_id); !r) co_return fail(r.error());
  co_return co_await tunnel_connect(core, ctx, std::move(tunnel_id));
}

// How long a run asked to stop may take to answer before it is given up on.
constexpr auto kStopAnswerWait = std::chrono::seconds(2);

// Waits for the run's end and, once a stop is asked for, at most
// kStopAnswerWait more; true when the run ended. Each wait is one waker
// that the first of its two ends calls, so a run that ends on its own
// leaves no other wait behind to be torn down, and the call goes on on the
// thread that ended the run.
Task<bool> run_ended(JoinHandle<Result<Json>> handle, std::shared_ptr<StopRequest> stop) {
  if (handle.finished()) co_return true;
  auto kept = std::make_shared<Waker>();
  auto until_stop = [handle, stop, kept](Waker wake) {
    *kept = wake;
    stop->wake_when_raised(wake);
    handle.wake_when_finished(std::move(wake));
  };
  auto forget = [stop](const Waker& wake) { stop->forget(wake); };
  co_await detail::suspend_until(std::move(until_stop), std::move(forget));
  stop->forget(*kept);
  if (handle.finished()) co_return true;
  // Asked to stop: the run gets a moment to answer what became of it.
  auto timer =
      std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, kStopAnswerWait);
  co_return co_await finished_before(std::move(handle), std::move(timer));
}

// A run goes on when its caller goes away, except when the program ends:
// then it is aborted at once, while the executors still run its session's
// end and the cancel on its server.
struct RunLeftAtTheEnd {
  const JoinHandle<Result<Json>>& run;
  std::shared_ptr<Watched<bool>> ending;
  ~RunLeftAtTheEnd() {
    if (!run.finished() && ending->get()) run.abort();
  }
};

namespace {

// The confirmation of a write, as its needs_confirm error gave it: none
// without a token.
std::optional<RunConfirm> run_confirm(const ReadParams& confirm) {
  auto token = confirm.text("token");
  if (!token) return std::nullopt;
  return RunConfirm{std::move(*token), confirm.text("envName")};
}

}  // namespace

Task<Result<Json>> run_call(CorePtr core, Ctx ctx, std::optional<std::string> tab,
                            std::string conn_id, std::optional<std::string> db, std::string stmt,
                            ReadParams confirm, bool auto_limit) {
  ToolCaller caller = request_origin(ctx, tab);
  RunRequest run;
  run.conn_id = std::move(conn_id);
  run.db = std::move(db);
  run.stmt = std::move(stmt);
  run.confirm = run_confirm(confirm);
  run.auto_limit = auto_limit;
  run.rows_as_text = true;

  auto stop = std::make_shared<StopRequest>();
  run.stop = stop;
  // The run's task is this call's work: what it holds for a give-up is
  // the call's, for its shell and for the give-up below.
  auto give_up = ctx.give_up ? ctx.give_up : std::make_shared<GiveUpAnswer>();
  Ctx run_ctx = ctx.for_spawn();
  run_ctx.give_up = give_up;
  run_ctx.after_answer = ctx.after_answer;
  auto handle = spawn(core->executor,
                      run_for_caller(core, std::move(run_ctx), std::move(caller), std::move(run)));
  RunLeftAtTheEnd left{handle, core->ending};
  std::optional<std::uint64_t> run_id;
  if (tab) run_id = core->statement_runs.add(*tab, handle.abort_handle(), stop);
  // Asked to stop, the run ends its statement on the server and answers
  // what became of it; one that has not answered a moment later (its
  // server does not) is given up on.
  const bool ended = co_await run_ended(handle, stop);
  if (tab) core->statement_runs.remove(*tab, *run_id);
  if (!ended) {
    // A write already on its server answers that it may have been done.
    std::optional<RpcError> held = give_up->answer();
    handle.abort();
    co_return fail(held ? std::move(*held) : stopped_run_error());
  }
  auto outcome = co_await handle.take();
  if (!outcome) {
    if (outcome.error().cancelled())
      co_return fail(RpcError::msg(ErrorCode::cancelled, tr("已取消", "Cancelled")));
    co_return fail(RpcError::make(ErrorCode::internal, outcome.error().text));
  }
  co_return std::move(*outcome);
}

Result<void> cancel_runs(const CorePtr& core, const Ctx&, const std::string& tab_id) {
  core->statement_runs.cancel(tab_id);
  return {};
}

Task<Result<Json>> arm_export(CorePtr core, Ctx ctx, ReadParams params) {
  bool inline_answer = params.flag("inline", false);
  if (inline_answer) {
    auto format = params.need_text("format");
    if (!format) co_return fail(format.error());
    auto conn = params.need_text("connId");
    if (!conn) co_return fail(conn.error());
    auto db = params.filled_text("db");
    auto stmt = params.need_text("stmt");
    if (!stmt) co_return fail(stmt.error());
    std::string name = params.text("name").value_or("export." + *format);
    co_return co_await file_result(core, ctx, name, *format, *conn, db, *stmt);
  }
  auto conn = params.need_text("connId");
  if (!conn) co_return fail(conn.error());
  auto db = params.filled_text("db");
  auto stmt = params.need_text("stmt");
  if (!stmt) co_return fail(stmt.error());
  auto format = params.need_text("format");
  if (!format) co_return fail(format.error());
  auto path = params.need_text("path");
  if (!path) co_return fail(path.error());
  co_return co_await export_result(core, ctx, *format, *conn, db, *stmt, *path);
}

Task<Result<Json>> tools_status_answer(CorePtr core, Ctx ctx) {
  auto handle = tools_status(core, ctx, core->executor);
  co_return map_internal_error(co_await handle.join());
}

McpServerSteps McpServerSteps::of_server() { return {reconfigure_mcp_server, mcp_port_in_use}; }

Task<Result<Json>> McpConfigure::operator()(CorePtr core, Ctx ctx,
                                            std::optional<std::uint64_t> port,
                                            std::optional<bool> enabled,
                                            McpServerSteps server) const {
  // One turn from the first change to putting the port back: a prefs.set
  // cannot land in between and be undone by the put-back.
  auto turn = co_await core->prefs.turn();
  Json patch = Json::object();
  if (port) patch["mcpPort"] = *port;
  if (enabled) patch["mcpEnabled"] = *enabled;
  auto change = core->prefs.change(turn, [&patch](Prefs& p) { read_prefs(p, patch); });
  if (!change) co_return fail(std::move(change.error()));
  // The server reads the live record, which is the stored one by now.
  co_await server.reconfigure(core, ctx);
  if (port && server.port_in_use(*core)) {
    const std::uint16_t old_port = change->before.mcp_port;
    std::string text = std::to_string(change->after.mcp_port);
    auto in_use = RpcError::make(ErrorCode::port_in_use,
                                 tr("端口 " + text + " 已被占用", "Port " + text + " is in use"));
    if (change->after.mcp_port == old_port) co_return fail(std::move(in_use));
    auto back = core->prefs.change(turn, [old_port](Prefs& p) { p.mcp_port = old_port; });
    // A store that refuses the old port keeps the new one, in memory too,
    // and the server stays as it was applied.
    if (!back) co_return fail(std::move(back.error()));
    co_await server.reconfigure(core, ctx);
    co_return fail(std::move(in_use));
  }
  turn.release();
  co_return mcp_status(core, ctx);
}

Result<void> mcp_tokens_revoke(const CorePtr& core, const Ctx&, const std::string& id) {
  auto r = delete_mcp_token(*core->store, id);
  if (!r) return fail(r.error());
  // An id that names no token revoked nothing: saying so keeps a person
  // from trusting a token gone that still works.
  if (*r == 0) {
    return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个 token", "No such token")));
  }
  // What the token asked to write and nobody approved yet ends with it.
  if (auto n = cancel_token_approvals(*approval_registry_of(*core), id))
    spdlog::info("{} writes of a revoked MCP token waiting for approval were cancelled", n);
  return {};
}

Task<Result<void>> team_cancel_invite(CorePtr core, Ctx ctx, std::string member_id) {
  auto r = co_await team_remove(core, ctx, std::move(member_id), true);
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

Result<Json> team_settings(const CorePtr& core, const Ctx& ctx) {
  auto ws = current_workspace(core->spaces, ctx);
  auto out = serialize_team_settings(ws->settings);
  ws.drop();
  return out;
}

Task<Result<Json>> arm_team_audit_export(CorePtr core, Ctx ctx, ReadParams params) {
  Json filter = audit_filter(params.object("filter"));
  bool inline_answer = params.flag("inline", false);
  if (inline_answer) {
    std::string name = audit_file_name(params.text("name"));
    FileWriter writer = [core, ctx, filter](std::string path) {
      return audit_export_csv(core, ctx, filter, std::move(path));
    };
    co_return co_await inline_file_answer(core, std::move(name), "csv", std::move(writer));
  }
  auto path = params.need_text("path");
  if (!path) co_return fail(path.error());
  co_return co_await audit_export_csv(core, ctx, filter, *path);
}

}  // namespace rz
