/*
 * Answers the tool calls that list environments and connections, search the audit log, describe
 * structure, explain plans and run statements, for the in-app agent and outside clients. The
 * listings filter what they return by the caller's access. The statement tools take their
 * connection and permit from statement_start, run through run_for_caller and build the reply in
 * statement_answer. Describe and explain get a permit from structure_target, open a pooled engine
 * and ask it directly. Failures travel back as the error of the Result, and successful answers
 * normally carry a short "summary" in the person's language.
 */
#include "core/mcp/pool_tools.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/lang.h"
#include "core/access/access.h"
#include "core/browse/run.h"
#include "core/mcp/tool_access.h"
#include "core/mcp/tool_call.h"
#include "core/mcp/tool_results.h"
#include "core/mcp/tools.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/membership.h"
#include "core/workspace/object_access.h"
#include "core/workspace/pool.h"
#include "core/workspace/scope.h"
#include "engines/ops.h"
#include "engines/redis/keys.h"

namespace rz {
namespace {

// Row limits of the statement tools. Shaped answers show 50 rows unless asked otherwise and 200 at
// most; raw ones default to 1000, bounded by the permit's own row cap.
constexpr std::uint64_t kShapedDefault = 50;
constexpr std::uint64_t kShapedMax = 200;
constexpr std::uint64_t kRawDefault = 1000;
// What an execute run may fetch, apart from what its answer shows: the answer is still shaped to
// 200 rows at most.
constexpr std::uint64_t kExecuteRows = 10000;
constexpr std::uint64_t kPlanRows = 100;
// These two cut the lists in describe's answer, not the totals reported beside them.
constexpr std::size_t kObjectsKept = 300;
constexpr std::size_t kPatternsKept = 60;

// A "limit" given as a non-negative integer.
std::optional<std::uint64_t> limit_arg(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("limit");
  // A limit such as "10" or 10.5 counts as not given, so the caller's default applies instead of
  // an error.
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read as they are: one above the signed 64-bit maximum would come out wrong
  // through the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Keeps the limit between 1 and 200: none gives 50, 0 gives 1 and 500 gives 200.
std::uint64_t shaped_cap(const Json& args) {
  auto limit = limit_arg(args);
  if (!limit) return kShapedDefault;
  return std::max<std::uint64_t>(1, std::min(*limit, kShapedMax));
}

// What every statement tool checks before it hands the statement on: the
// connection named and the caller's permit on it, on one version of the
// workspace with the role asked for once.
struct StatementStart {
  std::string statement;
  // Unset when neither the call nor the caller's tab names a database.
  std::optional<std::string> db;
  // Shared with the run request, so the run goes on under the very permit that was checked here.
  std::shared_ptr<const AccessPermit> permit;
};

// The order of the checks decides which error a call with several mistakes gets: first the
// connection, then the statement, then the permit. The workspace handle is released on return, so
// the result holds its own copies and the permit.
Result<StatementStart> statement_start(const CorePtr& core, const Ctx& ctx,
                                       const ToolCaller& caller, const Json& args) {
  auto ws = current_workspace(core->spaces, ctx);
  const TrustedRole role = trusted_role(*core, *ws);
  auto conn = connection_arg_in(*ws, role, caller, args);
  if (!conn) return fail(conn.error());
  const std::string* stmt = text_member_ptr(args, "statement");
  if (!stmt) return fail(RpcError::msg(ErrorCode::bad_request, "missing statement"));
  std::optional<std::string> db = text_member(args, "database");
  // A database named in the call wins over the one open in the caller's tab.
  if (!db) db = caller_tab_database(core, caller);
  auto permit =
      permit_or_answer(access_permit(ws.snapshot(), role, caller, *conn, {PermitDoor::tool}));
  if (!permit) return fail(permit.error());
  return StatementStart{*stmt, std::move(db),
                        std::make_shared<const AccessPermit>(std::move(*permit))};
}

// The permit of the connection a structure tool (describe, explain) names.
// Under the AI policy "off" agents and outside clients never get one: they
// learn nothing of it, not even its structure.
Result<AccessPermit> structure_target(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                      const Json& args) {
  auto ws = current_workspace(core->spaces, ctx);
  const TrustedRole role = trusted_role(*core, *ws);
  auto conn = connection_arg_in(*ws, role, caller, args);
  if (!conn) return fail(conn.error());
  return permit_or_answer(access_permit(ws.snapshot(), role, caller, *conn, {PermitDoor::tool}));
}

// Takes the engine's answer by value so that large results can be moved, not copied. An answer
// without a "results" array gives an empty list and a count of zero rather than an error.
Json statement_answer(Json answer, bool raw, std::uint64_t shape_cap, bool execute) {
  Json results = answer.is_object() && answer.contains("results") && answer["results"].is_array()
                     ? std::move(answer["results"])
                     : Json::array();
  // Counted before the results are moved or cut by shaping, so the summary speaks of the whole run
  // and not just of the rows shown.
  const std::uint64_t n = raw ? sum_rows(results) : sum_affected(results);
  std::string ms = answer.is_object() && answer.contains("elapsedMs") ? answer["elapsedMs"].dump()
                                                                      : std::string("null");
  Json out = Json::object();
  // Room for every member first: a member added to a full object has the
  // ones before it copied, and the results may be large text.
  out.get_ref<Json::object_t&>().reserve(3);
  out["results"] = raw ? std::move(results) : shape_tool_results(results, shape_cap);
  out["account"] =
      answer.is_object() && answer.contains("account") ? answer["account"] : Json(nullptr);
  out["summary"] = execute ? tr("影响 " + std::to_string(n) + " 行 · " + ms + " ms",
                                count_phrase(n, "row", "rows") + " affected · " + ms + " ms")
                           : tr(std::to_string(n) + " 行 · " + ms + " ms",
                                count_phrase(n, "row", "rows") + " · " + ms + " ms");
  return out;
}

// One page of keys grouped by the prefix before their last ':'.
Json key_patterns(const std::vector<KeyInfo>& keys) {
  // Both containers are ordered, so patterns and their type lists come out alphabetically whatever
  // order the scan returned the keys in.
  std::map<std::string, std::pair<std::uint64_t, std::set<std::string>>> groups;
  for (const auto& k : keys) {
    auto colon = k.key.rfind(':');
    // "user:1:name" falls under "user:1:*", while a key without a colon, such as "counter", forms
    // a group of its own name.
    std::string pattern = colon == std::string::npos ? k.key : k.key.substr(0, colon) + ":*";
    auto& g = groups[pattern];
    ++g.first;
    g.second.insert(k.type);
  }
  std::vector<Json> entries;
  for (const auto& [pattern, g] : groups) {
    Json types = Json::array();
    for (const auto& t : g.second) types.push_back(t);
    entries.push_back(
        Json{{"pattern", pattern}, {"sampled", g.first}, {"types", std::move(types)}});
  }
  // Largest groups first; the stable sort keeps groups of equal size in the map's alphabetical
  // order, so the same page gives the same answer.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["sampled"].get<std::uint64_t>() > b["sampled"].get<std::uint64_t>();
  });
  // Cut only after sorting, so the groups dropped are the smallest ones. "sampledKeys" below still
  // counts every key of the page.
  if (entries.size() > kPatternsKept) entries.resize(kPatternsKept);
  Json out = Json::object();
  out["engine"] = "redis";
  out["keyPatterns"] = Json(entries);
  out["sampledKeys"] = keys.size();
  out["summary"] = tr("抽样 " + std::to_string(keys.size()) + " 个 key",
                      std::to_string(keys.size()) + " keys sampled");
  return out;
}

// The common part of a query and an execute run. The automatic limit is on here; query_tool turns
// it off again for its own cap.
RunRequest request_of(const StatementStart& start, std::uint64_t limit) {
  RunRequest req;
  req.conn_id = start.permit->conn_id;
  req.db = start.db;
  req.stmt = start.statement;
  req.limit = limit;
  req.auto_limit = true;
  req.permit = start.permit;
  return req;
}

// Matches an id or a name, and the first environment in workspace order wins. It returns a copy
// because the workspace handle it reads from ends with this function.
std::optional<EnvRec> find_environment(const CorePtr& core, const Ctx& ctx,
                                       const std::string& text) {
  auto ws = current_workspace(core->spaces, ctx);
  for (const auto& env : ws->envs) {
    if (env.id == text || env.name == text) return env;
  }
  return std::nullopt;
}

RpcError no_environment(const std::string& text) {
  return RpcError::make(ErrorCode::not_found,
                        tr("没有叫 " + text + " 的环境", "No environment named " + text));
}

}  // namespace

// An environment the caller can't reach is left out without a trace, and the count in the summary
// covers only those listed. The access shown is the caller's own, so two callers may get different
// answers for one workspace.
Task<Result<Json>> list_environments_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json) {
  auto ws = current_workspace(core->spaces, ctx);
  const Workspace& snapshot = *ws;
  Json entries = Json::array();
  for (const auto& env : snapshot.envs) {
    const Access access = env_access_in(snapshot, caller, env.id);
    if (access == Access::none) continue;
    Json entry = Json::object();
    entry["id"] = env.id;
    entry["name"] = env.name;
    entry["access"] = access == Access::write ? "write" : "read";
    entry["protected"] = env.is_protected;
    entry["aiPolicy"] = env.ai_policy;
    entries.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["workspace"] = workspace_display_name(snapshot);
  // Taken before the list is moved into the answer.
  std::size_t n = entries.size();
  out["environments"] = std::move(entries);
  out["summary"] =
      tr(std::to_string(n) + " 个环境", count_phrase(n, "environment", "environments"));
  co_return out;
}

// The limit applies to what the team log returns, and the filter by environment access comes after
// it. A caller with narrow access may therefore get fewer records than the limit while "more" is
// still true.
Task<Result<Json>> audit_query_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
  Json params = Json::object();
  std::int64_t limit = 50;
  if (args.is_object() && args.contains("limit") && args["limit"].is_number_integer()) {
    auto v = args["limit"];
    // A negative limit keeps the default of 50, and 1000 becomes 200. Unsigned values are capped
    // before the cast, so a huge one can't turn negative.
    if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) {
      limit = v.is_number_unsigned()
                  ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 200))
                  : std::min<std::int64_t>(v.get<std::int64_t>(), 200);
    }
  }
  params["limit"] = limit;
  for (const char* key : {"member", "source", "result", "from", "to", "text"}) {
    if (auto* v = text_member_ptr(args, key)) params[key] = *v;
  }
  // Callers may give a name or an id, but the log is asked by id. An unknown environment is an
  // error here, not an empty listing.
  if (auto* env = text_member_ptr(args, "environment")) {
    auto found = find_environment(core, ctx, *env);
    if (!found) co_return fail(no_environment(*env));
    params["envId"] = found->id;
  }
  bool team;
  {
    // The workspace handle lives only in this block, so it isn't held while the team log is
    // awaited.
    auto ws = current_workspace(core->spaces, ctx);
    team = ws->team;
  }
  // A personal workspace keeps this empty listing and goes through the same steps below, ending
  // with zero records and a note that says why.
  Json listing = Json{{"records", Json::array()}, {"more", false}};
  if (team) {
    auto answered = co_await team_audit_log_of(*core).list(core, ctx, params);
    if (!answered) co_return fail(answered.error());
    listing = *answered;
  }
  // An agent bound to one tab sees only its connection's environment.
  std::optional<std::string> env_filter = connection_env_id(core, ctx, caller.pinned_connection);
  Json records = listing.contains("records") ? listing["records"] : Json::array();
  // The listing is filtered by what this caller may reach, since the request to the log carries no
  // such restriction of its own.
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

Task<Result<Json>> list_connections_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
  auto ws = current_workspace(core->spaces, ctx);
  const Workspace& snapshot = *ws;
  const TrustedRole role = trusted_role(*core, snapshot);
  std::optional<std::string> filter;
  if (const std::string* env = text_member_ptr(args, "environment")) {
    // Searched in the snapshot already held and not through find_environment, so the filter and
    // the listing use the same version of the workspace.
    auto it = std::find_if(snapshot.envs.begin(), snapshot.envs.end(),
                           [&](const EnvRec& e) { return e.id == *env || e.name == *env; });
    if (it == snapshot.envs.end()) co_return fail(no_environment(*env));
    filter = it->id;
  }
  Json entries = Json::array();
  for (const auto& obj : snapshot.objects) {
    // Objects whose content isn't readable have no "read" value; skipping them here is what makes
    // the dereference below valid.
    if (obj.type != "connection" || !obj.read) continue;
    if (filter && obj.env_id != *filter) continue;
    if (connection_access_in(snapshot, role, caller, obj) == Access::none) continue;
    const Json& data = *obj.read;
    // Members missing from the connection's data are answered as null, so each entry has the same
    // set of members.
    auto member = [&](const char* key) {
      return data.is_object() && data.contains(key) ? data[key] : Json(nullptr);
    };
    const EnvRec* env = find_env(snapshot.envs, obj.env_id);
    const std::string env_name = env ? env->name : std::string();
    const std::string* conn_name = text_member_ptr(data, "name");
    Json entry = Json::object();
    entry["id"] = obj.id;
    entry["name"] = member("name");
    entry["environment"] = env_name;
    entry["engine"] = member("kind");
    entry["database"] = member("database");
    // Environment name, slash, connection name: "orders" in "prod" gives "prod/orders". A missing
    // name leaves its side of the slash empty.
    entry["ref"] = env_name + "/" + (conn_name ? *conn_name : std::string());
    entries.push_back(std::move(entry));
  }
  const std::size_t n = entries.size();
  Json out = Json::object();
  out["connections"] = std::move(entries);
  out["summary"] = tr(std::to_string(n) + " 个连接", std::to_string(n) + " connections");
  co_return out;
}

// Three answers come from one tool: the structure of a named object, a sample of key patterns for
// Redis, or the list of objects for other engines. The permit is obtained before anything is
// opened, so a refused caller causes no connection.
Task<Result<Json>> describe_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
  auto target = structure_target(core, ctx, caller, args);
  if (!target) co_return fail(target.error());
  std::optional<std::string> db = text_member(args, "database");
  // Opening with the connection the permit was given for keeps the engine and the permission check
  // on the same version of it.
  auto resolved = std::make_shared<const ResolvedConnection>(target->conn);
  auto opened = co_await open_pooled(core, ctx, target->conn_id, false, db, std::move(resolved));
  if (!opened) co_return fail(opened.error());
  EnginePtr engine = opened->engine;
  const std::string database = db.value_or("");
  const std::string kind = target->conn.body.kind;

  if (const std::string* object = text_member_ptr(args, "object")) {
    auto described = co_await describe_object(engine, database, *object, Caller::agent);
    if (!described) co_return fail(connect_error(std::move(described.error())));
    Json out = std::move(*described);
    // Only an object can take the "summary" and "engine" members, so any other answer goes back as
    // it came.
    if (!out.is_object()) co_return out;
    // The summary follows the shape of the answer: columns with their indexes, fields, or a plain
    // word when it has neither. Without an "indexes" array the count is 0, as in "4 columns · 0
    // indexes".
    if (out.contains("columns") && out["columns"].is_array()) {
      std::size_t cols = out["columns"].size();
      std::size_t idx =
          out.contains("indexes") && out["indexes"].is_array() ? out["indexes"].size() : 0;
      out["summary"] = tr(
          std::to_string(cols) + " 列 · " + std::to_string(idx) + " 个索引",
          count_phrase(cols, "column", "columns") + " · " + count_phrase(idx, "index", "indexes"));
    } else if (out.contains("fields") && out["fields"].is_array()) {
      std::size_t fields = out["fields"].size();
      out["summary"] =
          tr(std::to_string(fields) + " 个字段", count_phrase(fields, "field", "fields"));
    } else {
      out["summary"] = tr("结构", "Structure");
    }
    out["engine"] = kind;
    co_return out;
  }

  if (kind == "redis") {
    // Arguments as named values: temporaries inside a co_await are not
    // safe with this compiler.
    std::string scan_db = database.empty() ? std::string("0") : database;
    // A Redis scan begins at cursor "0". Only this first page is read, with a count of 1000, so
    // the answer is a sample and not the whole keyspace.
    std::string cursor = "0";
    std::string pattern = "*";
    std::optional<std::string> no_type;
    auto page = co_await redis_scan_page(engine, scan_db, cursor, pattern, no_type, 1000);
    if (!page) co_return fail(connect_error(std::move(page.error())));
    co_return key_patterns(page->keys);
  }

  auto listed = co_await list_objects(engine, database);
  if (!listed) co_return fail(connect_error(std::move(listed.error())));
  Json objects;
  // An exception while serializing becomes an error answer instead of escaping from the coroutine.
  try {
    objects = serialize_objects(*listed);
  } catch (const std::exception& e) {
    co_return fail(invalid_data_error(e.what()));
  }
  const std::size_t total = objects.is_array() ? objects.size() : 0;
  Json kept = Json::array();
  // With 450 objects the first 300 are returned and the summary still says 450, which tells the
  // caller that the list was cut.
  for (std::size_t i = 0; i < total && i < kObjectsKept; ++i) kept.push_back(objects[i]);
  Json out = Json::object();
  out["engine"] = kind;
  out["server"] = engine->info.version;
  out["objects"] = std::move(kept);
  out["summary"] = tr(std::to_string(total) + " 个对象", std::to_string(total) + " objects");
  co_return out;
}

// Asks the engine for the plan directly, without run_for_caller, so no run request or row limit of
// the statement tools is involved. Like those tools, it falls back to the database of the caller's
// tab.
Task<Result<Json>> explain_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
  auto target = structure_target(core, ctx, caller, args);
  if (!target) co_return fail(target.error());
  std::optional<std::string> db = text_member(args, "database");
  if (!db) db = caller_tab_database(core, caller);
  auto resolved = std::make_shared<const ResolvedConnection>(target->conn);
  auto opened = co_await open_pooled(core, ctx, target->conn_id, false, db, std::move(resolved));
  if (!opened) co_return fail(opened.error());
  // Points into args, which this coroutine holds by value, so it stays valid across the wait
  // below.
  const std::string* stmt = text_member_ptr(args, "statement");
  if (!stmt) co_return fail(RpcError::msg(ErrorCode::bad_request, "missing statement"));
  std::string database = db.value_or("");
  auto plan = co_await explain(opened->engine, database, *stmt);
  if (!plan) co_return fail(connect_error(std::move(plan.error())));
  // The plan is shaped like a result set, to 100 rows at most.
  Json out = shape_tool_result(plan->to_json(), kPlanRows);
  out["summary"] = tr("执行计划", "Plan");
  co_return out;
}

Task<Result<Json>> query_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
  // The tool's checks and its run read one version of the workspace (the
  // call's, call_mcp_tool), and the run goes on under the tool's permit.
  ctx = with_workspace_snapshot(core->spaces, ctx);
  // On failure nothing has run, and the caller gets the first check's error unchanged.
  auto start = statement_start(core, ctx, caller, args);
  if (!start) co_return fail(start.error());
  // The read is judged once, by its run (run_for_caller): a write comes
  // back as this refusal, with nothing run.
  WriteRefusal refusal{
      tr("query 工具不执行写语句", "The query tool doesn't run writes"),
      RpcError::make(
          ErrorCode::read_only,
          caller.kind() == CallerKind::agent
              ? tr("这是写语句：用 propose_query 交给用户确认，不能自己执行",
                   "This is a write: hand it to the user with propose_query — you can't run it "
                   "yourself")
              : tr("query 只执行只读语句；写入请用 execute（会请用户审批）",
                   "query only runs reads; use execute for writes (the user approves them)"))};
  // Only the JSON value true asks for raw rows; "true" as text or the number 1 gives a shaped
  // answer.
  const bool raw = args.is_object() && args.contains("raw") && args["raw"] == Json(true);
  std::uint64_t cap;
  if (raw) {
    const std::uint64_t max_rows = start->permit->row_cap;
    auto limit = limit_arg(args);
    // The permit's row cap bounds raw reads. With a cap of 500, no limit gives 500 and a limit of
    // 2000 gives 500 too; a limit of 0 gives 1.
    cap = limit ? std::max<std::uint64_t>(1, std::min(*limit, max_rows))
                : std::min(kRawDefault, max_rows);
  } else {
    cap = shaped_cap(args);
  }
  RunRequest req = request_of(*start, cap);
  // The tool's cap is the read's whole limit, and its automatic limit:
  // the person's own row limit of the editor never cuts an agent's or
  // client's read below it.
  req.auto_limit = false;
  // Raw rows go to an outside client's answer unchanged: they stay the
  // engine's text on the way (the in-app agent reads its results as trees).
  req.rows_as_text = raw && caller.kind() == CallerKind::mcp;
  auto answer = co_await run_for_caller(core, ctx, caller, std::move(req), std::move(refusal));
  if (!answer) co_return fail(answer.error());
  // The same cap limits the run and the shaping, so no rows are fetched only to be dropped from
  // the answer.
  co_return statement_answer(std::move(*answer), raw, cap, false);
}

Task<Result<Json>> execute_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
  ctx = with_workspace_snapshot(core->spaces, ctx);
  // Done before the kind of caller is checked, because the rejection below needs the connection
  // and the statement for its record. For callers other than outside clients its own error is not
  // reported: they get the same refusal either way.
  auto start = statement_start(core, ctx, caller, args);
  if (caller.kind() != CallerKind::mcp) {
    // Writes of the front end and the agent never take this path (the
    // agent hands them to the person with propose_query), whatever the
    // call names; one on a connection the caller reaches is recorded.
    if (start) {
      log_rejected_statement(core, ctx, caller, start->permit->conn_id, start->statement,
                             tr("Agent 不能直接写入", "The Agent can't write directly"), "write");
    }
    co_return fail(RpcError::msg(ErrorCode::forbidden, "execute is only available through MCP"));
  }
  if (!start) co_return fail(start.error());
  const std::string& env = start->permit->conn.env.name;
  const std::string& conn = start->permit->conn.body.name;
  // Recorded here because the call returns before run_for_caller sees the statement.
  if (start->permit->access < Access::write) {
    log_rejected_statement(core, ctx, caller, start->permit->conn_id, start->statement,
                           tr("只读权限", "Read-only access"), "write");
    co_return fail(
        RpcError::make(ErrorCode::read_only,
                       tr("你在 " + env + " 只有只读权限，不能执行写语句（" + conn +
                              " 的共享、你的角色或这个应用的授权）",
                          "You have read-only access in " + env + ": writes aren't allowed (" +
                              conn + "'s share, your role or this app's authorization)")));
  }
  // No WriteRefusal goes along as it does in query_tool, so a write isn't turned back for being
  // one; run_for_caller decides on it under the permit.
  RunRequest req = request_of(*start, kExecuteRows);
  auto answer = co_await run_for_caller(core, ctx, caller, std::move(req));
  if (!answer) co_return fail(answer.error());
  // The call's "limit" trims only the rows shown, 50 by default, and has no effect on what the
  // statement changes. The summary gives the affected rows over all results.
  co_return statement_answer(std::move(*answer), false, shaped_cap(args), true);
}

}  // namespace rz
