#include "core/mcp/tool_call.h"

#include <algorithm>

#include "base/lang.h"
#include "base/text.h"
#include "core/access/access.h"
#include "core/mcp/catalogue.h"
#include "core/mcp/lifecycle.h"
#include "core/mcp/tool_access.h"
#include "core/mcp/tool_results.h"
#include "core/runtime/core.h"
#include "core/share/share.h"

namespace rz {
namespace {

std::optional<RpcError> check_arguments(const ToolCaller& caller, const std::string& name,
                                        const Json& args) {
  if (caller.kind() == CallerKind::ui || args.is_null()) return std::nullopt;
  if (!args.is_object()) return RpcError::msg("bad_request", "tool arguments must be an object");
  std::vector<ToolDef> tools = name == "bash"
                                   ? std::vector<ToolDef>{bash_tool_schema()}
                                   : mcp_tool_catalogue(caller.kind() == CallerKind::agent);
  auto def =
      std::find_if(tools.begin(), tools.end(), [&](const ToolDef& t) { return t.name == name; });
  if (def == tools.end()) return std::nullopt;
  Json properties = Json::object();
  if (def->input_schema.is_object() && def->input_schema.contains("properties")) {
    properties = def->input_schema["properties"];
  }
  for (const auto& [key, value] : args.items()) {
    if (properties.is_object() && properties.contains(key)) continue;
    static const char* kWorkspaceLike[] = {"workspace", "workspaceid", "workspace_id", "team",
                                           "teamid",    "team_id",     "space"};
    const std::string lowered = to_ascii_lower(key);
    for (const char* w : kWorkspaceLike) {
      if (lowered == w) {
        return RpcError::make("bad_request",
                              "`" + key +
                                  "` isn't an argument: Rozuzover tools work in the workspace "
                                  "this connection was authorized for (its address and token), "
                                  "never one named in a call");
      }
    }
    return RpcError::make("bad_request", "unknown argument `" + key + "` for " + name);
  }
  return std::nullopt;
}

// The tools this caller kind has: all callers the database tools, agent
// sessions besides visualize, propose_query and the shell.
bool tool_exists_for(CallerKind kind, const std::string& name) {
  static const char* kAll[] = {"list_environments",
                               "list_connections",
                               "audit_query",
                               "describe",
                               "explain",
                               "query",
                               "execute"};
  for (const char* t : kAll) {
    if (name == t) return true;
  }
  if (kind == CallerKind::agent)
    return name == "visualize" || name == "propose_query" || name == "bash";
  return false;
}

RpcError needs_pool(const std::string& name) {
  return RpcError::make("unavailable",
                        name + " needs the connection pool, which this build does not include yet");
}

// What runs without the connection pool: the workspace listing of
// environments, the audit listing, the argument checks every statement tool
// makes before it opens a connection, and the refusals of the paths that
// never open one.
class DefaultToolRunner : public McpToolRunner {
 public:
  Task<Result<Json>> run(CorePtr core, Ctx ctx, ToolCaller caller, std::string name,
                         Json args) override {
    const CallerKind kind = caller.kind();
    if (!tool_exists_for(kind, name)) co_return fail("not_found", "unknown tool " + name);
    if (name == "list_environments") co_return list_environments(core, ctx, caller);
    if (name == "audit_query") co_return co_await audit_query(core, ctx, caller, args);
    if (name == "bash") {
      co_return fail(RpcError::msg(
          "bad_request", tr("这个系统上没有 Agent 的沙盒命令行",
                            "The Agent's sandboxed shell isn't available on this system")));
    }
    if (name == "list_connections") {
      if (auto* env = text_member_ptr(args, "environment")) {
        if (!find_environment(core, ctx, *env)) {
          co_return fail(no_environment(*env));
        }
      }
      co_return fail(needs_pool(name));
    }
    if (name == "describe" || name == "explain" || name == "query" || name == "execute") {
      if (!text_member_ptr(args, "connection") && !caller.pinned_connection) {
        co_return fail(RpcError::msg("bad_request", "missing `connection` (see list_connections)"));
      }
      if (name != "describe" && !text_member_ptr(args, "statement")) {
        co_return fail(RpcError::msg("bad_request", "missing statement"));
      }
      if (name == "execute" && kind != CallerKind::mcp) {
        // Writes of the front end and the agent never take this path; the
        // agent hands them to the person with propose_query.
        co_return fail(RpcError::msg("forbidden", "execute is only available through MCP"));
      }
    }
    co_return fail(needs_pool(name));
  }

 private:
  static std::optional<EnvRec> find_environment(const CorePtr& core, const Ctx& ctx,
                                                const std::string& text) {
    auto ws = current_workspace(core->spaces, ctx);
    for (const auto& env : ws->envs) {
      if (env.id == text || env.name == text) return env;
    }
    return std::nullopt;
  }

  static RpcError no_environment(const std::string& text) {
    return RpcError::make("not_found",
                          tr("没有叫 " + text + " 的环境", "No environment named " + text));
  }

  static Result<Json> list_environments(const CorePtr& core, const Ctx& ctx,
                                        const ToolCaller& caller) {
    Workspace snapshot;
    {
      auto ws = current_workspace(core->spaces, ctx);
      snapshot = *ws;
    }
    Json entries = Json::array();
    for (const auto& env : snapshot.envs) {
      int access = env_access_for_session(core, ctx, caller, env.id);
      if (access == 0) continue;
      Json entry = Json::object();
      entry["id"] = env.id;
      entry["name"] = env.name;
      entry["access"] = access == 2 ? "write" : "read";
      entry["protected"] = env.protected_;
      entry["aiPolicy"] = env.ai_policy;
      entries.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["workspace"] = workspace_display_name(snapshot);
    std::size_t n = entries.size();
    out["environments"] = std::move(entries);
    out["summary"] =
        tr(std::to_string(n) + " 个环境", count_phrase(n, "environment", "environments"));
    return out;
  }

  static Task<Result<Json>> audit_query(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
    Json params = Json::object();
    std::int64_t limit = 50;
    if (args.is_object() && args.contains("limit") && args["limit"].is_number_integer()) {
      auto v = args["limit"];
      if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) {
        limit =
            v.is_number_unsigned()
                ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 200))
                : std::min<std::int64_t>(v.get<std::int64_t>(), 200);
      }
    }
    params["limit"] = limit;
    for (const char* key : {"member", "source", "result", "from", "to", "text"}) {
      if (auto* v = text_member_ptr(args, key)) params[key] = *v;
    }
    if (auto* env = text_member_ptr(args, "environment")) {
      auto found = find_environment(core, ctx, *env);
      if (!found) co_return fail(no_environment(*env));
      params["envId"] = found->id;
    }
    bool team;
    {
      auto ws = current_workspace(core->spaces, ctx);
      team = ws->team;
    }
    Json listing = Json{{"records", Json::array()}, {"more", false}};
    if (team) {
      auto answered = co_await team_audit(core, ctx, params);
      if (!answered) co_return fail(answered.error());
      listing = *answered;
    }
    // An agent bound to one tab sees only its connection's environment.
    std::optional<std::string> env_filter = connection_env_id(core, ctx, caller.pinned_connection);
    Json records = listing.contains("records") ? listing["records"] : Json::array();
    Json kept = filter_entries_by_env_access(records, core, ctx, caller, env_filter);
    std::size_t n = kept.size();
    Json out = Json::object();
    out["records"] = std::move(kept);
    out["more"] = listing.contains("more") ? listing["more"] : Json(nullptr);
    out["summary"] = tr(std::to_string(n) + " 条记录", std::to_string(n) + " records");
    out["note"] = team ? Json(nullptr)
                       : Json(tr("个人工作区没有审计", "Personal workspaces have no audit log"));
    co_return out;
  }
};

}  // namespace

int env_access_for_session(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                           const std::string& env_id) {
  auto ws = current_workspace(core->spaces, ctx);
  return static_cast<int>(env_access_in(*ws, caller, env_id));
}

std::shared_ptr<McpToolRunner> default_tool_runner() {
  static const auto runner = std::make_shared<DefaultToolRunner>();
  return runner;
}

void set_mcp_tool_runner(Core& core, std::shared_ptr<McpToolRunner> runner) {
  std::unique_lock l(core.mcp->runner_lock);
  core.mcp->runner = std::move(runner);
}

Task<Result<Json>> call_mcp_tool(CorePtr core, Ctx ctx, ToolCaller caller, std::string name,
                                 Json args) {
  if (auto refused = check_arguments(caller, name, args)) co_return fail(std::move(*refused));
  std::string ws =
      caller.workspace.empty() ? current_workspace_id(core->spaces, ctx) : caller.workspace;
  std::shared_ptr<McpToolRunner> runner;
  {
    std::shared_lock l(core->mcp->runner_lock);
    runner = core->mcp->runner;
  }
  if (!runner) runner = default_tool_runner();
  Ctx scoped = ctx.in_workspace(std::move(ws));
  co_return co_await runner->run(std::move(core), std::move(scoped), std::move(caller),
                                 std::move(name), std::move(args));
}

}  // namespace rz
