// The dispatcher and the arms it carries out itself.
//
// Every other method's arm is in method_table.cpp: it reads its parameters
// and calls one handler. The arms here do more than one step, or belong to
// the core runtime and the shell.
#include "core/runtime/dispatcher.h"

#include "core/access/access.h"
#include "core/agent/agent.h"
#include "core/browse/browse.h"
#include "core/claude_accounts/accounts.h"
#include "core/mcp/mcp.h"
#include "core/records/app_state.h"
#include "core/runtime/core.h"
#include "core/records/file_results.h"
#include "core/runtime/kv.h"
#include "base/lang.h"
#include "core/runtime/method_table.h"
#include "core/runtime/params.h"
#include "core/runtime/rows.h"
#include "core/share/share.h"
#include "core/team/team.h"
#include "core/workspace/workspace.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>

namespace rz {

Task<Result<Json>> dispatch(CorePtr core, Ctx ctx, std::string method, Json params) {
  const MethodEntry* entry = find_method(method);
  if (!entry) co_return fail(RpcError::make("not_found", "unknown method " + method));
  ctx.method = method;
  try {
    co_return co_await entry->arm(std::move(core), std::move(ctx), std::move(params));
  } catch (const std::exception& e) {
    // No handler is meant to throw; one that does fails its own call only.
    spdlog::error("{}: {}", method, e.what());
    co_return fail(RpcError::make("internal", e.what()));
  }
}

namespace {

Json empty() { return Json::object(); }

Result<Json> empty_or(Result<void> r) {
  if (!r) return fail(r.error());
  return empty();
}

// Schemes the system opener may be handed: anything else (file:, custom
// schemes) can start programs.
bool openable_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

Task<Result<Json>> arm_app_state(CorePtr core, Ctx ctx, Json) { co_return app_state(core, ctx); }

Task<Result<Json>> arm_prefs_set(CorePtr core, Ctx ctx, Json params) {
  Json patch = param_copy(params, "patch");
  auto change = core->change_prefs([&patch](Prefs& p) { read_prefs(p, patch); });
  if (!change) co_return fail(change.error());
  const Prefs& old_prefs = change->before;
  const Prefs& new_prefs = change->after;

  if (patch.is_object() && patch.contains("model") && !patch["model"].is_null()) {
    AccountScope scope;
    {
      auto ws = current_workspace(core->spaces, ctx);
      scope = account_scope(*core, *ws);
      ws.drop();
    }
    Json model;
    {
      std::shared_lock l(core->prefs_lock);
      model = core->prefs.model;
    }
    (void)kv_put_json(*core->store, agent_choice_key(scope), model);
  }
  if (old_prefs.mcp_port != new_prefs.mcp_port || old_prefs.mcp_enabled != new_prefs.mcp_enabled) {
    auto task = [](CorePtr core, Ctx ctx) -> Task<void> {
      (void)co_await reconfigure_mcp_server(core, ctx);
    };
    spawn_detached(core->executor, task(core, ctx.for_spawn()), "mcp reconfigure");
  }
  if (old_prefs.claude_path != new_prefs.claude_path) {
    auto task = [](CorePtr core, Ctx ctx) -> Task<void> { (void)co_await claude_refresh(core, ctx); };
    spawn_detached(core->executor, task(core, ctx.for_spawn()), "claude refresh");
  }
  auto answer = prefs_json(new_prefs);
  if (!answer) co_return fail(answer.error());
  (*answer)["model"] = resolve_agent_choice(core, ctx);
  co_return *answer;
}

Task<Result<Json>> arm_app_open_url(CorePtr core, Ctx, Json params) {
  auto url = param_str(params, "url");
  if (!url) co_return fail(url.error());
  if (!openable_url(*url)) {
    co_return fail(RpcError::msg("bad_request", tr("只能打开 http、https 和 mailto 地址",
                                                   "Only http, https and mailto addresses can be opened")));
  }
  auto r = core->host->open_url(*url);
  if (!r) co_return fail(RpcError::make("internal", r.error()));
  co_return empty();
}

Task<Result<Json>> arm_app_copy(CorePtr core, Ctx, Json params) {
  auto text = param_str(params, "text");
  if (!text) co_return fail(text.error());
  auto r = core->host->copy_text(*text);
  if (!r) co_return fail(RpcError::make("internal", r.error()));
  co_return empty();
}

Task<Result<Json>> arm_app_save_dialog(CorePtr core, Ctx, Json params) {
  std::string name = param_text(params, "defaultName").value_or("export");
  Json filters = param_copy(params, "filters");
  auto host = core->host;
  auto show = [host, name, filters] { return host->save_dialog(name, filters); };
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

Task<Result<Json>> arm_app_open_dialog(CorePtr core, Ctx, Json params) {
  Json filters = param_copy(params, "filters");
  auto host = core->host;
  auto show = [host, filters] {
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

Task<Result<Json>> arm_app_locale(CorePtr core, Ctx ctx, Json params) {
  const Json* lang = param_value(params, "lang");
  bool english = lang && lang->is_string() && *lang == "en";
  Lang asked = english ? Lang::en : Lang::zh;
  if (asked == ui_lang()) co_return empty();
  if (auto r = kv_put(*core->store, "locale", std::string(english ? "en" : "zh")); !r) {
    co_return fail(r.error());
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
  co_return empty();
}

Task<Result<Json>> arm_app_update(CorePtr core, Ctx, Json params) {
  std::string action = param_text(params, "do").value_or("status");
  if (action != "check" && action != "install" && action != "status") {
    co_return fail(RpcError::make("bad_request", "app.update: do " + action + "?"));
  }
  Json status = co_await core->host->update(action);
  if (action == "install" && status.is_object()) {
    auto err = status.find("error");
    if (err != status.end() && err->is_string()) {
      co_return fail(RpcError::make("update", err->get<std::string>()));
    }
  }
  co_return status;
}

Task<Result<Json>> arm_accounts_dismiss_note(CorePtr core, Ctx, Json) {
  auto r = kv_delete(*core->store, "claude_token_removed");
  if (!r) co_return fail(r.error());
  co_return empty();
}

Task<Result<Json>> arm_ws_switch(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(id.error());
  auto switched = co_await ws_switch(core, ctx, *id);
  if (!switched) co_return fail(switched.error());
  co_return tree_get(core, ctx.in_workspace(*id));
}

Task<Result<Json>> arm_env_reorder(CorePtr core, Ctx ctx, Json params) {
  Json ids_value = param_copy(params, "ids");
  if (!ids_value.is_array()) {
    co_return fail(invalid_data_error(std::string("ids: expected a list of texts, found ") +
                                      ids_value.type_name()));
  }
  std::vector<std::string> ids;
  for (const auto& v : ids_value) {
    if (!v.is_string()) {
      co_return fail(invalid_data_error(std::string("ids: expected a text, found ") +
                                        v.type_name()));
    }
    ids.push_back(v.get<std::string>());
  }
  co_return empty_or(co_await env_reorder(core, ctx, std::move(ids)));
}

Task<Result<Json>> arm_conn_delete(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(id.error());
  if (auto r = co_await object_delete(core, ctx, *id); !r) co_return fail(r.error());
  if (auto r = co_await tree_refresh(core, ctx); !r) co_return fail(r.error());
  (void)co_await push_shares_task(core, ctx);
  co_return empty();
}

Task<Result<Json>> arm_mongo_pipelines_delete(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(id.error());
  if (auto r = co_await object_delete(core, ctx, *id); !r) co_return fail(r.error());
  if (auto r = co_await tree_refresh(core, ctx); !r) co_return fail(r.error());
  co_return empty();
}

Task<Result<Json>> arm_tunnel_connect(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "tunnelId");
  if (!id) co_return fail(id.error());
  if (auto r = tunnel_close(core, ctx, *id); !r) co_return fail(r.error());
  co_return empty_or(co_await tunnel_connect(core, ctx, *id));
}

namespace {

Task<Result<Json>> run_statement_task(CorePtr core, Ctx ctx, RunRequest run) {
  co_return co_await execute_with_approval(std::move(core), std::move(ctx), std::move(run));
}

}  // namespace

Task<Result<Json>> arm_run(CorePtr core, Ctx ctx, Json params) {
  auto tab = param_opt_str(params, "tabId");
  RunRequest run;
  run.origin = request_origin(ctx, tab);
  auto conn = param_str(params, "connId");
  if (!conn) co_return fail(conn.error());
  run.conn_id = *conn;
  run.db = param_opt_str(params, "db");
  auto stmt = param_str(params, "stmt");
  if (!stmt) co_return fail(stmt.error());
  run.stmt = *stmt;
  run.confirm = read_run_confirm(params);
  run.auto_limit = param_switch(params, "autoLimit", true);

  auto handle = spawn(core->executor, run_statement_task(core, ctx.for_spawn(), std::move(run)));
  std::optional<std::uint64_t> run_id;
  if (tab) run_id = core->statement_runs.add(*tab, handle.abort_handle());
  auto outcome = co_await handle.join();
  if (tab) core->statement_runs.remove(*tab, *run_id);
  if (!outcome) {
    if (outcome.error().cancelled()) co_return fail(RpcError::msg("cancelled", tr("已取消", "Cancelled")));
    co_return fail(RpcError::make("internal", outcome.error().text));
  }
  co_return std::move(*outcome);
}

Task<Result<Json>> arm_cancel(CorePtr core, Ctx, Json params) {
  auto tab = param_str(params, "tabId");
  if (!tab) co_return fail(tab.error());
  core->statement_runs.cancel(*tab);
  co_return empty();
}

Task<Result<Json>> arm_explain(CorePtr core, Ctx ctx, Json params) {
  auto conn = param_str(params, "connId");
  if (!conn) co_return fail(conn.error());
  auto db = param_opt_str(params, "db");
  auto stmt = param_str(params, "stmt");
  if (!stmt) co_return fail(stmt.error());
  co_return co_await run_explain(core, ctx, *conn, db, *stmt);
}

Task<Result<Json>> arm_export(CorePtr core, Ctx ctx, Json params) {
  bool inline_answer = param_switch(params, "inline", false);
  if (inline_answer) {
    auto format = param_str(params, "format");
    if (!format) co_return fail(format.error());
    auto conn = param_str(params, "connId");
    if (!conn) co_return fail(conn.error());
    auto db = param_opt_str(params, "db");
    auto stmt = param_str(params, "stmt");
    if (!stmt) co_return fail(stmt.error());
    std::string name = param_text(params, "name").value_or("export." + *format);
    co_return co_await file_result(core, ctx, name, *format, *conn, db, *stmt);
  }
  auto conn = param_str(params, "connId");
  if (!conn) co_return fail(conn.error());
  auto db = param_opt_str(params, "db");
  auto stmt = param_str(params, "stmt");
  if (!stmt) co_return fail(stmt.error());
  auto format = param_str(params, "format");
  if (!format) co_return fail(format.error());
  auto path = param_str(params, "path");
  if (!path) co_return fail(path.error());
  co_return co_await export_result(core, ctx, *format, *conn, db, *stmt, *path);
}

Task<Result<Json>> arm_history_list(CorePtr core, Ctx ctx, Json params) {
  auto conn = param_opt_str(params, "connId");
  auto limit = param_count(params, "limit").value_or(200);
  co_return history_list(core, ctx, conn, limit);
}

Task<Result<Json>> arm_tabs_load(CorePtr core, Ctx ctx, Json) { co_return tabs_load(core, ctx); }

Task<Result<Json>> arm_tabs_save(CorePtr core, Ctx ctx, Json params) {
  co_return tabs_save(core, ctx, params);
}

Task<Result<Json>> arm_tools_status(CorePtr core, Ctx ctx, Json) {
  auto handle = tools_status(core, ctx, core->executor);
  co_return map_internal_error(co_await handle.join());
}

Task<Result<Json>> arm_mcp_configure(CorePtr core, Ctx ctx, Json params) {
  std::uint16_t old_port;
  Prefs before;
  {
    std::shared_lock l(core->prefs_lock);
    old_port = core->prefs.mcp_port;
    before = core->prefs;
  }
  auto port = param_count(params, "port");
  auto enabled = param_opt_switch(params, "enabled");
  Json patch = Json::object();
  if (port) patch["mcpPort"] = *port;
  if (enabled) patch["mcpEnabled"] = *enabled;
  Prefs merged;
  {
    std::unique_lock l(core->prefs_lock);
    read_prefs(core->prefs, patch);
    merged = core->prefs;
  }
  if (auto r = co_await reconfigure_mcp_server(core, ctx); !r) {
    // The server could not be reconfigured at all: keep what was in force.
    std::unique_lock l(core->prefs_lock);
    core->prefs = before;
    co_return fail(r.error());
  }
  if (port && mcp_server_idle(*core)) {
    std::string text = std::to_string(merged.mcp_port);
    auto in_use = RpcError::make("port_in_use", tr("端口 " + text + " 已被占用",
                                                   "Port " + text + " is in use"));
    if (merged.mcp_port == old_port) co_return fail(std::move(in_use));
    {
      std::unique_lock l(core->prefs_lock);
      core->prefs.mcp_port = old_port;
    }
    if (auto saved = core->save_live_prefs(); !saved) co_return fail(saved.error());
    (void)co_await reconfigure_mcp_server(core, ctx);
    co_return fail(std::move(in_use));
  }
  if (auto saved = core->save_live_prefs(); !saved) co_return fail(saved.error());
  co_return mcp_status(core, ctx);
}

Task<Result<Json>> arm_mcp_tokens_revoke(CorePtr core, Ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(id.error());
  auto r = delete_mcp_token(*core->store, *id);
  if (!r) co_return fail(r.error());
  co_return empty();
}

Task<Result<Json>> arm_approval_answer(CorePtr core, Ctx ctx, Json params) {
  std::optional<CallerContext> caller = ctx.caller;
  auto answer = parse_approval_answer(params);
  if (!answer) co_return fail(invalid_data_error(answer.error()));
  auto id = param_str(params, "id");
  if (!id) co_return fail(id.error());
  co_return answer_approval(core, ctx, *id, std::move(*answer), std::move(caller));
}

Task<Result<Json>> arm_team_cancel_invite(CorePtr core, Ctx ctx, Json params) {
  auto member = param_str(params, "memberId");
  if (!member) co_return fail(member.error());
  auto r = co_await team_remove(core, ctx, *member, true);
  if (!r) co_return fail(r.error());
  co_return empty();
}

Task<Result<Json>> arm_team_settings(CorePtr core, Ctx ctx, Json) {
  auto ws = current_workspace(core->spaces, ctx);
  auto out = serialize_team_settings(ws->settings);
  ws.drop();
  co_return out;
}

Task<Result<Json>> arm_team_audit_export(CorePtr core, Ctx ctx, Json params) {
  bool inline_answer = param_switch(params, "inline", false);
  if (inline_answer) {
    std::string name = audit_file_name(param_text(params, "name"));
    Json filter = param_copy(params, "filter");
    co_return co_await audit_export_file(core, ctx, name, filter);
  }
  Json filter = param_copy(params, "filter");
  auto path = param_str(params, "path");
  if (!path) co_return fail(path.error());
  co_return co_await audit_export_csv(core, ctx, filter, *path);
}

Task<Result<Json>> arm_speech(CorePtr core, Ctx ctx, Json params) {
  std::string method = ctx.method;
  co_return co_await speech_forward(core, ctx, method, std::move(params));
}

}  // namespace rz
