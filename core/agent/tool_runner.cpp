#include "core/agent/tool_runner.h"

#include "base/lang.h"
#include "base/text.h"
#include "core/agent/runtime.h"
#include "core/mcp/mcp.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "engines/sql/classify.h"
#include "seal/random.h"

namespace rz {

namespace {

const std::string* str(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

RpcError conn_not_found() { return RpcError::make("not_found", tr("没有这个连接", "Connection not found")); }

struct Resolved {
  TabFacts facts;
  std::string conn_id;
};

Json string_prop(const char* description) {
  Json p = Json::object();
  p["type"] = "string";
  p["description"] = description;
  return p;
}

}  // namespace

Result<TabFacts> tool_connection_facts(Core& core, const Ctx& ctx, const std::string& conn_id, bool shared_only) {
  auto ws = current_workspace(core.spaces, ctx);
  for (const auto& obj : ws->objects) {
    if (obj.id != conn_id || obj.type != "connection" || !obj.read) continue;
    if (shared_only && ws->team && !shared_in_team(obj)) return fail(conn_not_found());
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

std::vector<agent::ToolDef> CoreToolRunner::tool_catalogue(bool connection_optional) {
  std::vector<agent::ToolDef> out;
  Json none = Json::object();
  none["type"] = "object";
  none["properties"] = Json::object();
  out.push_back({"list_connections", "List the connections this session may use, with their environments.", none});
  out.push_back({"list_environments", "List the environments of the workspace and their AI policies.", none});
  Json propose = Json::object();
  propose["type"] = "object";
  Json props = Json::object();
  props["connection"] = string_prop("a connection id from list_connections, an environment/name pair or a unique connection name");
  props["statement"] = string_prop("the statement");
  props["explanation"] = string_prop("one sentence for the user");
  props["database"] = string_prop(
      "the database or schema for MySQL, PostgreSQL and MongoDB, the Redis database number; leave out for "
      "Elasticsearch or for the connection's default");
  propose["properties"] = props;
  Json required = Json::array({"statement", "explanation"});
  if (!connection_optional) required.push_back("connection");
  propose["required"] = required;
  propose["additionalProperties"] = false;
  out.push_back({"propose_query",
                 "Put a statement into the user's editor as a proposal card (the user reviews and runs it). This "
                 "is the ONLY way to suggest writes (INSERT/UPDATE/DELETE, Redis writes, Mongo "
                 "insert/update/delete, ES writes): you cannot execute them yourself. Also use it for the final "
                 "read query you recommend. One statement (or one short script) per call, with a one-sentence "
                 "explanation in the user's language. `connection` is required when the conversation isn't tied "
                 "to one connection.",
                 propose});
  return out;
}

Result<agent::McpCaller> CoreToolRunner::authorize_session(const agent::McpCaller& caller) {
  if (!find_agent_session(*core_, caller.key)) return fail(RpcError::msg("unauthorized", "agent session expired"));
  return caller;
}

Task<Result<Json>> CoreToolRunner::call_mcp_tool(agent::McpCaller caller, std::string name, Json args) {
  if (!args.is_object()) co_return fail(RpcError::msg("invalid_args", "arguments must be an object"));
  auto& rt = agent_runtime(*core_);
  auto found = find_agent_session(*core_, caller.key);
  if (!found) co_return fail(RpcError::msg("unauthorized", "agent session expired"));
  struct {
    std::string tab_id;
    bool shared_only;
    std::optional<std::string> pinned_connection;
  } session{found->tab.value_or(""), found->shared_only, found->pinned_connection};
  if (name == "list_connections" || name == "list_environments") {
    auto ws = current_workspace(core_->spaces, ctx_);
    Json out = Json::array();
    if (name == "list_environments") {
      for (const auto& env : ws->envs) {
        if (env.ai_policy == "off") continue;
        Json e = Json::object();
        e["id"] = env.id;
        e["name"] = env.name;
        e["aiPolicy"] = env.ai_policy;
        e["protected"] = env.protected_;
        out.push_back(std::move(e));
      }
      co_return out;
    }
    for (const auto& obj : ws->objects) {
      if (obj.type != "connection" || !obj.read) continue;
      if (session.pinned_connection && *session.pinned_connection != obj.id) continue;
      if (session.shared_only && ws->team && !shared_in_team(obj)) continue;
      for (const auto& env : ws->envs) {
        if (env.id != obj.env_id || env.ai_policy == "off") continue;
        Json c = Json::object();
        c["id"] = obj.id;
        c["name"] = str(*obj.read, "name") ? *str(*obj.read, "name") : "";
        c["kind"] = str(*obj.read, "kind") ? *str(*obj.read, "kind") : "";
        c["environment"] = env.name;
        c["aiPolicy"] = env.ai_policy;
        out.push_back(std::move(c));
      }
    }
    co_return out;
  }
  if (name == "propose_query") {
    std::string conn;
    if (session.pinned_connection) {
      conn = *session.pinned_connection;
    } else if (const std::string* c = str(args, "connection"); c && !trim_space(*c).empty()) {
      conn = std::string(trim_space(*c));
    } else {
      co_return fail(RpcError::msg("bad_request", "missing `connection` (see list_connections)"));
    }
    const std::string* st = str(args, "statement");
    if (!st || trim_space(*st).empty()) co_return fail(RpcError::msg("bad_request", "missing statement"));
    std::string statement(trim_space(*st));
    std::string explanation = str(args, "explanation") ? *str(args, "explanation") : "";
    std::optional<std::string> db;
    if (const std::string* d = str(args, "database"); d && !d->empty()) {
      db = *d;
    } else {
      std::lock_guard l(rt.tab_db_m);
      if (auto it = rt.tab_db.find(session.tab_id); it != rt.tab_db.end()) db = it->second;
    }
    auto facts = tool_connection_facts(*core_, ctx_, conn, session.shared_only);
    if (!facts) co_return fail(facts.error());
    if (facts->ai_policy == "off")
      co_return fail(RpcError::make("forbidden", tr("环境 " + facts->env_name + " 的 AI 策略是「关闭」",
                                                    "The AI policy of " + facts->env_name + " is Off")));
    // SQL is judged from its text; other engines' statements count as
    // writes until their own classifier answers, so a card never
    // understates what running it does.
    bool write = true;
    if (facts->engine == "postgres" || facts->engine == "mysql")
      write = sql::classify_sql_script(facts->engine == "postgres" ? sql::Dialect::Postgres : sql::Dialect::MySql,
                                        statement).write;
    Json card = Json::object();
    card["type"] = "proposal";
    card["id"] = seal::new_id();
    card["statement"] = statement;
    card["explanation"] = explanation;
    card["write"] = write;
    card["estimate"] = nullptr;
    card["protected"] = facts->env_protected;
    card["envName"] = facts->env_name;
    card["connId"] = conn;
    card["connName"] = facts->conn_name;
    card["kind"] = facts->engine;
    card["database"] = db ? Json(*db) : Json(nullptr);
    std::string message_id;
    {
      std::lock_guard l(rt.maps->live_m);
      if (auto it = rt.maps->live_messages.find(session.tab_id); it != rt.maps->live_messages.end()) {
        it->second.parts.push_back(card);
        message_id = it->second.message_id;
      }
    }
    Json payload = Json::object();
    payload["tabId"] = session.tab_id;
    payload["messageId"] = message_id;
    payload["type"] = "proposal";
    payload["part"] = card;
    emit_event(*core_, ctx_, "agent", std::move(payload));
    Json out = Json::object();
    out["ok"] = true;
    out["summary"] = write ? tr("写操作 · 预计影响 ? 行", "Write · ~? rows") : tr("已放进提议卡片", "Added as a proposal");
    out["message"] = "The statement is now in a proposal card; the user decides whether to run it.";
    out["estimate"] = nullptr;
    out["write"] = write;
    co_return out;
  }
  co_return fail(RpcError::make("not_found", "unknown tool " + name));
}

}  // namespace rz
