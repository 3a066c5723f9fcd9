#include "core/agent/tool_runner.h"

#include "base/lang.h"
#include "core/agent/runtime.h"
#include "core/mcp/catalogue.h"
#include "core/mcp/mcp.h"
#include "core/mcp/tool_access.h"
#include "core/mcp/tool_call.h"
#include "core/runtime/core.h"

namespace rz {

namespace {

const std::string* str(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

RpcError conn_not_found() { return RpcError::make("not_found", tr("没有这个连接", "Connection not found")); }

RpcError session_expired() { return RpcError::msg("unauthorized", "agent session expired"); }

}  // namespace

Result<TabFacts> tool_connection_facts(Core& core, const Ctx& ctx, const std::string& conn_id, bool shared_only) {
  auto ws = current_workspace(core.spaces, ctx);
  for (const auto& obj : ws->objects) {
    if (obj.id != conn_id || obj.type != "connection" || !obj.read) continue;
    if (shared_only && !is_shared_in_team(*ws, obj)) return fail(conn_not_found());
    for (const auto& env : ws->envs) {
      if (env.id != obj.env_id) continue;
      TabFacts f;
      f.env_name = env.name;
      f.ai_policy = env.ai_policy;
      f.env_protected = env.protected_;
      f.conn_name = str(*obj.read, "name") ? *str(*obj.read, "name") : "";
      f.engine = str(*obj.read, "kind") ? *str(*obj.read, "kind") : "";
      return f;
    }
  }
  return fail(conn_not_found());
}

std::optional<ToolCaller> agent_session_caller(Core& core, const std::string& token) {
  // A session the MCP server's table knows already carries its caller.
  if (auto registered = find_agent_session(core, token)) return registered;
  auto& rt = agent_runtime(core);
  AgentSession session;
  {
    std::lock_guard l(rt.sessions_m);
    auto it = rt.sessions.find(token);
    if (it == rt.sessions.end()) return std::nullopt;
    session = it->second;
  }
  ToolCaller caller;
  caller.workspace = session.workspace;
  caller.name = "Agent";
  caller.tab = session.tab_id;
  caller.agent_session = token;
  caller.pinned_connection = session.pinned_connection;
  caller.agent = true;
  caller.read_only = true;
  caller.shared_only = session.shared_only;
  return caller;
}

std::vector<agent::ToolDef> CoreToolRunner::tool_catalogue(bool) {
  std::vector<agent::ToolDef> out;
  for (auto& t : mcp_tool_catalogue(true)) out.push_back({t.name, t.description, t.input_schema});
  return out;
}

Result<agent::McpCaller> CoreToolRunner::authorize_session(const agent::McpCaller& caller) {
  if (!agent_session_caller(*core_, caller.key)) return fail(session_expired());
  return caller;
}

Task<Result<Json>> CoreToolRunner::call_mcp_tool(agent::McpCaller caller, std::string name, Json args) {
  auto session = agent_session_caller(*core_, caller.key);
  if (!session) co_return fail(session_expired());
  CorePtr core = core_;
  Ctx ctx = ctx_;
  co_return co_await rz::call_mcp_tool(std::move(core), std::move(ctx), std::move(*session), std::move(name),
                                       std::move(args));
}

}  // namespace rz
