/*
 * Answers what a tool call needs to know besides its real work: which connection it names, which
 * environment that lies in, which audit entries its caller may see, and how a refusal is recorded.
 * Each lookup reads the workspace once, so one answer never mixes two versions of it. A connection
 * given as text ends in resolve_connection_in, together with a trusted role drawn from that same
 * workspace read.
 */
#include "core/mcp/tool_access.h"

#include "base/lang.h"
#include "core/records/history.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"

namespace rz {

std::optional<std::string> connection_env_id(const CorePtr& core, const Ctx& ctx,
                                             const std::optional<std::string>& conn_id) {
  if (!conn_id) return std::nullopt;
  auto ws = current_workspace(core->spaces, ctx);
  const WorkspaceObject* obj = find_object(ws->objects, *conn_id);
  if (!obj) return std::nullopt;
  return obj->env_id;
}

Json filter_entries_by_env_access(const Json& entries, const CorePtr& core, const Ctx& ctx,
                                  const ToolCaller& caller,
                                  const std::optional<std::string>& env_filter) {
  Json kept = Json::array();
  if (!entries.is_array()) return kept;
  auto ws = current_workspace(core->spaces, ctx);
  for (const auto& entry : entries) {
    const std::string* env_id = text_member_ptr(entry, "envId");
    // An entry that yields no envId can't be placed, so it is left out rather than shown.
    if (!env_id) continue;
    const EnvRec* env = find_env(ws->envs, *env_id);
    if (!env || env_access_in(*ws, caller, *env_id) == Access::none) continue;
    // The AI policy binds agents and MCP clients only: an entry of an environment with the policy
    // "schema" is dropped for an agent and can still be kept for the front end.
    if (caller.kind() != CallerKind::ui && env->ai_policy != "full") continue;
    if (env_filter && *env_filter != *env_id) continue;
    kept.push_back(entry);
  }
  return kept;
}

void log_rejected_statement(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                            const std::string& conn_id, const std::string& statement,
                            const std::string& reason, const std::string& account) {
  // Agents and outside clients leave no row on a connection they can't
  // see; the person's own refusals are kept wherever the connection is.
  auto permit = access_permit(
      core, ctx, caller, conn_id,
      {caller.kind() == CallerKind::ui ? PermitDoor::run : PermitDoor::tool, Access::read});
  // Without a permit a row is written in one case only: the caller is the front end and the
  // refusal is `by_rule`. The row then goes in under the plain context, as there is no permit to
  // attach.
  if (!permit && (caller.kind() != CallerKind::ui || !permit.error().by_rule)) return;
  HistoryInput h;
  h.conn_id = conn_id;
  h.statement = statement;
  h.result = "rejected";
  h.kind = account;
  h.error = reason;
  (void)record_history(
      core,
      permit ? with_permit(ctx, std::make_shared<const AccessPermit>(std::move(*permit))) : ctx,
      caller, h);
}

Result<std::string> resolve_connection_arg(const CorePtr& core, const Ctx& ctx,
                                           const ToolCaller& caller, const std::string& text) {
  // One read of the workspace for the id and the whole name search.
  auto ws = current_workspace(core->spaces, ctx);
  return resolve_connection_in(*ws, trusted_role(*core, *ws), caller, text);
}

Result<std::string> connection_arg_in(const Workspace& ws, const TrustedRole& role,
                                      const ToolCaller& caller, const Json& args) {
  // A named connection wins over the pinned one and has to be resolved; the pinned id is returned
  // as it stands.
  if (const std::string* text = text_member_ptr(args, "connection")) {
    return resolve_connection_in(ws, role, caller, *text);
  }
  if (caller.pinned_connection) return *caller.pinned_connection;
  return fail(RpcError::msg(ErrorCode::bad_request, "missing `connection` (see list_connections)"));
}

Result<std::string> connection_arg(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                   const Json& args) {
  auto ws = current_workspace(core->spaces, ctx);
  return connection_arg_in(*ws, trusted_role(*core, *ws), caller, args);
}

}  // namespace rz
