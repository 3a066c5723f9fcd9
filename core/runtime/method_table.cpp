// The method table and the arms that hand a call to its subsystem.
//
// Each arm below reads its parameters in the order its method lists them
// (params.h gives the kinds), calls the one handler that serves the method
// and answers the handler's value, or {} where the method answers nothing.
// The first required text that is missing ends the call before any handler
// runs. The arms the dispatcher carries out itself live in dispatcher.cpp.
//
// Arguments of awaited handlers are named locals moved in, never
// temporaries built inside the co_await expression (see exec.h).
#include "core/runtime/method_table.h"

#include <algorithm>
#include <vector>

#include "core/access/access.h"
#include "core/account/account.h"
#include "core/agent/agent.h"
#include "core/agent/conversation.h"
#include "core/browse/browse.h"
#include "core/claude_accounts/accounts.h"
#include "core/mcp/mcp.h"
#include "core/runtime/params.h"
#include "core/share/share.h"
#include "core/tablets/tablets.h"
#include "core/team/team.h"
#include "core/workspace/workspace.h"

namespace rz {

namespace {

// The answer of a method whose handler's value, if any, is not answered.
template <typename T>
Result<Json> empty_on_success(Result<T> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return Json::object();
}

// ---- Maker account ----

Task<Result<Json>> arm_account_sign_in(CorePtr core, Ctx ctx, Json params) {
  auto dev_user = param_text(params, "devUser");
  co_return co_await account_sign_in(std::move(core), std::move(ctx), std::move(dev_user));
}

Task<Result<Json>> arm_account_sign_out(CorePtr core, Ctx ctx, Json params) {
  bool remove_device = param_switch(params, "removeDevice", false);
  co_return co_await account_sign_out(std::move(core), std::move(ctx), remove_device);
}

Task<Result<Json>> arm_account_sign_out_plan(CorePtr core, Ctx ctx, Json) {
  co_return sign_out_plan(core, ctx);
}

Task<Result<Json>> arm_account_freshen(CorePtr core, Ctx ctx, Json) {
  co_return co_await account_freshen(std::move(core), std::move(ctx));
}

// ---- Workspaces (team administration) ----

Task<Result<Json>> arm_ws_list(CorePtr core, Ctx ctx, Json) {
  co_return co_await ws_list(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_ws_create_team(CorePtr core, Ctx ctx, Json params) {
  auto name = param_str(params, "name");
  if (!name) co_return fail(std::move(name.error()));
  bool from_personal = param_switch(params, "fromPersonal", false);
  auto team_id = param_opt_str(params, "teamId");
  bool new_team = param_switch(params, "newTeam", false);
  co_return co_await ws_create_team(std::move(core), std::move(ctx), std::move(*name),
                                    from_personal, std::move(team_id), new_team);
}

Task<Result<Json>> arm_account_refresh(CorePtr core, Ctx ctx, Json) {
  co_return co_await account_refresh(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_bw_teams(CorePtr core, Ctx ctx, Json) {
  co_return co_await bw_teams(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_ws_rename(CorePtr core, Ctx ctx, Json params) {
  auto name = param_str(params, "name");
  if (!name) co_return fail(std::move(name.error()));
  co_return co_await ws_rename(std::move(core), std::move(ctx), std::move(*name));
}

Task<Result<Json>> arm_sync_now(CorePtr core, Ctx ctx, Json) {
  co_return co_await sync_now(std::move(core), std::move(ctx));
}

// ---- Claude Code accounts ----

Task<Result<Json>> arm_accounts_list(CorePtr core, Ctx ctx, Json) {
  co_return accounts_list(core, ctx);
}

Task<Result<Json>> arm_accounts_add(CorePtr core, Ctx ctx, Json params) {
  auto workspace_id = param_opt_str(params, "workspaceId");
  auto label = param_str(params, "label");
  if (!label) co_return fail(std::move(label.error()));
  bool link_usual = param_switch(params, "linkUsual", true);
  co_return co_await accounts_add(std::move(core), std::move(ctx), std::move(workspace_id),
                                  std::move(*label), link_usual);
}

Task<Result<Json>> arm_accounts_sign_in(CorePtr core, Ctx ctx, Json params) {
  auto account = account_target(core, ctx, params);
  if (!account) co_return fail(std::move(account.error()));
  co_return co_await accounts_sign_in(std::move(core), std::move(ctx), std::move(*account));
}

Task<Result<Json>> arm_accounts_sign_out(CorePtr core, Ctx ctx, Json params) {
  auto account = account_target(core, ctx, params);
  if (!account) co_return fail(std::move(account.error()));
  co_return co_await accounts_sign_out(std::move(core), std::move(ctx), std::move(*account));
}

Task<Result<Json>> arm_accounts_status(CorePtr core, Ctx ctx, Json params) {
  auto account = account_target(core, ctx, params);
  if (!account) co_return fail(std::move(account.error()));
  co_return co_await accounts_status(std::move(core), std::move(ctx), std::move(*account));
}

Task<Result<Json>> arm_accounts_rename(CorePtr core, Ctx ctx, Json params) {
  auto account = param_str(params, "account");
  if (!account) co_return fail(std::move(account.error()));
  auto label = param_str(params, "label");
  if (!label) co_return fail(std::move(label.error()));
  co_return co_await accounts_rename(std::move(core), std::move(ctx), std::move(*account),
                                     std::move(*label));
}

Task<Result<Json>> arm_accounts_remove(CorePtr core, Ctx ctx, Json params) {
  auto account = param_str(params, "account");
  if (!account) co_return fail(std::move(account.error()));
  bool delete_folder = param_switch(params, "deleteFolder", false);
  co_return co_await accounts_remove(std::move(core), std::move(ctx), std::move(*account),
                                     delete_folder);
}

// ---- Workspaces and connection pool ----

Task<Result<Json>> arm_tree_get(CorePtr core, Ctx ctx, Json) { co_return tree_get(core, ctx); }

Task<Result<Json>> arm_env_save(CorePtr core, Ctx ctx, Json params) {
  co_return co_await env_save(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_env_delete(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(std::move(id.error()));
  auto outcome = co_await env_delete(std::move(core), std::move(ctx), std::move(*id));
  co_return empty_on_success(std::move(outcome));
}

Task<Result<Json>> arm_conn_save(CorePtr core, Ctx ctx, Json params) {
  co_return co_await conn_save(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_conn_test(CorePtr core, Ctx ctx, Json params) {
  co_return co_await conn_test(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_conn_copy_targets(CorePtr core, Ctx ctx, Json) {
  co_return conn_copy_targets(core, ctx);
}

Task<Result<Json>> arm_conn_copy_to(CorePtr core, Ctx ctx, Json params) {
  co_return co_await conn_copy_to(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_conn_trust_cert(CorePtr core, Ctx ctx, Json params) {
  auto conn_id = param_str(params, "connId");
  if (!conn_id) co_return fail(std::move(conn_id.error()));
  auto fingerprint = param_str(params, "fingerprint");
  if (!fingerprint) co_return fail(std::move(fingerprint.error()));
  auto outcome = co_await conn_trust_cert(std::move(core), std::move(ctx), std::move(*conn_id),
                                          std::move(*fingerprint));
  co_return empty_on_success(std::move(outcome));
}

Task<Result<Json>> arm_tunnel_save(CorePtr core, Ctx ctx, Json params) {
  co_return co_await tunnel_save(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_tunnel_delete(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(std::move(id.error()));
  auto outcome = co_await tunnel_delete(std::move(core), std::move(ctx), std::move(*id));
  co_return empty_on_success(std::move(outcome));
}

Task<Result<Json>> arm_tunnel_test(CorePtr core, Ctx ctx, Json params) {
  co_return co_await tunnel_test(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_obj_move(CorePtr core, Ctx ctx, Json params) {
  co_return co_await obj_move(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_tunnel_close(CorePtr core, Ctx ctx, Json params) {
  auto tunnel_id = param_str(params, "tunnelId");
  if (!tunnel_id) co_return fail(std::move(tunnel_id.error()));
  co_return empty_on_success(tunnel_close(core, ctx, *tunnel_id));
}

Task<Result<Json>> arm_tunnel_trust_host_key(CorePtr core, Ctx ctx, Json params) {
  auto tunnel_id = param_str(params, "tunnelId");
  if (!tunnel_id) co_return fail(std::move(tunnel_id.error()));
  auto fingerprint = param_str(params, "fingerprint");
  if (!fingerprint) co_return fail(std::move(fingerprint.error()));
  auto outcome = co_await tunnel_trust_host_key(std::move(core), std::move(ctx),
                                                std::move(*tunnel_id), std::move(*fingerprint));
  co_return empty_on_success(std::move(outcome));
}

Task<Result<Json>> arm_conn_close(CorePtr core, Ctx ctx, Json params) {
  auto conn_id = param_str(params, "connId");
  if (!conn_id) co_return fail(std::move(conn_id.error()));
  co_return empty_on_success(conn_close(core, ctx, *conn_id));
}

Task<Result<Json>> arm_conn_live(CorePtr core, Ctx ctx, Json) { co_return conn_live(core, ctx); }

// ---- Connection sharing and audit ----

Task<Result<Json>> arm_conn_share(CorePtr core, Ctx ctx, Json params) {
  co_return co_await conn_share(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_conn_share_info(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(std::move(id.error()));
  co_return co_await conn_share_info(std::move(core), std::move(ctx), std::move(*id));
}

Task<Result<Json>> arm_team_audit(CorePtr core, Ctx ctx, Json params) {
  Json filter = param_copy(params, "filter");
  co_return co_await team_audit(std::move(core), std::move(ctx), std::move(filter));
}

// ---- Data browsing ----

Task<Result<Json>> arm_conn_open(CorePtr core, Ctx ctx, Json params) {
  auto conn_id = param_str(params, "connId");
  if (!conn_id) co_return fail(std::move(conn_id.error()));
  co_return co_await conn_open(std::move(core), std::move(ctx), std::move(*conn_id));
}

Task<Result<Json>> arm_table_rows(CorePtr core, Ctx ctx, Json params) {
  co_return co_await table_rows(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_widget_data(CorePtr core, Ctx ctx, Json params) {
  co_return co_await widget_data(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_conn_objects(CorePtr core, Ctx ctx, Json params) {
  auto conn_id = param_str(params, "connId");
  if (!conn_id) co_return fail(std::move(conn_id.error()));
  auto db = param_opt_str(params, "db");
  co_return co_await conn_objects(std::move(core), std::move(ctx), std::move(*conn_id),
                                  std::move(db));
}

Task<Result<Json>> arm_conn_structure(CorePtr core, Ctx ctx, Json params) {
  auto conn_id = param_str(params, "connId");
  if (!conn_id) co_return fail(std::move(conn_id.error()));
  auto db = param_opt_str(params, "db");
  auto object = param_str(params, "object");
  if (!object) co_return fail(std::move(object.error()));
  co_return co_await conn_structure(std::move(core), std::move(ctx), std::move(*conn_id),
                                    std::move(db), std::move(*object));
}

Task<Result<Json>> arm_conn_completions(CorePtr core, Ctx ctx, Json params) {
  auto conn_id = param_str(params, "connId");
  if (!conn_id) co_return fail(std::move(conn_id.error()));
  auto db = param_opt_str(params, "db");
  co_return co_await conn_completions(std::move(core), std::move(ctx), std::move(*conn_id),
                                      std::move(db));
}

Task<Result<Json>> arm_mongo_find(CorePtr core, Ctx ctx, Json params) {
  co_return co_await mongo_find(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_mongo_parse(CorePtr, Ctx ctx, Json params) {
  auto text = param_str(params, "text");
  if (!text) co_return fail(std::move(text.error()));
  co_return mongo_parse(ctx, *text);
}

Task<Result<Json>> arm_mongo_pipelines(CorePtr core, Ctx ctx, Json params) {
  auto conn_id = param_str(params, "connId");
  if (!conn_id) co_return fail(std::move(conn_id.error()));
  auto db = param_str(params, "db");
  if (!db) co_return fail(std::move(db.error()));
  auto coll = param_str(params, "coll");
  if (!coll) co_return fail(std::move(coll.error()));
  co_return mongo_pipelines(core, ctx, *conn_id, *db, *coll);
}

Task<Result<Json>> arm_mongo_pipelines_save(CorePtr core, Ctx ctx, Json params) {
  co_return co_await mongo_pipelines_save(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_redis_scan(CorePtr core, Ctx ctx, Json params) {
  co_return co_await redis_scan(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_redis_key(CorePtr core, Ctx ctx, Json params) {
  co_return co_await redis_key(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_es_indices(CorePtr core, Ctx ctx, Json params) {
  auto conn_id = param_str(params, "connId");
  if (!conn_id) co_return fail(std::move(conn_id.error()));
  auto pattern = param_opt_str(params, "pattern");
  co_return co_await es_indices(std::move(core), std::move(ctx), std::move(*conn_id),
                                std::move(pattern));
}

Task<Result<Json>> arm_es_search(CorePtr core, Ctx ctx, Json params) {
  co_return co_await es_search(std::move(core), std::move(ctx), std::move(params));
}

// ---- Agent conversation, runtime and tool kit ----

Task<Result<Json>> arm_ask_list(CorePtr core, Ctx ctx, Json params) {
  co_return ask_list(core, ctx, params);
}

Task<Result<Json>> arm_ask_update(CorePtr core, Ctx ctx, Json params) {
  co_return empty_on_success(ask_update(core, ctx, params));
}

Task<Result<Json>> arm_ask_delete(CorePtr core, Ctx ctx, Json params) {
  auto tab_id = param_str(params, "id");
  if (!tab_id) co_return fail(std::move(tab_id.error()));
  co_return empty_on_success(chat_delete(core, ctx, *tab_id));
}

Task<Result<Json>> arm_tabs_title(CorePtr core, Ctx ctx, Json params) {
  auto stmt = param_str(params, "stmt");
  if (!stmt) co_return fail(std::move(stmt.error()));
  std::string context = param_text(params, "context").value_or(std::string());
  co_return co_await tabs_title(std::move(core), std::move(ctx), std::move(*stmt),
                                std::move(context));
}

Task<Result<Json>> arm_agent_models(CorePtr core, Ctx ctx, Json) {
  co_return co_await agent_models(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_agent_send(CorePtr core, Ctx ctx, Json params) {
  co_return co_await agent_send(std::move(core), std::move(ctx), std::move(params));
}

Task<Result<Json>> arm_agent_stop(CorePtr core, Ctx ctx, Json params) {
  auto tab_id = param_str(params, "tabId");
  if (!tab_id) co_return fail(std::move(tab_id.error()));
  co_return empty_on_success(stop_turn(core, ctx, *tab_id));
}

Task<Result<Json>> arm_agent_history(CorePtr core, Ctx ctx, Json params) {
  auto tab_id = param_str(params, "tabId");
  if (!tab_id) co_return fail(std::move(tab_id.error()));
  co_return agent_history(core, ctx, *tab_id);
}

Task<Result<Json>> arm_agent_clear(CorePtr core, Ctx ctx, Json params) {
  auto tab_id = param_str(params, "tabId");
  if (!tab_id) co_return fail(std::move(tab_id.error()));
  co_return empty_on_success(chat_delete(core, ctx, *tab_id));
}

Task<Result<Json>> arm_agent_file(CorePtr core, Ctx ctx, Json params) {
  co_return agent_file(core, ctx, params);
}

Task<Result<Json>> arm_tools_install(CorePtr core, Ctx ctx, Json) {
  co_return tools_install(core, ctx);
}

Task<Result<Json>> arm_cli_install(CorePtr core, Ctx ctx, Json) {
  co_return co_await cli_install(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_cli_uninstall(CorePtr core, Ctx ctx, Json) {
  co_return co_await cli_uninstall(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_cli_setup(CorePtr core, Ctx ctx, Json) {
  co_return co_await cli_setup(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_claude_refresh(CorePtr core, Ctx ctx, Json) {
  co_return co_await claude_refresh(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_models_save(CorePtr core, Ctx ctx, Json params) {
  co_return models_save(core, ctx, std::move(params));
}

Task<Result<Json>> arm_models_delete(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(std::move(id.error()));
  co_return empty_on_success(models_delete(core, ctx, *id));
}

Task<Result<Json>> arm_models_test(CorePtr core, Ctx ctx, Json params) {
  co_return co_await models_test(std::move(core), std::move(ctx), std::move(params));
}

// ---- MCP server ----

Task<Result<Json>> arm_mcp_status(CorePtr core, Ctx ctx, Json) { co_return mcp_status(core, ctx); }

Task<Result<Json>> arm_mcp_tokens(CorePtr core, Ctx ctx, Json params) {
  bool all = param_switch(params, "all", false);
  co_return mcp_tokens_list(core, ctx, all);
}

Task<Result<Json>> arm_mcp_tokens_create(CorePtr core, Ctx ctx, Json params) {
  co_return mcp_tokens_create(core, ctx, std::move(params));
}

// ---- Access control and write approvals ----

Task<Result<Json>> arm_mcp_grants(CorePtr core, Ctx ctx, Json params) {
  auto workspace_id = param_text(params, "workspaceId");
  co_return list_mcp_grants(core, ctx, std::move(workspace_id));
}

Task<Result<Json>> arm_mcp_grants_update(CorePtr core, Ctx ctx, Json params) {
  co_return mcp_grants_update(core, ctx, params);
}

Task<Result<Json>> arm_mcp_grants_revoke(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(std::move(id.error()));
  auto outcome = co_await mcp_grants_revoke(std::move(core), std::move(ctx), std::move(*id));
  co_return empty_on_success(std::move(outcome));
}

Task<Result<Json>> arm_mcp_consent_pending(CorePtr core, Ctx ctx, Json) {
  co_return mcp_consent_pending(core, ctx);
}

Task<Result<Json>> arm_mcp_consent_answer(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(std::move(id.error()));
  bool allow = param_switch(params, "allow", false);
  co_return mcp_consent_answer(core, ctx, *id, allow);
}

Task<Result<Json>> arm_approval_respond(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(std::move(id.error()));
  bool allow = param_switch(params, "allow", false);
  auto confirm_text = param_text(params, "confirmText");
  co_return empty_on_success(approval_respond(core, ctx, *id, allow, std::move(confirm_text)));
}

Task<Result<Json>> arm_approval_pending(CorePtr core, Ctx ctx, Json) {
  co_return approval_pending(core, ctx);
}

// ---- Tablet access ----

Task<Result<Json>> arm_tablets_status(CorePtr core, Ctx ctx, Json) {
  co_return tablets_status(core, ctx);
}

Task<Result<Json>> arm_tablets_enable(CorePtr core, Ctx ctx, Json params) {
  bool on = param_switch(params, "on", false);
  co_return tablets_enable(core, ctx, on);
}

Task<Result<Json>> arm_tablets_allow(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(std::move(id.error()));
  co_return tablets_decide(core, ctx, *id, true);
}

Task<Result<Json>> arm_tablets_deny(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(std::move(id.error()));
  co_return tablets_decide(core, ctx, *id, false);
}

Task<Result<Json>> arm_tablets_revoke(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(std::move(id.error()));
  co_return tablets_revoke(core, ctx, *id);
}

Task<Result<Json>> arm_tablets_log(CorePtr core, Ctx ctx, Json params) {
  std::uint64_t limit = param_count(params, "limit").value_or(200);
  auto screen = param_text(params, "screen");
  co_return tablets_log(core, ctx, limit, std::move(screen));
}

// ---- Team administration ----

Task<Result<Json>> arm_team_members(CorePtr core, Ctx ctx, Json) {
  co_return co_await team_members(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_team_invite(CorePtr core, Ctx ctx, Json params) {
  auto email = param_str(params, "email");
  if (!email) co_return fail(std::move(email.error()));
  auto role_id = param_str(params, "roleId");
  if (!role_id) co_return fail(std::move(role_id.error()));
  co_return co_await team_invite(std::move(core), std::move(ctx), std::move(*email),
                                 std::move(*role_id));
}

Task<Result<Json>> arm_team_confirm_pairing(CorePtr core, Ctx ctx, Json params) {
  auto member_id = param_str(params, "memberId");
  if (!member_id) co_return fail(std::move(member_id.error()));
  auto code = param_str(params, "code");
  if (!code) co_return fail(std::move(code.error()));
  co_return co_await team_confirm_pairing(std::move(core), std::move(ctx), std::move(*member_id),
                                          std::move(*code));
}

Task<Result<Json>> arm_team_set_role(CorePtr core, Ctx ctx, Json params) {
  auto member_id = param_str(params, "memberId");
  if (!member_id) co_return fail(std::move(member_id.error()));
  auto role_id = param_str(params, "roleId");
  if (!role_id) co_return fail(std::move(role_id.error()));
  co_return co_await team_set_role(std::move(core), std::move(ctx), std::move(*member_id),
                                   std::move(*role_id));
}

// Removing a member; withdrawing an invitation is team.cancelInvite.
Task<Result<Json>> arm_team_remove(CorePtr core, Ctx ctx, Json params) {
  auto member_id = param_str(params, "memberId");
  if (!member_id) co_return fail(std::move(member_id.error()));
  co_return co_await team_remove(std::move(core), std::move(ctx), std::move(*member_id), false);
}

Task<Result<Json>> arm_team_roles(CorePtr core, Ctx ctx, Json) { co_return team_roles(core, ctx); }

Task<Result<Json>> arm_team_policy(CorePtr core, Ctx ctx, Json) {
  co_return team_policy(core, ctx);
}

Task<Result<Json>> arm_team_policy_confirm(CorePtr core, Ctx ctx, Json params) {
  auto digest = param_str(params, "digest");
  if (!digest) co_return fail(std::move(digest.error()));
  co_return co_await team_policy_confirm(std::move(core), std::move(ctx), std::move(*digest));
}

Task<Result<Json>> arm_team_roles_save(CorePtr core, Ctx ctx, Json params) {
  Json role = param_copy(params, "role");
  co_return co_await team_roles_save(std::move(core), std::move(ctx), std::move(role));
}

Task<Result<Json>> arm_team_roles_delete(CorePtr core, Ctx ctx, Json params) {
  auto id = param_str(params, "id");
  if (!id) co_return fail(std::move(id.error()));
  auto outcome = co_await team_roles_delete(std::move(core), std::move(ctx), std::move(*id));
  co_return empty_on_success(std::move(outcome));
}

Task<Result<Json>> arm_team_settings_save(CorePtr core, Ctx ctx, Json params) {
  Json settings = param_copy(params, "settings");
  co_return co_await team_settings_save(std::move(core), std::move(ctx), std::move(settings));
}

Task<Result<Json>> arm_team_invites(CorePtr core, Ctx ctx, Json) {
  co_return co_await team_invites(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_team_accept_invite(CorePtr core, Ctx ctx, Json params) {
  auto invite_id = param_str(params, "inviteId");
  if (!invite_id) co_return fail(std::move(invite_id.error()));
  co_return co_await team_accept_invite(std::move(core), std::move(ctx), std::move(*invite_id));
}

Task<Result<Json>> arm_team_recovery_rotate(CorePtr core, Ctx ctx, Json) {
  co_return co_await team_recovery_rotate(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_team_recovery_use(CorePtr core, Ctx ctx, Json params) {
  auto workspace_id = param_str(params, "workspaceId");
  if (!workspace_id) co_return fail(std::move(workspace_id.error()));
  auto code = param_str(params, "code");
  if (!code) co_return fail(std::move(code.error()));
  co_return co_await team_recovery_use(std::move(core), std::move(ctx), std::move(*workspace_id),
                                       std::move(*code));
}

Task<Result<Json>> arm_team_leave(CorePtr core, Ctx ctx, Json params) {
  auto workspace_id = param_opt_str(params, "workspaceId");
  auto outcome = co_await team_leave(std::move(core), std::move(ctx), std::move(workspace_id));
  co_return empty_on_success(std::move(outcome));
}

Task<Result<Json>> arm_team_link(CorePtr core, Ctx ctx, Json params) {
  auto team_id = param_opt_str(params, "teamId");
  auto new_team = param_opt_str(params, "newTeam");
  co_return co_await team_link(std::move(core), std::move(ctx), std::move(team_id),
                               std::move(new_team));
}

Task<Result<Json>> arm_team_device_pairings(CorePtr core, Ctx ctx, Json) {
  co_return co_await team_device_pairings(std::move(core), std::move(ctx));
}

Task<Result<Json>> arm_team_confirm_device(CorePtr core, Ctx ctx, Json params) {
  auto pairing_id = param_str(params, "pairingId");
  if (!pairing_id) co_return fail(std::move(pairing_id.error()));
  auto code = param_str(params, "code");
  if (!code) co_return fail(std::move(code.error()));
  co_return co_await team_confirm_device(std::move(core), std::move(ctx), std::move(*pairing_id),
                                         std::move(*code));
}

// The dispatcher's order; the front end lists methods in it.
constexpr MethodEntry kMethods[] = {
    {"app.state", 1, arm_app_state},
    {"prefs.set", 1, arm_prefs_set},
    {"app.openUrl", 2, arm_app_open_url},
    {"app.saveDialog", 2, arm_app_save_dialog},
    {"app.openDialog", 2, arm_app_open_dialog},
    {"app.locale", 1, arm_app_locale},
    {"app.copy", 2, arm_app_copy},
    {"app.update", 2, arm_app_update},
    {"account.signIn", 16, arm_account_sign_in},
    {"account.signOut", 16, arm_account_sign_out},
    {"account.signOutPlan", 16, arm_account_sign_out_plan},
    {"ws.list", 17, arm_ws_list},
    {"ws.switch", 17, arm_ws_switch},
    {"ws.createTeam", 17, arm_ws_create_team},
    {"account.refresh", 17, arm_account_refresh},
    {"account.freshen", 16, arm_account_freshen},
    {"accounts.list", 13, arm_accounts_list},
    {"accounts.add", 13, arm_accounts_add},
    {"accounts.signIn", 13, arm_accounts_sign_in},
    {"accounts.signOut", 13, arm_accounts_sign_out},
    {"accounts.status", 13, arm_accounts_status},
    {"accounts.rename", 13, arm_accounts_rename},
    {"accounts.remove", 13, arm_accounts_remove},
    {"accounts.dismissNote", 13, arm_accounts_dismiss_note},
    {"bw.teams", 17, arm_bw_teams},
    {"ws.rename", 17, arm_ws_rename},
    {"sync.now", 17, arm_sync_now},
    {"tree.get", 6, arm_tree_get},
    {"env.save", 6, arm_env_save},
    {"env.delete", 6, arm_env_delete},
    {"env.reorder", 6, arm_env_reorder},
    {"conn.save", 6, arm_conn_save},
    {"conn.delete", 6, arm_conn_delete},
    {"conn.share", 19, arm_conn_share},
    {"conn.shareInfo", 19, arm_conn_share_info},
    {"conn.test", 6, arm_conn_test},
    {"conn.copyTargets", 6, arm_conn_copy_targets},
    {"conn.copyTo", 6, arm_conn_copy_to},
    {"conn.trustCert", 6, arm_conn_trust_cert},
    {"tunnel.save", 6, arm_tunnel_save},
    {"tunnel.delete", 6, arm_tunnel_delete},
    {"tunnel.test", 6, arm_tunnel_test},
    {"obj.move", 6, arm_obj_move},
    {"tunnel.connect", 6, arm_tunnel_connect},
    {"tunnel.close", 6, arm_tunnel_close},
    {"tunnel.trustHostKey", 6, arm_tunnel_trust_host_key},
    {"conn.open", 7, arm_conn_open},
    {"conn.close", 6, arm_conn_close},
    {"conn.live", 6, arm_conn_live},
    {"table.rows", 7, arm_table_rows},
    {"widget.data", 7, arm_widget_data},
    {"ask.list", 12, arm_ask_list},
    {"ask.update", 12, arm_ask_update},
    {"ask.delete", 12, arm_ask_delete},
    {"conn.objects", 7, arm_conn_objects},
    {"conn.structure", 7, arm_conn_structure},
    {"conn.completions", 7, arm_conn_completions},
    {"run", 7, arm_run},
    {"cancel", 7, arm_cancel},
    {"explain", 7, arm_explain},
    {"export", 7, arm_export},
    {"history.list", 1, arm_history_list},
    {"mongo.find", 7, arm_mongo_find},
    {"mongo.parse", 7, arm_mongo_parse},
    {"mongo.pipelines", 7, arm_mongo_pipelines},
    {"mongo.pipelines.save", 7, arm_mongo_pipelines_save},
    {"mongo.pipelines.delete", 6, arm_mongo_pipelines_delete},
    {"redis.scan", 7, arm_redis_scan},
    {"redis.key", 7, arm_redis_key},
    {"es.indices", 7, arm_es_indices},
    {"es.search", 7, arm_es_search},
    {"tabs.load", 1, arm_tabs_load},
    {"tabs.save", 1, arm_tabs_save},
    {"tabs.title", 11, arm_tabs_title},
    {"agent.models", 12, arm_agent_models},
    {"agent.send", 12, arm_agent_send},
    {"agent.stop", 12, arm_agent_stop},
    {"agent.history", 12, arm_agent_history},
    {"agent.clear", 12, arm_agent_clear},
    {"agent.file", 12, arm_agent_file},
    {"tools.status", 12, arm_tools_status},
    {"tools.install", 12, arm_tools_install},
    {"cli.install", 12, arm_cli_install},
    {"cli.uninstall", 12, arm_cli_uninstall},
    {"cli.setup", 12, arm_cli_setup},
    {"claude.refresh", 12, arm_claude_refresh},
    {"models.save", 12, arm_models_save},
    {"models.delete", 12, arm_models_delete},
    {"models.test", 12, arm_models_test},
    {"mcp.status", 14, arm_mcp_status},
    {"mcp.configure", 14, arm_mcp_configure},
    {"mcp.tokens", 14, arm_mcp_tokens},
    {"mcp.tokens.create", 14, arm_mcp_tokens_create},
    {"mcp.tokens.revoke", 14, arm_mcp_tokens_revoke},
    {"mcp.grants", 15, arm_mcp_grants},
    {"mcp.grants.update", 15, arm_mcp_grants_update},
    {"mcp.grants.revoke", 15, arm_mcp_grants_revoke},
    {"mcp.consent.pending", 15, arm_mcp_consent_pending},
    {"mcp.consent.answer", 15, arm_mcp_consent_answer},
    {"approval.respond", 15, arm_approval_respond},
    {"approval.answer", 15, arm_approval_answer},
    {"approval.pending", 15, arm_approval_pending},
    {"tablets.status", 20, arm_tablets_status},
    {"tablets.enable", 20, arm_tablets_enable},
    {"tablets.allow", 20, arm_tablets_allow},
    {"tablets.deny", 20, arm_tablets_deny},
    {"tablets.revoke", 20, arm_tablets_revoke},
    {"tablets.log", 20, arm_tablets_log},
    {"team.members", 17, arm_team_members},
    {"team.invite", 17, arm_team_invite},
    {"team.confirmPairing", 17, arm_team_confirm_pairing},
    {"team.cancelInvite", 17, arm_team_cancel_invite},
    {"team.setRole", 17, arm_team_set_role},
    {"team.remove", 17, arm_team_remove},
    {"team.roles", 17, arm_team_roles},
    {"team.policy", 17, arm_team_policy},
    {"team.policyConfirm", 17, arm_team_policy_confirm},
    {"team.roles.save", 17, arm_team_roles_save},
    {"team.roles.delete", 17, arm_team_roles_delete},
    {"team.settings", 17, arm_team_settings},
    {"team.settings.save", 17, arm_team_settings_save},
    {"team.invites", 17, arm_team_invites},
    {"team.acceptInvite", 17, arm_team_accept_invite},
    {"team.audit", 19, arm_team_audit},
    {"team.audit.export", 19, arm_team_audit_export},
    {"team.recovery.rotate", 17, arm_team_recovery_rotate},
    {"team.recovery.use", 17, arm_team_recovery_use},
    {"team.leave", 17, arm_team_leave},
    {"team.link", 17, arm_team_link},
    {"team.devicePairings", 17, arm_team_device_pairings},
    {"team.confirmDevice", 17, arm_team_confirm_device},
    {"speech.status", 23, arm_speech},
    {"speech.download", 23, arm_speech},
    {"speech.downloadCancel", 23, arm_speech},
    {"speech.open", 23, arm_speech},
    {"speech.piece", 23, arm_speech},
    {"speech.tidy", 23, arm_speech},
    {"speech.tidyCancel", 23, arm_speech},
    {"speech.finish", 23, arm_speech},
    {"speech.cancel", 23, arm_speech},
    {"speech.transcribe", 23, arm_speech},
    {"speech.learn", 23, arm_speech},
    {"speech.vocabulary", 23, arm_speech},
    {"speech.vocabulary.teamWords", 23, arm_speech},
    {"speech.vocabulary.myWords", 23, arm_speech},
    {"speech.vocabulary.promote", 23, arm_speech},
    {"speech.vocabulary.forget", 23, arm_speech},
    {"speech.licenses", 23, arm_speech},
};

}  // namespace

std::span<const MethodEntry> method_table() { return kMethods; }

const MethodEntry* find_method(std::string_view name) {
  // Built once; the names are unique, so a sorted index answers exactly.
  static const std::vector<const MethodEntry*> index = [] {
    std::vector<const MethodEntry*> v;
    v.reserve(std::size(kMethods));
    for (const MethodEntry& e : kMethods) v.push_back(&e);
    std::sort(v.begin(), v.end(),
              [](const MethodEntry* a, const MethodEntry* b) { return a->name < b->name; });
    return v;
  }();
  auto it = std::lower_bound(index.begin(), index.end(), name,
                             [](const MethodEntry* e, std::string_view n) { return e->name < n; });
  if (it == index.end() || (*it)->name != name) return nullptr;
  return *it;
}

}  // namespace rz
