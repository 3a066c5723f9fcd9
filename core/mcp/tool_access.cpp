#include "core/mcp/tool_access.h"

#include <algorithm>

#include "base/lang.h"
#include "core/agent/prompt.h"
#include "core/agent/runtime.h"
#include "core/records/history.h"
#include "core/runtime/core.h"
#include "core/workspace/object_access.h"

namespace rz {
namespace {

struct Seen {
  std::uint8_t level = 0;
  bool exists = false;
};

bool owned_unshared(const Workspace& ws, const WorkspaceObject& obj) {
  return ws.team && owns_object(ws, obj) && !shared_in_team(obj);
}

// The level of one object inside a workspace the caller already holds.
std::uint8_t level_in(const Workspace& ws, const ToolCaller& caller, const WorkspaceObject& obj) {
  if (!caller.workspace.empty() && caller.workspace != ws.id) return 0;
  if (obj.type != "connection") return 0;
  if (caller.shared_only && owned_unshared(ws, obj)) return 0;
  Access a = lower_access(object_access(ws, obj), env_access(ws, obj.env_id));
  if (a == Access::none) return 0;
  if (caller.kind() != CallerKind::ui) {
    const EnvRec* env = find_env(ws.envs, obj.env_id);
    if (!env || env->ai_policy == "off") return 0;
  }
  if (caller.env_ids && std::find(caller.env_ids->begin(), caller.env_ids->end(), obj.env_id) ==
                            caller.env_ids->end()) {
    return 0;
  }
  if (caller.pinned_connection && *caller.pinned_connection != obj.id) return 0;
  if (caller.read_only && a == Access::write) a = Access::read;
  return static_cast<std::uint8_t>(a);
}

Seen seen(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
          const std::string& conn_id) {
  auto ws = current_workspace(core->spaces, ctx);
  const WorkspaceObject* obj = find_object(ws->objects, conn_id);
  if (!obj) return {};
  return {level_in(*ws, caller, *obj), true};
}

const std::string* name_of(const WorkspaceObject& obj) {
  return obj.read ? tool_string_arg(*obj.read, "name") : nullptr;
}

}  // namespace

const std::string* tool_string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::uint8_t connection_access_level(const CorePtr& core, const Ctx& ctx,
                                     const ToolCaller& caller, const std::string& conn_id) {
  return seen(core, ctx, caller, conn_id).level;
}

Result<ResolvedConnection> open_connection_for_tool(const CorePtr& core, const Ctx& ctx,
                                                    const ToolCaller& caller,
                                                    const std::string& conn_id, std::uint8_t need) {
  if (caller.pinned_connection && *caller.pinned_connection != conn_id) {
    return fail(RpcError::make("forbidden",
                               tr("这个 Agent 会话只能访问当前标签页的连接",
                                  "This Agent session can only use the current tab's connection")));
  }
  Seen s = seen(core, ctx, caller, conn_id);
  if (s.level == 0) {
    if (caller.kind() != CallerKind::ui) {
      return fail(RpcError::make("not_found", tr("没有这个连接", "Connection not found")));
    }
    if (s.exists) {
      return fail(RpcError::make("forbidden", tr("你没有这个连接的访问权限",
                                                 "You have no access to this connection")));
    }
  }
  auto resolved = resolve_connection(core, ctx, conn_id);
  if (!resolved) return fail(resolved.error());
  if (s.level < need) {
    if (s.level == 0) {
      return fail(RpcError::make("forbidden", tr("你没有这个环境的访问权限",
                                                 "You have no access to this environment")));
    }
    const std::string& env = resolved->env.name;
    const std::string& conn = resolved->body.name;
    return fail(RpcError::make(
        "read_only", tr("你在 " + env + " 只有只读权限（" + conn + " 的共享或你的角色）",
                        "You have read-only access in " + env + " (" + conn +
                            "'s share or your role)")));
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
  auto ws = current_workspace(core->spaces, ctx);
  if (const WorkspaceObject* obj = find_object(ws->objects, text)) {
    if (level_in(*ws, caller, *obj) > 0) return text;
  }
  std::vector<std::string> matches;
  for (const auto& obj : ws->objects) {
    if (level_in(*ws, caller, obj) == 0) continue;
    const std::string* name = name_of(obj);
    if (!name) continue;
    const EnvRec* env = find_env(ws->envs, obj.env_id);
    const std::string ref = (env ? env->name : std::string()) + "/" + *name;
    if (ref == text) return obj.id;
    if (*name == text) matches.push_back(obj.id);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) {
    return fail(RpcError::make("not_found",
                               tr("没有叫 " + text + " 的连接（用 list_connections 看可用的）",
                                  "No connection named " + text + " (see list_connections)")));
  }
  return fail(RpcError::make("bad_request",
                             tr("有多个叫 " + text + " 的连接，请写成 环境/连接名",
                                "Several connections are named " + text +
                                    ": write environment/name")));
}

Result<std::string> connection_arg(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                   const Json& args) {
  if (const std::string* text = tool_string_arg(args, "connection")) {
    return resolve_connection_arg(core, ctx, caller, *text);
  }
  if (caller.pinned_connection) return *caller.pinned_connection;
  return fail(RpcError::msg("bad_request", "missing `connection` (see list_connections)"));
}

std::optional<std::string> tab_database(const CorePtr& core, const ToolCaller& caller) {
  if (!caller.tab) return std::nullopt;
  auto& rt = agent_runtime(*core);
  std::lock_guard l(rt.tab_db_m);
  auto it = rt.tab_db.find(*caller.tab);
  if (it == rt.tab_db.end()) return std::nullopt;
  return it->second;
}

}  // namespace rz
