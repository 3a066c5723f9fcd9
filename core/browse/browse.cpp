// The data views: opening a connection, its objects, structures and
// completions, plans, table pages, chart data, and the Redis and
// Elasticsearch browsers.
#include "core/browse/browse.h"

#include <algorithm>

#include "base/lang.h"
#include "base/text.h"
#include "core/browse/run.h"
#include "core/records/app_state.h"
#include "core/records/history.h"
#include "core/runtime/core.h"
#include "core/runtime/params.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/pool.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "engines/elastic/es_engine.h"
#include "engines/elastic/es_listings.h"
#include "engines/elastic/es_search.h"
#include "engines/filters.h"
#include "engines/mysql/mysql_session.h"
#include "engines/ops.h"
#include "engines/postgres/pg_session.h"
#include "engines/redis/conn.h"
#include "engines/redis/keys.h"
#include "engines/redis/redis_engine.h"

namespace rz {

namespace {

// Serves the data views by turning a request into engine calls and their answers into JSON. Most
// handlers go through engine_for, which checks the caller's permit, opens the connection through
// the pool and hands back the engine; state_of then takes the kind's own client out of it for the
// calls that need one. table_rows and widget_data open nothing themselves: they prepare statements
// and pass them to run_page and run_for_caller. Failures reported by an engine become the caller's
// error through connect_error.
template <class State>
std::shared_ptr<State> state_of(const EnginePtr& engine) {
  // std::get throws when the variant holds another kind's client, so callers compare kind() first.
  // The copied shared_ptr keeps the client alive for as long as the caller's read holds it.
  return std::get<std::shared_ptr<State>>(engine->client);
}

// The common way in for views that need only the engine. Callers that also want the tunnel name,
// as conn_open does, have to call open_pooled themselves, because only the engine is passed on
// here.
Task<Result<EnginePtr>> engine_for(CorePtr core, Ctx ctx, std::string conn_id,
                                   std::optional<std::string> db) {
  // Done first, so that the permit check and the pool receive the same context.
  ctx = with_workspace_snapshot(core->spaces, ctx);
  auto permit = view_permit(core, ctx, conn_id);
  if (!permit) co_return fail(std::move(permit.error().answer));
  // The pool is given the connection the permit was granted for, so the settings that were checked
  // are the ones opened.
  auto resolved = std::make_shared<const ResolvedConnection>(std::move(permit->conn));
  auto opened = co_await open_pooled(std::move(core), std::move(ctx), std::move(conn_id), false,
                                     std::move(db), std::move(resolved));
  if (!opened) co_return fail(opened.error());
  co_return opened->engine;
}

// The engine of a Redis or Elasticsearch view, refused for other kinds as
// "{op} is not available for {kind}".
Task<Result<EnginePtr>> engine_of_kind(CorePtr core, Ctx ctx, std::string conn_id, EngineKind kind,
                                       std::string_view op) {
  // No database is named at this point: the Redis readers take theirs as an argument of each call,
  // and the Elasticsearch ones take an index.
  auto engine =
      co_await engine_for(std::move(core), std::move(ctx), std::move(conn_id), std::nullopt);
  if (!engine) co_return fail(engine.error());
  // Checked after the open, so a connection that can't be opened reports that error and not its
  // kind. Callers rely on this test before they call state_of.
  if ((*engine)->kind() != kind)
    co_return fail(connect_error(not_available(op, (*engine)->kind())));
  co_return *engine;
}

// Reads one name from each row with the engine's own reader. A row the reader answers nullopt for
// is skipped; the others keep the server's order, duplicates included.
Result<std::vector<std::string>> database_names(const EngineResult<std::vector<Json>>& rows,
                                                std::optional<std::string> (*read)(const Json&)) {
  if (!rows) return fail(connect_error(rows.error()));
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    if (auto name = read(row)) out.push_back(std::move(*name));
  }
  return out;
}

// An error never carries an unbounded piece of the request back: where the
// engine's message repeats a long name it was sent, the name is cut to its
// first characters, and the message as a whole is bounded too (an engine
// may have quoted or split the name on the way).
RpcError with_short_echoes(RpcError err, std::initializer_list<std::string_view> sent) {
  constexpr std::size_t kEchoed = 100;
  constexpr std::size_t kMessage = 2000;
  std::string& m = err.message;
  for (std::string_view s : sent) {
    // Measured in bytes, while the cut below counts characters. Short strings are left alone, and
    // so is an empty one, which find would match at every position.
    if (s.size() <= kEchoed) continue;
    const std::string cut = std::string(char_prefix(s, kEchoed)) + "…";
    // The search resumes behind the replacement, so text already cut is not looked at again and
    // the loop moves forward even when the name occurs several times.
    for (auto at = m.find(s); at != std::string::npos; at = m.find(s, at + cut.size()))
      m.replace(at, s.size(), cut);
  }
  // Runs after the names are cut, so a long name doesn't use up the room: an ASCII name of 5000
  // characters has already shrunk to 100 and an ellipsis, and the engine's words after it still
  // fit in the 2000.
  if (char_count(m) > kMessage) m = std::string(char_prefix(m, kMessage)) + "…";
  return err;
}

}  // namespace

// Follows the same steps as engine_for but keeps the whole pool answer, since the reply also
// reports the tunnel name.
Task<Result<Json>> conn_open(CorePtr core, Ctx ctx, std::string conn_id) {
  ctx = with_workspace_snapshot(core->spaces, ctx);
  auto permit = view_permit(core, ctx, conn_id);
  if (!permit) co_return fail(std::move(permit.error().answer));
  auto resolved = std::make_shared<const ResolvedConnection>(std::move(permit->conn));
  std::optional<std::string> no_db;
  auto opened =
      co_await open_pooled(core, ctx, conn_id, false, std::move(no_db), std::move(resolved));
  if (!opened) co_return fail(opened.error());
  // A reference into `opened`, which stays in the coroutine's frame across the awaits below.
  const EnginePtr& engine = opened->engine;
  // Starts as a successful empty list, so the kinds that list nothing here still answer with an
  // empty "databases".
  Result<std::vector<std::string>> names = std::vector<std::string>{};
  switch (engine->kind()) {
    case EngineKind::Postgres:
      names = database_names(co_await pg_fetch(state_of<PgEngine>(engine), "", kPgDatabaseListSql),
                             pg_database_row);
      break;
    case EngineKind::MySql:
      names = database_names(
          co_await mysql_fetch(state_of<MySqlEngine>(engine), "SHOW DATABASES", std::nullopt),
          show_databases_row);
      break;
    case EngineKind::Redis: {
      auto dbs = co_await redis_list_databases(state_of<RedisEngine>(engine));
      // Redis gives back names and not rows, so its error is converted here instead of in
      // database_names.
      if (!dbs) co_return fail(connect_error(std::move(dbs.error())));
      names = std::move(*dbs);
      break;
    }
    case EngineKind::Mongo:
    case EngineKind::Elastic:
      break;  // indices and collections are objects, listed by conn.objects
  }
  // A failed listing fails the whole open, even though the connection itself was made.
  if (!names) co_return fail(names.error());
  Json out = pool_info_json(*engine, opened->tunnel_name, false);
  out["databases"] = *names;
  co_return out;
}

// The database is used twice: to pick the pooled connection and to tell list_objects where to
// look, as an empty string when the caller named none.
Task<Result<Json>> conn_objects(CorePtr core, Ctx ctx, std::string conn_id,
                                std::optional<std::string> db) {
  auto engine = co_await engine_for(core, ctx, conn_id, db);
  if (!engine) co_return fail(engine.error());
  auto objects = co_await list_objects(*engine, db.value_or(""));
  if (!objects) co_return fail(connect_error(std::move(objects.error())));
  co_return serialize_objects(*objects);
}

Task<Result<Json>> conn_structure(CorePtr core, Ctx ctx, std::string conn_id,
                                  std::optional<std::string> db, std::string object) {
  auto engine = co_await engine_for(core, ctx, conn_id, db);
  // Only the database name has been sent by now, so it is the only one to shorten; the object's
  // name joins it after the describe. The temporary from value_or lives until the full expression
  // ends, which covers the view made of it.
  if (!engine) co_return fail(with_short_echoes(std::move(engine.error()), {db.value_or("")}));
  auto described = co_await describe_object(*engine, db.value_or(""), object);
  if (!described) {
    co_return fail(
        with_short_echoes(connect_error(std::move(described.error())), {object, db.value_or("")}));
  }
  co_return std::move(*described);
}

namespace {

// Column names per table for the SQL editor, from the catalog of the
// schemas a session sees by default; bounded so a huge catalog stays quick.
constexpr const char* kPgColumnsSql =
    "SELECT c.relname AS t, a.attname AS c FROM pg_attribute a "
    "JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r','v','m','p','f') "
    "AND n.nspname = ANY (current_schemas(false)) ORDER BY c.relname, a.attnum LIMIT 20000";
// DATABASE() is the session's current database, so the caller has to pass its db to mysql_fetch;
// with none selected it is NULL and no row matches. The aliases t and c are the keys
// columns_by_table looks up. Because of the sort, the row limit drops the tables last in name
// order and may cut one table's columns short.
constexpr const char* kMySqlColumnsSql =
    "SELECT table_name AS t, column_name AS c FROM information_schema.columns "
    "WHERE table_schema = DATABASE() ORDER BY table_name, ordinal_position LIMIT 20000";

// Groups rows by table: {t: users, c: id} followed by {t: users, c: name} gives {users: [id,
// name]}. Columns keep the order of the rows, which is why the queries sort by position. Tables of
// the same name in two schemas share one list.
Json columns_by_table(const std::vector<Json>& rows) {
  Json out = Json::object();
  for (const auto& row : rows) {
    auto t = row.find("t");
    auto c = row.find("c");
    // A row without both names as strings is passed over, so one odd row doesn't lose the rest.
    if (t == row.end() || c == row.end() || !t->is_string() || !c->is_string()) continue;
    Json& list = out[t->get<std::string>()];
    if (!list.is_array()) list = Json::array();
    list.push_back(*c);
  }
  return out;
}

}  // namespace

// Object names are required and columns are an extra: a failed object listing fails the call,
// while engines other than PostgreSQL and MySQL answer with an empty "columns".
Task<Result<Json>> conn_completions(CorePtr core, Ctx ctx, std::string conn_id,
                                    std::optional<std::string> db) {
  auto engine = co_await engine_for(core, ctx, conn_id, db);
  if (!engine) co_return fail(engine.error());
  auto objects = co_await list_objects(*engine, db.value_or(""));
  if (!objects) co_return fail(connect_error(std::move(objects.error())));
  Json names = Json::array();
  for (const auto& o : *objects) names.push_back(o.name);
  Json columns = Json::object();
  if ((*engine)->kind() == EngineKind::Postgres) {
    auto rows = co_await pg_fetch(state_of<PgEngine>(*engine), db.value_or(""), kPgColumnsSql);
    // A failed catalog query is dropped on purpose of the answer: the object names are still
    // returned, with no columns beside them.
    if (rows) columns = columns_by_table(*rows);
  } else if ((*engine)->kind() == EngineKind::MySql) {
    auto rows = co_await mysql_fetch(state_of<MySqlEngine>(*engine), kMySqlColumnsSql, db);
    if (rows) columns = columns_by_table(*rows);
  }
  co_return Json{{"objects", std::move(names)}, {"columns", std::move(columns)}};
}

// Asks the engine for the plan directly instead of going through run_page or run_for_caller, and
// writes no history entry itself.
Task<Result<Json>> run_explain(CorePtr core, Ctx ctx, std::string conn_id,
                               std::optional<std::string> db, std::string stmt) {
  auto engine = co_await engine_for(core, ctx, conn_id, db);
  if (!engine) co_return fail(engine.error());
  auto plan = co_await explain(*engine, db.value_or(""), std::move(stmt));
  if (!plan) co_return fail(connect_error(std::move(plan.error())));
  co_return plan->to_json();
}

// ---- table pages ----

namespace {

// Rows per page when the request gives no limit; the caller's row cap can still lower it.
constexpr std::uint64_t kDefaultPage = 100;

// Keeps incomplete filters, with an empty column or operator, and leaves it to the statement
// builder to accept or refuse them. Dropping them here would quietly widen the result.
std::vector<Filter> read_filters(const ReadParams& params) {
  std::vector<Filter> out;
  for (const ReadParams& f : params.elements("filters")) {
    Filter filter;
    filter.column = f.text("column").value_or("");
    filter.op = f.text("op").value_or("");
    // A number or boolean typed into a filter box is compared as its text.
    auto text_of = [&f](std::string_view key) -> std::string {
      const Json* v = f.value(key);
      if (!v) return "";
      return v->is_string() ? v->get<std::string>() : to_text(*v);
    };
    filter.value = text_of("value");
    filter.value2 = text_of("value2");
    out.push_back(std::move(filter));
  }
  return out;
}

// The page statement and the count statement of a table request.
struct TableStatements {
  std::string page;
  std::string count;
};

// Writes both statements from one request. Table users sorted by id descending, with limit 100 and
// offset 200, ends in ORDER BY on the quoted id, DESC, then LIMIT 100 OFFSET 200. The filter text
// is appended straight after the table, so filter_where has to bring its own leading space or line
// break.
EngineResult<TableStatements> table_statements(const TableRequest& req, const ReadParams& params,
                                               std::uint64_t offset, std::uint64_t limit) {
  auto ref = table_ref(req);
  if (!ref) return engine_fail(ref.error());
  auto where = filter_where(req);
  if (!where) return engine_fail(where.error());
  std::string order;
  const ReadParams sort = params.object("sort");
  // The column comes from the request and is quoted for the engine's kind, while the direction
  // only picks one of two fixed words. Without a sort there is no ORDER BY, and SQL then promises
  // no stable order from one page to the next.
  if (auto column = sort.filled_text("column")) {
    auto quoted = quote_ident_for(req.kind, *column);
    if (!quoted) return engine_fail(quoted.error());
    order = "\nORDER BY " + *quoted + (sort.flag("desc", false) ? " DESC" : " ASC");
  }
  TableStatements out;
  out.page = "SELECT *\nFROM " + *ref + *where + order + "\nLIMIT " + std::to_string(limit);
  if (offset > 0) out.page += " OFFSET " + std::to_string(offset);
  // Shares the table and filter with the page, so the total counts the same set of rows; order,
  // limit and offset are left out because they would not change or would spoil the count.
  out.count = "SELECT COUNT(*) AS n\nFROM " + *ref + *where;
  return out;
}

}  // namespace

// Builds the page and count statements, has run_page execute them, then reshapes the record into
// one page with its total.
Task<Result<Json>> table_rows(CorePtr core, Ctx ctx, ReadParams params) {
  auto conn_id = params.need_text("connId");
  if (!conn_id) co_return fail(conn_id.error());
  auto table = params.need_text("table");
  if (!table) co_return fail(table.error());
  ctx = with_workspace_snapshot(core->spaces, ctx);
  // Without access the page's run refuses it and records that.
  auto permit = view_permit(core, ctx, *conn_id);
  // Only a refusal by rule goes on, with `held` left null; other errors, such as a connection that
  // can't be resolved, are answered here.
  if (!permit && !permit.error().by_rule) co_return fail(std::move(permit.error().answer));
  std::shared_ptr<const AccessPermit> held;
  if (permit) held = std::make_shared<const AccessPermit>(std::move(*permit));
  // The engine kind is needed to write the statements even when no permit was given, so the
  // connection is then looked up in the workspace.
  auto resolved = held ? Result<ResolvedConnection>(held->conn)
                       : resolve_connection(*current_workspace(core->spaces, ctx), *conn_id);
  if (!resolved) co_return fail(resolved.error());
  auto kind = engine_kind_of(resolved->body.kind);
  if (!kind) co_return fail(kind.error());

  TableRequest req;
  req.schema = params.filled_text("schema");
  req.table = *table;
  req.filters = read_filters(params);
  req.kind = *kind;
  std::uint64_t offset = params.count("offset").value_or(0);
  std::uint64_t limit = params.count("limit").value_or(kDefaultPage);
  {
    auto ws = current_workspace(core->spaces, ctx);
    // A team's cap below 1 counts as 1, as it does for a run.
    limit =
        std::min(limit, held ? held->row_cap : std::max<std::uint64_t>(ws->settings.max_rows, 1));
    // The workspace is let go before run_page is awaited; only the computed limit is needed from
    // here on.
    ws.drop();
  }
  auto statements = table_statements(req, params, offset, limit);
  if (!statements) {
    // Nothing reached the server: a page that can't be written down is the
    // request's fault (an unknown operator, a NUL in a value).
    if (statements.error().kind == EngineErrorKind::Query)
      co_return fail(RpcError::make(ErrorCode::bad_request, std::move(statements.error().message)));
    co_return fail(connect_error(std::move(statements.error())));
  }
  // A client that already knows the total can send false and spare the server the count.
  bool with_count = params.flag("count", true);

  // Named, not temporaries inside the awaited call (g++ 12 mishandles those).
  std::string page_stmt = statements->page;
  // Left empty when no count is wanted, so the run gets the page statement alone.
  std::optional<std::string> count_stmt;
  if (with_count) count_stmt = statements->count;
  std::optional<std::string> db = params.filled_text("db"), tab = params.filled_text("tabId");
  auto record =
      co_await run_page(core, ctx, std::move(db), std::move(tab), *conn_id, std::move(page_stmt),
                        std::move(count_stmt), limit, "table.rows", std::move(held));
  if (!record) co_return fail(record.error());
  // Results follow the order of the statements: the page first, then the count. The page's entry
  // is moved out, which leaves the count's entry intact.
  Json& results = (*record)["results"];
  Json page = std::move(results[0]);
  // A count that is missing or has no rows just leaves "total" out; the page is still answered.
  if (with_count && results.size() > 1) {
    const Json& rows = results[1]["rows"];
    if (rows.is_array() && !rows.empty() && rows[0].is_array() && !rows[0].empty()) {
      const Json& n = rows[0][0];
      // COUNT(*) arrives as a number, or as text past the safe-integer range.
      page["total"] = n.is_string() ? Json(std::stoull(n.get<std::string>())) : n;
    }
  }
  // These are the values used, not those asked for: a request for 1000 rows under a cap of 500
  // reads 500 here, and the client must page by that.
  page["offset"] = offset;
  page["limit"] = limit;
  page["historyId"] = (*record)["historyId"];
  co_return page;
}

Task<Result<Json>> widget_data(CorePtr core, Ctx ctx, ReadParams params) {
  auto conn_id = params.need_text("connId");
  if (!conn_id) co_return fail(conn_id.error());
  // A widget's stored source names its statement "statement"; the other
  // data views (and earlier front ends) say "stmt".
  auto stmt = params.need_text(params.sent("statement") ? "statement" : "stmt");
  if (!stmt) co_return fail(stmt.error());
  // The limit and the flags are fixed here and not read from the request, so a limit sent by the
  // client has no effect.
  RunRequest run;
  run.conn_id = *conn_id;
  run.db = params.filled_text("db");
  run.stmt = std::move(*stmt);
  run.limit = 5000;
  run.auto_limit = false;
  run.reads_only = true;
  run.agent_text = true;
  co_return co_await run_for_caller(core, ctx, request_origin(ctx, params.filled_text("tabId")),
                                    std::move(run));
}

// ---- Redis ----

Task<Result<Json>> redis_scan(CorePtr core, Ctx ctx, ReadParams params) {
  auto conn_id = params.need_text("connId");
  if (!conn_id) co_return fail(conn_id.error());
  auto engine = co_await engine_of_kind(core, ctx, *conn_id, EngineKind::Redis, "redis_scan");
  if (!engine) co_return fail(engine.error());
  // A missing pattern becomes "*", which matches every key. Likewise a missing cursor becomes "0",
  // the value that starts a new Redis scan; later pages send back the cursor they were given.
  std::string pattern = params.filled_text("pattern").value_or("*");
  // Bounded as a run is: a server that stops answering under the page
  // costs its connection, which the lease then closes.
  auto page = co_await with_time_limit(
      run_time_limit(),
      redis_scan_page(*engine, params.text("db").value_or(""), params.text("cursor").value_or("0"),
                      pattern, params.filled_text("type"), params.count("count").value_or(200)));
  if (!page) co_return fail(connect_error(std::move(page.error())));
  co_return page->to_json();
}

Task<Result<Json>> redis_key(CorePtr core, Ctx ctx, ReadParams params) {
  auto conn_id = params.need_text("connId");
  if (!conn_id) co_return fail(conn_id.error());
  // Checked before the engine is opened, so a request without a key costs no connection.
  auto key = params.need_text("key");
  if (!key) co_return fail(key.error());
  auto engine = co_await engine_of_kind(core, ctx, *conn_id, EngineKind::Redis, "redis_key");
  if (!engine) co_return fail(engine.error());
  // Reads one window of the value, by default 100 from offset 0, under the same time limit as a
  // scan.
  auto value = co_await with_time_limit(
      run_time_limit(),
      redis_key_value(state_of<RedisEngine>(*engine), params.text("db").value_or(""), *key,
                      params.count("offset").value_or(0), params.count("count").value_or(100)));
  if (!value) co_return fail(connect_error(std::move(value.error())));
  co_return std::move(*value);
}

// ---- Elasticsearch ----

Task<Result<Json>> es_indices(CorePtr core, Ctx ctx, std::string conn_id,
                              std::optional<std::string> pattern) {
  auto engine = co_await engine_of_kind(core, ctx, conn_id, EngineKind::Elastic, "es_indices");
  if (!engine) co_return fail(engine.error());
  // The time limit is handed to the call itself, where the Redis views wrap theirs in
  // with_time_limit.
  auto list = co_await es_index_stats(state_of<ElasticEngine>(*engine)->client,
                                      pattern.value_or(""), run_time_limit());
  if (!list) co_return fail(connect_error(std::move(list.error())));
  co_return Json(std::move(*list));
}

Task<Result<Json>> es_search(CorePtr core, Ctx ctx, ReadParams params) {
  auto conn_id = params.need_text("connId");
  if (!conn_id) co_return fail(conn_id.error());
  EsSearchParams search;
  search.index = params.text("index").value_or("");
  search.text = params.text("text").value_or("");
  for (const ReadParams& f : params.elements("filters")) {
    auto field = f.text("field");
    const Json* v = f.value("value");
    // Unlike a table's filters, one without a field or a value is skipped and the search runs with
    // the others.
    if (!field || !v) continue;
    search.filters.emplace_back(*field, v->is_string() ? v->get<std::string>() : to_text(*v));
  }
  const ReadParams sort = params.object("sort");
  if (auto field = sort.filled_text("field")) {
    search.sort = std::make_pair(*field, sort.flag("desc", false));
  }
  // Passed on as the JSON it came as, since Elasticsearch expects the sort values of the last hit
  // here, whatever their types.
  if (const Json* after = params.value("searchAfter")) search.search_after = *after;
  search.size = params.count("size").value_or(50);
  search.from = params.count("from").value_or(0);
  // A time limit, not a number of hits; that is `size`.
  search.limit = run_time_limit();

  auto engine = co_await engine_of_kind(core, ctx, *conn_id, EngineKind::Elastic, "es_search");
  // Returns before any history is written: only searches that got as far as the engine are
  // recorded.
  if (!engine) co_return fail(engine.error());
  // Started after the open, so the recorded time is the search alone, without the wait for a
  // connection.
  auto start = std::chrono::steady_clock::now();
  auto page = co_await es_search_page(state_of<ElasticEngine>(*engine)->client, search);
  HistoryInput h;
  h.conn_id = *conn_id;
  // History has no field of its own for an index here, so the index is stored as the database, or
  // nothing when the search names none.
  h.db = search.index.empty() ? std::nullopt : std::optional<std::string>(search.index);
  h.kind = "read";
  h.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
  // The search names no tab (the table takes no tabId for it).
  ToolCaller caller = request_origin(ctx, std::nullopt);
  if (!page) {
    RpcError err = connect_error(std::move(page.error()));
    // A failed search has no page to take the statement from, so the body is built again from the
    // same parameters.
    h.statement = to_text(es_search_body(search, {}));
    h.result = "error";
    h.error = err.message;
    (void)record_history(core, ctx, caller, h);
    co_return fail(std::move(err));
  }
  const Json& statement = (*page)["statement"];
  h.statement = statement.is_string() ? statement.get<std::string>() : to_text(statement);
  h.result = "ok";
  // Counts the hits on this page, not all the matches in the index.
  if (const Json& hits = (*page)["hits"]; hits.is_array()) h.rows = hits.size();
  (*page)["historyId"] = history_id_json(record_history(core, ctx, caller, h));
  co_return std::move(*page);
}

}  // namespace rz
