#include "core/mcp/tool_access.h"

#include <algorithm>

#include "base/lang.h"
#include "core/records/history.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"

namespace rz {
namespace {

struct Seen {
  std::uint8_t level = 0;
  bool exists = false;
};

Seen seen(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
          const std::string& conn_id) {
  auto ws = current_workspace(core->spaces, ctx);
  const WorkspaceObject* obj = find_object(ws->objects, conn_id);
  if (!obj) return {};
  const TrustedRole role = trusted_role(*core, *ws);
  return {static_cast<std::uint8_t>(connection_access_in(*ws, role, caller, *obj)), true};
}

bool in_env_list(const ToolCaller& caller, std::string_view env_id) {
  return !caller.env_ids ||
         std::find(caller.env_ids->begin(), caller.env_ids->end(), env_id) != caller.env_ids->end();
}

}  // namespace

bool is_shared_in_team(const Workspace& ws, const WorkspaceObject& obj) {
  if (!ws.team) return false;
  const WorkspaceObject* o = &obj;
  // Bounded by the number of objects, so a cycle of pipelines ends.
  for (std::size_t hops = 0; o->type == "pipeline"; ++hops) {
    if (hops > ws.objects.size() || !o->meta || !o->meta->parent) return false;
    o = find_object(ws.objects, *o->meta->parent);
    if (!o) return false;
  }
  if (!owns_object(ws, *o)) return true;
  if (!o->meta) return false;
  // "none" is the one share level that shares nothing.
  if (o->meta->share_all && *o->meta->share_all != "none") return true;
  return o->meta->shares.is_object() ? !o->meta->shares.empty()
                                     : o->meta->shares.is_array() && !o->meta->shares.empty();
}

bool session_can_use_connection(const ToolCaller& caller, const Workspace& ws,
                                const TrustedRole& role, const WorkspaceObject& obj) {
  if (!caller.workspace.empty() && caller.workspace != ws.id) return false;
  if (obj.type != "connection") return false;
  if (caller.shared_only && !is_shared_in_team(ws, obj)) return false;
  if (use_access(ws, role, obj) == Access::none) return false;
  if (caller.kind() != CallerKind::ui) {
    const EnvRec* env = find_env(ws.envs, obj.env_id);
    if (!env || env->ai_policy == "off") return false;
  }
  if (!in_env_list(caller, obj.env_id)) return false;
  if (caller.pinned_connection) return *caller.pinned_connection == obj.id;
  return true;
}

Access cap_env_access(const ToolCaller& caller, std::string_view env_id, Access level) {
  if (!in_env_list(caller, env_id)) return Access::none;
  if (caller.read_only && level == Access::write) return Access::read;
  return level;
}

Access connection_access_in(const Workspace& ws, const TrustedRole& role, const ToolCaller& caller,
                            const WorkspaceObject& obj) {
  if (!session_can_use_connection(caller, ws, role, obj)) return Access::none;
  return cap_env_access(caller, obj.env_id, use_access(ws, role, obj));
}

Access env_access_in(const Workspace& ws, const ToolCaller& caller, std::string_view env_id) {
  return cap_env_access(caller, env_id, env_access(ws, env_id));
}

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
  for (const auto& entry : entries) {
    const std::string* env_id = text_member_ptr(entry, "envId");
    if (!env_id) continue;
    std::optional<EnvRec> env;
    Access access = Access::none;
    {
      auto ws = current_workspace(core->spaces, ctx);
      if (const EnvRec* e = find_env(ws->envs, *env_id)) {
        env = *e;
        access = env_access_in(*ws, caller, *env_id);
      }
    }
    if (!env || access == Access::none) continue;
    if (caller.kind() != CallerKind::ui && env->ai_policy != "full") continue;
    if (env_filter && *env_filter != *env_id) continue;
    kept.push_back(entry);
  }
  return kept;
}

std::uint8_t connection_access_level(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                     const std::string& conn_id) {
  return seen(core, ctx, caller, conn_id).level;
}

Result<ResolvedConnection> open_connection_for_tool(const CorePtr& core, const Ctx& ctx,
                                                    const ToolCaller& caller,
                                                    const std::string& conn_id, std::uint8_t need) {
  if (caller.pinned_connection && *caller.pinned_connection != conn_id) {
    return fail(RpcError::make(ErrorCode::forbidden,
                               tr("这个 Agent 会话只能访问当前标签页的连接",
                                  "This Agent session can only use the current tab's connection")));
  }
  Seen s = seen(core, ctx, caller, conn_id);
  if (s.level == 0) {
    if (caller.kind() != CallerKind::ui) {
      return fail(RpcError::make(ErrorCode::not_found, tr("没有这个连接", "Connection not found")));
    }
    if (s.exists) {
      return fail(
          RpcError::make(ErrorCode::forbidden,
                         tr("你没有这个连接的访问权限", "You have no access to this connection")));
    }
  }
  auto resolved = resolve_connection(core, ctx, conn_id);
  if (!resolved) return fail(resolved.error());
  if (s.level < need) {
    if (s.level == 0) {
      return fail(
          RpcError::make(ErrorCode::forbidden,
                         tr("你没有这个环境的访问权限", "You have no access to this environment")));
    }
    const std::string& env = resolved->env.name;
    const std::string& conn = resolved->body.name;
    return fail(RpcError::make(
        ErrorCode::read_only,
        tr("你在 " + env + " 只有只读权限（" + conn + " 的共享或你的角色）",
           "You have read-only access in " + env + " (" + conn + "'s share or your role)")));
  }
  return resolved;
}

void log_rejected_statement(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                            const std::string& conn_id, const std::string& statement,
                            const std::string& reason, const std::string& account) {
  if (caller.kind() != CallerKind::ui && connection_access_level(core, ctx, caller, conn_id) == 0)
    return;
  auto resolved = resolve_connection(core, ctx, conn_id);
  if (!resolved) return;
  HistoryInput h;
  h.conn_id = conn_id;
  h.statement = statement;
  h.result = "rejected";
  h.kind = account;
  h.error = reason;
  (void)record_history(core, ctx, caller, h);
}

Result<std::string> resolve_connection_arg(const CorePtr& core, const Ctx& ctx,
                                           const ToolCaller& caller, const std::string& text) {
  // One read of the workspace for the id and the whole name search.
  auto ws = current_workspace(core->spaces, ctx);
  return resolve_connection_in(*ws, trusted_role(*core, *ws), caller, text);
}

Result<std::string> resolve_connection_in(const Workspace& ws, const TrustedRole& role,
                                          const ToolCaller& caller, const std::string& text) {
  if (const WorkspaceObject* obj = find_object(ws.objects, text)) {
    if (session_can_use_connection(caller, ws, role, *obj)) return text;
  }
  std::optional<std::string_view> env_part;
  std::string_view name_part = text;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    env_part = std::string_view(text).substr(0, slash);
    name_part = std::string_view(text).substr(slash + 1);
  }
  std::vector<std::string> matches;
  for (const auto& obj : ws.objects) {
    if (obj.type != "connection") continue;
    const std::string* name = obj.read ? text_member_ptr(*obj.read, "name") : nullptr;
    if ((name ? std::string_view(*name) : std::string_view()) != name_part) continue;
    if (env_part) {
      const EnvRec* env = find_env(ws.envs, obj.env_id);
      if ((env ? std::string_view(env->name) : std::string_view()) != *env_part) continue;
    }
    if (session_can_use_connection(caller, ws, role, obj)) matches.push_back(obj.id);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) {
    return fail(RpcError::make(ErrorCode::not_found,
                               tr("没有叫 " + text + " 的连接（用 list_connections 看可用的）",
                                  "No connection named " + text + " (see list_connections)")));
  }
  // Names repeat within one environment in trees saved before such saves
  // were refused; there environment/name can't tell them apart either, so
  // the answer lists the ids that do.
  const std::string name(name_part);
  std::string ids;
  Json id_list = Json::array();
  for (const auto& id : matches) {
    ids += (ids.empty() ? "" : ", ") + id;
    id_list.push_back(id);
  }
  RpcError several =
      env_part ? RpcError::make(ErrorCode::bad_request,
                                tr(std::string(*env_part) + " 里有多个叫 " + name +
                                       " 的连接，请用它们的 id：" + ids,
                                   "Several connections in " + std::string(*env_part) +
                                       " are named " + name + ": use one of their ids: " + ids))
               : RpcError::make(
                     ErrorCode::bad_request,
                     tr("有多个叫 " + name + " 的连接，请写成 环境/连接名，或用它们的 id：" + ids,
                        "Several connections are named " + name +
                            ": write environment/name, or use one of their ids: " + ids));
  return fail(RpcError::with_data(std::move(several), Json{{"ids", std::move(id_list)}}));
}

Result<std::string> connection_arg(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                   const Json& args) {
  if (const std::string* text = text_member_ptr(args, "connection")) {
    return resolve_connection_arg(core, ctx, caller, *text);
  }
  if (caller.pinned_connection) return *caller.pinned_connection;
  return fail(RpcError::msg(ErrorCode::bad_request, "missing `connection` (see list_connections)"));
}

}  // namespace rz
