// The tool texts are written for a model and are English only; the key
// order of every schema is the order in which clients see it.
#include "core/mcp/tools.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/lang.h"
#include "base/tool_names.h"
#include "core/mcp/pool_tools.h"
#include "core/runtime/core.h"

namespace rz {
namespace {

// Shared by every schema with a connection argument, through connection_prop or directly, so the
// three accepted forms are described alike everywhere.
constexpr std::string_view kConnectionText =
    "Connection id from list_connections, or \"environment/name\", or a unique connection name.";
constexpr std::string_view kDatabaseText =
    "Database / schema (MySQL, PostgreSQL, MongoDB), Redis db number (\"0\"). Omit for "
    "Elasticsearch or the connection's default.";
// Appended to the texts of both query and execute; an edit here changes what models read for the
// two tools.
constexpr std::string_view kSyntaxNote =
    "Native syntax per engine: SQL for MySQL/PostgreSQL (one or more statements); Redis commands "
    "one per line (redis-cli quoting); MongoDB shell subset "
    "`db.<coll>.find({...}, {...}).sort({...}).limit(n)` / aggregate([...]) / countDocuments / "
    "distinct (relaxed JSON: unquoted keys, ObjectId(\"…\"), ISODate(\"…\")); Elasticsearch "
    "Kibana Dev Tools: `GET /index/_search` + newline + JSON body.";

// The agent sessions' own tools, served by core/agent.
Task<Result<Json>> render_widget_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
  // Bound before `core` is moved into the call below: the lookup follows that pointer, which the
  // move may leave empty. This function isn't a coroutine itself; it hands back the task that
  // visualize returns.
  const AgentSessions& sessions = agent_sessions_of(*core);
  return sessions.visualize(std::move(core), std::move(ctx), std::move(caller), std::move(args));
}

Task<Result<Json>> propose_query_tool(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
  const AgentSessions& sessions = agent_sessions_of(*core);
  return sessions.propose_query(std::move(core), std::move(ctx), std::move(caller),
                                std::move(args));
}

// What core.tool_work points to: make_tool_work builds it and tool_work_of reads it. It keeps two
// references and owns neither object, so both must outlive every core that holds this state.
class ToolWork final : public SubsystemState {
 public:
  ToolWork(const AgentSessions& agent_sessions, const TeamAuditLog& team_audit_log)
      : agent_sessions(agent_sessions), team_audit_log(team_audit_log) {}
  const AgentSessions& agent_sessions;
  const TeamAuditLog& team_audit_log;
};

// The core is opened with its tools' work or not at all.
const ToolWork& tool_work_of(const Core& core) {
  // The cast isn't checked at run time. It relies on tool_work being non-null and holding a
  // ToolWork, which is what make_tool_work returns; any other SubsystemState there would be
  // undefined behaviour.
  return static_cast<const ToolWork&>(*core.tool_work);
}

// Starts with "type" so that it is the first key of each property clients see; the helpers below
// add their own keys after it.
Json prop(std::string_view type) {
  Json p = Json::object();
  p["type"] = std::string(type);
  return p;
}

Json prop(std::string_view type, std::string_view description) {
  Json p = prop(type);
  p["description"] = std::string(description);
  return p;
}

// The keys come out as type, items, description. Calling the two-argument prop instead would put
// the description before items and change the published order.
Json string_array_prop(std::string_view description) {
  Json p = prop("array");
  p["items"] = prop("string");
  p["description"] = std::string(description);
  return p;
}

Json string_map_prop(std::string_view value_type, std::string_view description) {
  // An open-ended map: no key is listed, and additionalProperties gives the type each value must
  // have. For `format` that allows {"revenue": "currency:USD"}, for `upIsGood` {"refunds": false}.
  Json p = prop("object", description);
  p["additionalProperties"] = prop(value_type);
  return p;
}

Json enum_prop(std::initializer_list<const char*> values) {
  Json p = prop("string");
  p["enum"] = Json::array();
  for (const char* v : values) p["enum"].push_back(v);
  return p;
}

// {type, properties, [required], additionalProperties}.
Json schema(Json properties, std::optional<std::vector<std::string>> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  // nullopt leaves "required" out, while an empty list writes it as []. So list_connections has no
  // such key, but describe for an agent session has "required": [].
  if (required) {
    s["required"] = Json::array();
    for (auto& r : *required) s["required"].push_back(r);
  }
  // Tells clients that no other argument is accepted; mcp_tool_takes judges the names in a call by
  // the same properties.
  s["additionalProperties"] = false;
  return s;
}

// Members keep the order of the list. The elements of an initializer_list are const, so each value
// is copied into the object rather than moved.
Json props(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [name, value] : members) out[name] = value;
  return out;
}

using Names = std::vector<std::string>;

Json connection_prop() { return prop("string", kConnectionText); }
Json database_prop() { return prop("string", kDatabaseText); }

// The required arguments of a statement tool: an agent session's
// conversation names the connection, so only others must.
Names with_connection(bool for_agent_session, Names required) {
  // Put at the front, to match its place in the properties. query requires ["connection",
  // "statement"] from an MCP client and just ["statement"] from an agent session.
  if (!for_agent_session) required.insert(required.begin(), "connection");
  return required;
}

// The unused bool is there because the table holds one kind of schema function for all tools; it
// tells whether the schema is for an agent session.
Json no_arguments(bool) { return schema(Json::object(), std::nullopt); }

Json list_connections_schema(bool) {
  return schema(props({{"environment", prop("string", "Environment name or id; omit for all.")}}),
                std::nullopt);
}

// Nothing but the connection is ever required here: a call without `object` asks for the list of
// objects.
Json describe_schema(bool for_agent_session) {
  return schema(props({{"connection", connection_prop()},
                       {"database", database_prop()},
                       {"object", prop("string",
                                       "Table / collection / index name (PostgreSQL: schema.table "
                                       "unless public).")}}),
                with_connection(for_agent_session, {}));
}

Json query_schema(bool for_agent_session) {
  Json limit = prop("integer");
  // A lower bound only. The upper one depends on `raw`: 200 rows by the tool's text without it,
  // the workspace's max-rows setting with it, so no single maximum could be published.
  limit["minimum"] = 1;
  return schema(props({{"connection", connection_prop()},
                       {"database", database_prop()},
                       {"statement", prop("string")},
                       {"limit", limit},
                       {"raw", prop("boolean",
                                    "For scripts (the tlm CLI): full rows and cells, `limit` up to "
                                    "the workspace's max-rows setting")}}),
                with_connection(for_agent_session, {"statement"}));
}

Json explain_schema(bool for_agent_session) {
  return schema(props({{"connection", connection_prop()},
                       {"database", database_prop()},
                       {"statement", prop("string")}}),
                with_connection(for_agent_session, {"statement"}));
}

Json audit_query_schema(bool) {
  Json limit = prop("integer");
  // Published for the client to follow. The argument check in call_mcp_tool compares names and not
  // values, so a call with 500 still reaches audit_query_tool.
  limit["maximum"] = 200;
  return schema(props({{"member", prop("string", "Member email (Admins only)")},
                       {"environment", prop("string")},
                       {"source", enum_prop({"ui", "agent", "mcp"})},
                       {"result", enum_prop({"ok", "rejected", "error"})},
                       {"from", prop("string", "ISO time")},
                       {"to", prop("string")},
                       {"text", prop("string")},
                       {"limit", limit}}),
                std::nullopt);
}

// Offered to MCP clients only, so the connection is always named.
Json execute_schema(bool) {
  return schema(props({{"connection", connection_prop()},
                       {"database", database_prop()},
                       {"statement", prop("string")}}),
                Names{"connection", "statement"});
}

Json visualize_schema(bool) {
  Json data =
      prop("object", "Instead of a statement: { columns: [..], rows: [[..], ..] } (≤ 500 rows)");
  Json columns = prop("array");
  columns["items"] = prop("string");
  Json rows = prop("array");
  rows["items"] = prop("array");
  // The nested object lists its members without setting additionalProperties, and the argument
  // check reads top-level names only, so it takes no notice of other keys inside `data`.
  data["properties"] = props({{"columns", columns}, {"rows", rows}});
  Json style = enum_prop({"bar", "ring"});
  style["description"] = "progress: bars (default) or rings";
  // Each form listed here is also explained in the visualize tool's text, and several properties
  // below serve one form only; adding or removing a form touches all three places.
  Json type = enum_prop({"kpi", "line", "area", "bar", "hbar", "share", "progress", "donut",
                         "funnel", "waterfall", "scatter", "table", "combo"});
  Json properties = props({
      {"type", type},
      {"title", prop("string", "Short, in the user's language")},
      {"subtitle", prop("string", "Optional: period, unit or source")},
      {"connection", prop("string", kConnectionText)},
      {"database", prop("string", kDatabaseText)},
      {"statement", prop("string",
                         "Read-only query whose result feeds the widget (sorted the way it should "
                         "be drawn; time ascending)")},
      {"data", data},
      {"x", prop("string", "Column for the category / time axis (line, area, bar, hbar, share)")},
      {"y", string_array_prop("Numeric column(s): one per series (≤ 4); for kpi the metrics (≤ "
                              "6); for meter the value; for table the columns to show (default "
                              "all)")},
      {"series", prop("string",
                      "Long-format data: the column whose values become series (top 4 kept, the "
                      "rest summed as Other). Use with exactly one y.")},
      {"stacked", prop("boolean")},
      {"lines", string_array_prop(
                    "combo: which of the y columns are drawn as lines (the rest are columns)")},
      {"format", string_map_prop("string",
                                 "Per column: integer | number | percent (value already in %) | "
                                 "ratio (0.25 → 25%) | currency:USD (any ISO code) | bytes | "
                                 "duration_ms")},
      {"labels", string_map_prop("string", "Per column display names in the user's language")},
      {"upIsGood", string_map_prop("boolean",
                                   "kpi: per column, whether an increase is good (default true) "
                                   "— colours the change")},
      {"max", prop("number", "progress: the limit (same for every y)")},
      {"maxColumn", prop("string", "progress: a column holding each row's limit")},
      {"expected", prop("number",
                        "progress: share of the period already elapsed (0–1) — draws the pacing "
                        "marker")},
      {"style", style},
      {"dashed",
       string_array_prop("line / combo: target or plan series drawn dashed (actuals stay solid)")},
      {"totals",
       string_array_prop("waterfall: x values whose y is an absolute total, not a change")},
      {"label", prop("string", "scatter: the column naming each point")},
      {"trend", prop("boolean", "scatter: add a least-squares trend line")},
      {"footer", prop("boolean", "table: a totals row for the numeric columns")},
      {"bars", string_array_prop("table: numeric columns that get an in-cell bar")},
      {"highlight", prop("string",
                         "bar / hbar: the one category the answer is about — drawn in colour, the "
                         "rest gray")},
  });
  // `statement` and `data` are alternatives, which a plain list of required names can't express,
  // so neither is in it and the descriptions tell the model to give one or the other.
  return schema(std::move(properties), Names{"type", "title"});
}

Json propose_query_schema(bool) {
  // `connection` is offered but not required, since the schema doesn't know whether the
  // conversation is tied to one; the tool's text tells the model when it must be given.
  return schema(props({{"connection", connection_prop()},
                       {"statement", prop("string")},
                       {"explanation", prop("string")},
                       {"database", database_prop()}}),
                Names{"statement", "explanation"});
}

Json bash_schema(bool) {
  return schema(
      props({{"command", prop("string", "The command (bash syntax; several lines are fine).")},
             {"description", prop("string",
                                  "What it does, in 5–10 words of the user's language "
                                  "(shown to the user).")},
             {"timeout", prop("integer", "Seconds before it is stopped (default 120, max 600).")}}),
      Names{"command"});
}

// The shell of agent sessions runs in Claude Code's own sandbox; a call
// that reaches the program itself finds none.
Task<Result<Json>> shell_unavailable(CorePtr, Ctx, ToolCaller, Json) {
  // A coroutine, so the refusal arrives as the task's result, like that of any other handler, and
  // not as an exception.
  co_return fail(RpcError::msg(ErrorCode::bad_request,
                               tr("这个系统上没有 Agent 的沙盒命令行",
                                  "The Agent's sandboxed shell isn't available on this system")));
}

// Each row gives the name, the text for the model, the schema function, three sets of caller kinds
// and the handler. The last set decides who may call the tool at all: call_mcp_tool answers a kind
// missing from it with not_found. mcp_tool_takes works out its index from a row's position by
// itself, so a new row needs no number.
std::vector<McpTool> build_tools() {
  const CallerKinds everyone{CallerKind::ui, CallerKind::mcp, CallerKind::agent};
  // `both` leaves out the front end, which still reaches most rows through `everyone`. Its calls
  // skip the argument check altogether.
  const CallerKinds both{CallerKind::mcp, CallerKind::agent};
  const CallerKinds clients{CallerKind::mcp};
  const CallerKinds agents{CallerKind::agent};
  std::vector<McpTool> tools;
  tools.push_back({tool_name::list_environments,
                   "List the environments (test / staging / prod …) this caller can access, "
                   "with access level (read/write), whether the env is protected, and its AI "
                   "policy (full = schema + data, schema = structure only).",
                   no_arguments, both, both, everyone, list_environments_tool});
  tools.push_back({tool_name::list_connections,
                   "List database connections (id, name, engine, default database) in an "
                   "environment, or in all accessible environments. Never returns passwords.",
                   list_connections_schema, both, both, everyone, list_connections_tool});
  tools.push_back(
      {tool_name::describe,
       "Look at structure. Without `object`: list tables/views (SQL), collections (MongoDB), "
       "indices/aliases (Elasticsearch) with row counts, or sampled key patterns (Redis). With "
       "`object`: columns, indexes, DDL, routines, triggers (SQL); sampled fields + indexes incl. "
       "vector/search + validator (MongoDB); mapping/settings/aliases (Elasticsearch). Use this "
       "before writing queries.",
       describe_schema, both, both, everyone, describe_tool});
  tools.push_back(
      {tool_name::query,
       "Run a READ-ONLY statement and return up to `limit` rows (default 50, max 200; truncation "
       "is flagged). Writes are refused here. " +
           std::string(kSyntaxNote),
       query_schema, both, both, everyone, query_tool});
  tools.push_back({tool_name::explain,
                   "Show the execution plan of a statement (EXPLAIN) without running it.",
                   explain_schema, both, both, everyone, explain_tool});
  tools.push_back(
      {tool_name::audit_query,
       "Search the team audit log (statements members ran, from the UI, the in-app Agent or MCP; "
       "incl. rejected ones). Non-admins only ever see their own records.",
       audit_query_schema, both, both, everyone, audit_query_tool});
  // Every caller reaches execute, so that a write of the front end or an
  // agent is refused (and recorded) rather than unheard of; only MCP
  // clients are offered it.
  tools.push_back(
      {tool_name::execute,
       "Run a WRITE statement (insert/update/delete, Redis write commands, MongoDB "
       "insertOne/updateMany/deleteMany…, Elasticsearch writes). The person at this computer is "
       "asked to approve it in Rozuzover first (with the estimated affected rows); protected "
       "environments always ask. Returns affected rows, or an error if denied. " +
           std::string(kSyntaxNote),
       execute_schema, clients, clients, everyone, execute_tool});
  // All three sets are `agents`: an MCP client that names this tool with an object of arguments
  // gets "unknown tool visualize", as if there were no such row.
  tools.push_back(
      {tool_name::visualize,
       "Show numbers as a dashboard widget in the conversation, drawn by Rozuzover in its own "
       "design system (light / dark follow the app). Prefer it to markdown tables. Pick the form "
       "by "
       "the job: `kpi` 1–6 headline numbers (one row; or a time series → the last row's values, "
       "the change vs the row before, a sparkline); `line` / `area` a trend over time (x = time, "
       "up to 4 series); `bar` compare periods or categories (columns, grouped or `stacked`); "
       "`hbar` a ranked list (biggest first); `share` parts of one whole (up to 4 parts; more fold "
       "into Other — use it instead of a pie / donut); `progress` value(s) against a limit (`max` "
       "or `maxColumn`; `style` bar | ring; `expected` = the share of the period already gone, "
       "0–1, adds a pacing marker); `donut` a part-to-whole the user asked to see as a donut (≤ 4 "
       "slices + Other; otherwise prefer share); `funnel` 3–6 ordered steps with conversion "
       "between them; `waterfall` what drove a change (`y` = each step's +/- amount; `totals` = x "
       "values that are absolute totals, else a total is added at the end); `scatter` two numeric "
       "measures per item (x numeric, `label` names the points, `trend` adds a fitted line); "
       "`table` detailed rows (`footer` adds totals, `bars` draws in-cell bars for those columns); "
       "`combo` columns + line(s) over the same x (`lines` names the line columns, the rest are "
       "columns) — e.g. orders as columns with revenue as a line: Rozuzover keeps one y-axis per "
       "unit, so different units become two aligned panels sharing the x-axis and one tooltip "
       "(never a second y-axis). Feed it a READ-ONLY query (`connection` + `statement`): Rozuzover "
       "runs it and draws the real numbers — you get a short summary back. Use `data` only for "
       "numbers you combined yourself (e.g. across databases). Never ask for a second y-axis: for "
       "two measures over the same x use `combo`.",
       visualize_schema, agents, agents, agents, render_widget_tool});
  // The last sentence of the text stands in for a required `connection`, which
  // propose_query_schema leaves optional; keep the two in step.
  tools.push_back(
      {tool_name::propose_query,
       "Put a statement into the user's editor as a proposal card (the user reviews and runs it). "
       "This is the ONLY way to suggest writes (INSERT/UPDATE/DELETE, Redis writes, Mongo "
       "insert/update/delete, ES writes): you cannot execute them yourself. Also use it for the "
       "final read query you recommend. One statement (or one short script) per call, with a "
       "one-sentence explanation in the user's language. `connection` is required when the "
       "conversation isn't tied to one connection.",
       propose_query_schema, agents, agents, agents, propose_query_tool});
  // The last set keeps MCP clients from the handler, and for agents the handler is
  // shell_unavailable, so a call through call_mcp_tool ends in an error whoever makes it.
  tools.push_back(
      {tool_name::bash,
       "Run a bash command in this conversation's folder (the current directory), inside a "
       "sandbox: no internet (Rozuzover's own local port is reachable), writes only inside this "
       "folder, the rest of the computer's personal files unreadable. Available: tlm (Rozuzover's "
       "command line — your only way to the databases), jq, python3 with pandas, openpyxl, "
       "xlsxwriter, matplotlib, reportlab and duckdb, and the usual Unix tools. stdout and stderr "
       "come back together; long output is cut — write big results to files and read parts of "
       "them. Every call is a fresh shell: cd and variables don't carry over, files do.",
       bash_schema,
       {},
       both,
       agents,
       shell_unavailable});
  return tools;
}

}  // namespace

std::span<const McpTool> mcp_tools() {
  // Built on the first call, once even when threads race for it, and not changed afterwards. The
  // rows therefore keep their addresses, which the returned span, the pointers of find_mcp_tool
  // and the index arithmetic in mcp_tool_takes depend on.
  static const std::vector<McpTool> tools = build_tools();
  return tools;
}

// Both pointers are checked before the state is built, and the first one missing decides the
// error. The returned state keeps references to the two objects, not the objects, so the caller
// must keep them alive as long as the state.
Result<std::shared_ptr<SubsystemState>> make_tool_work(const AgentSessions* agent_sessions,
                                                       const TeamAuditLog* team_audit_log) {
  if (!agent_sessions) {
    return fail(RpcError::msg(ErrorCode::internal, tr("这个程序缺少 Agent 会话的实现",
                                                      "This program was built without the "
                                                      "Agent sessions' implementation")));
  }
  if (!team_audit_log) {
    return fail(RpcError::msg(ErrorCode::internal, tr("这个程序缺少团队审计日志的实现",
                                                      "This program was built without the "
                                                      "team audit log's implementation")));
  }
  return std::make_shared<ToolWork>(*agent_sessions, *team_audit_log);
}

// Lets tools reach the agent sessions through the core alone. The reference is to the object given
// to make_tool_work, so it is the same one on every call for a core.
const AgentSessions& agent_sessions_of(const Core& core) {
  return tool_work_of(core).agent_sessions;
}

const TeamAuditLog& team_audit_log_of(const Core& core) {
  return tool_work_of(core).team_audit_log;
}

std::optional<std::string> caller_tab_database(const CorePtr& core, const ToolCaller& caller) {
  return agent_sessions_of(*core).tab_database(core, caller);
}

// An exact, case-sensitive match, row by row, so of two rows with one name the first would win.
// The result points into the static table, not into the local span, and stays valid after the
// return; nullptr means no such tool.
const McpTool* find_mcp_tool(std::string_view name) {
  auto tools = mcp_tools();
  auto it =
      std::find_if(tools.begin(), tools.end(), [&](const McpTool& t) { return t.name == name; });
  return it == tools.end() ? nullptr : &*it;
}

namespace {

// Reads the names from the schema that the tool publishes, so a property added there is accepted
// in calls without a second list to update.
std::vector<std::string> argument_names(const McpTool& tool, bool for_agent_session) {
  std::vector<std::string> out;
  const Json schema = tool.schema(for_agent_session);
  // A schema without an object of properties gives no names, and then every argument counts as
  // unknown.
  if (!schema.is_object() || !schema.contains("properties")) return out;
  const Json& properties = schema["properties"];
  if (!properties.is_object()) return out;
  for (const auto& [key, value] : properties.items()) out.push_back(key);
  return out;
}

}  // namespace

// Judges the name alone: the type of its value and the presence of required arguments play no
// part. The flag matters because a schema function may give agent sessions different properties.
bool mcp_tool_takes(const McpTool& tool, bool for_agent_session, std::string_view key) {
  // By the tool's place in the table: [2i] for the others, [2i + 1] for
  // agent sessions.
  static const std::vector<std::vector<std::string>> names = [] {
    std::vector<std::vector<std::string>> out;
    for (const McpTool& t : mcp_tools()) {
      // The index below relies on the order of these two pushes. query is row 3 counting from 0,
      // so its names are at 6 for the others and at 7 for agent sessions.
      out.push_back(argument_names(t, false));
      out.push_back(argument_names(t, true));
    }
    return out;
  }();
  const auto tools = mcp_tools();
  const std::vector<std::string>* known = nullptr;
  // Declared outside the branch because `known` may point to it until the search at the end.
  std::vector<std::string> own;
  // A row of the table is recognised by its address, not its name. A McpTool held elsewhere, even
  // a copy of a row, takes the other branch, where its schema is built anew on each call.
  if (&tool >= tools.data() && &tool < tools.data() + tools.size()) {
    const auto at = static_cast<std::size_t>(&tool - tools.data());
    known = &names[2 * at + (for_agent_session ? 1 : 0)];
  } else {
    own = argument_names(tool, for_agent_session);
    known = &own;
  }
  return std::find(known->begin(), known->end(), key) != known->end();
}

}  // namespace rz
