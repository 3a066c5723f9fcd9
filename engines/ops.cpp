// The engine front: one branch per engine kind for every operation. The SQL
// branches of listing, explain and estimate live here, since both SQL
// engines share them apart from the dialect and the runner.
#include "engines/ops.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <variant>

#include "base/text.h"
#include "engines/elastic/es_engine.h"
#include "engines/filters.h"
#include "engines/mongo/mongo_conn.h"
#include "engines/mongo/mongo_engine.h"
#include "engines/mongo/mongo_run.h"
#include "engines/mysql/mysql_connect.h"
#include "engines/mysql/mysql_describe.h"
#include "engines/mysql/mysql_engine.h"
#include "engines/mysql/mysql_execute.h"
#include "engines/mysql/mysql_session.h"
#include "engines/postgres/pg_connect.h"
#include "engines/postgres/pg_describe.h"
#include "engines/postgres/pg_engine.h"
#include "engines/postgres/pg_execute.h"
#include "engines/postgres/pg_session.h"
#include "engines/redis/keys.h"
#include "engines/redis/redis_engine.h"
#include "engines/sql/agent_read.h"
#include "engines/sql/rewrite.h"
#include "engines/sql/run.h"
#include "engines/sql/split.h"

namespace rz {

namespace {

// Every public function switches on the engine's kind, takes that backend's shared state out of
// the client variant and awaits the matching backend coroutine. For the two SQL kinds, text is
// first split into statements and classified, then sent through one runner that hides which server
// is behind it. Statements that only look like reads are judged further by agent_verdict, which
// may open a read-only session to ask the catalog. Explain and estimate use the agent's rules too,
// so what they send on their own account is held to a read. Failures travel as EngineResult
// values, and a ReadOnly error is often turned into a verdict or a note on the way.
template <typename State>
std::shared_ptr<State> state_of(const EnginePtr& engine) {
  // std::get throws if the variant holds another backend's state, so a caller must pick State from
  // engine->kind() first. The shared pointer is returned by value and shares ownership with the
  // engine.
  return std::get<std::shared_ptr<State>>(engine->client);
}

// ---- SQL: both dialects behind one runner ----

using SqlRun = std::function<Task<EngineResult<std::vector<QueryResult>>>(
    std::string database, std::string text, RunOptions options)>;

// The returned function captures its own shared pointer to the state, so it stays usable without
// the EnginePtr it was made from. Whatever is not MySQL is taken as Postgres, so only the SQL
// branches may call this.
SqlRun sql_runner(const EnginePtr& engine) {
  if (engine->kind() == EngineKind::MySql) {
    return [s = state_of<MySqlEngine>(engine)](std::string db, std::string text, RunOptions o) {
      return mysql_execute(s, std::move(db), std::move(text), o);
    };
  }
  return [s = state_of<PgEngine>(engine)](std::string db, std::string text, RunOptions o) {
    return pg_execute(s, std::move(db), std::move(text), o);
  };
}

// Answers Postgres for every kind but MySQL, so the kind has to be known as SQL before the answer
// means anything.
sql::Dialect dialect_of(const EnginePtr& engine) {
  return engine->kind() == EngineKind::MySql ? sql::Dialect::MySql : sql::Dialect::Postgres;
}

constexpr const char* kExplainWriteRefused = "EXPLAIN ANALYZE of a write is not run by explain";

// How long judging an agent's read may take, on the server and off it.
constexpr std::uint64_t kJudgeTimeoutMs = 30000;

// A refusal of an agent's read by its rules as the verdict; any other
// failure stays the failure.
EngineResult<std::optional<std::string>> as_verdict(EngineError error) {
  // The three outcomes of a verdict are an error (could not judge), a text (refused, with the
  // reason) and an empty optional (only reads). Callers must test the outer result before the
  // inner one.
  if (error.kind == EngineErrorKind::ReadOnly) return std::optional<std::string>(error.message);
  return std::unexpected(std::move(error));
}

// Why an agent may not run `text` as a read, judged by the same rules and
// in the same way as its run (sql::plan_run, then sql::check_catalog inside
// a read-only transaction on one leased session), without running it; none
// when it only reads. A server that cannot be reached at all is that
// failure, not a verdict on the text.
Task<EngineResult<std::optional<std::string>>> agent_verdict(const EnginePtr& engine,
                                                             const std::string& database,
                                                             std::string_view text) {
  // The parameters are references and a view, and this is a coroutine, so the caller must keep
  // them alive until the task is done; the callers here do so by awaiting it at once.
  const sql::Dialect dialect = dialect_of(engine);
  // Planning needs no server. A text refused at this stage gets its verdict without a session
  // being leased.
  auto plan = sql::plan_run(dialect, text, true, Caller::agent);
  if (!plan) co_return as_verdict(std::move(plan.error()));
  // With nothing to look up in the catalog the plan alone decides, so such reads are judged even
  // when the server is down.
  if (plan->catalog_checks.empty()) co_return std::optional<std::string>{};
  RunOptions limit;
  limit.timeout_ms = kJudgeTimeoutMs;
  EngineResult<void> checked;
  if (dialect == sql::Dialect::MySql) {
    auto session =
        co_await mysql_session(state_of<MySqlEngine>(engine), database, kJudgeTimeoutMs, true);
    if (!session) co_return std::unexpected(std::move(session.error()));
    MySqlConn& conn = session->connection();
    // One point in time is fixed here and passed to the transaction start, each catalog query and
    // the rollback, so they share a single budget instead of each starting a new one.
    const MySqlConn::Deadline until = std::chrono::steady_clock::now() + sql::run_deadline(limit);
    // The catalog queries run inside this transaction, so it has to be open before check_catalog
    // sends the first one.
    auto begun = co_await conn.exec("START TRANSACTION READ ONLY", until);
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    // The connection is captured by reference, which holds because the check is awaited to its end
    // while the session is still in scope.
    checked = co_await sql::check_catalog(dialect, *plan, [&conn, until](std::string query) {
      return mysql_fetch_rows(conn, std::move(query), until);
    });
    // The abandon hook is cleared once the catalog queries are over, before the rollback and the
    // clean-up use the same connection.
    session->set_abandon(nullptr);
    // The outcome in checked is not looked at yet: a refused text needs the rollback and the
    // clean-up just as much as an accepted one. A connection that is no longer usable skips both
    // and is never marked finished.
    if (conn.usable()) {
      (void)co_await conn.exec("ROLLBACK", until);
      // The database the session is cleaned back to is the one it was opened for. With an engine
      // default of "main", an empty name gives "main" and the name "shop" gives "shop".
      std::optional<std::string> back = state_of<MySqlEngine>(engine)->database;
      if (!database.empty()) back = database;
      // The session is marked finished only after the clean-up reports success, so a connection in
      // an unknown state is not passed off as a finished one.
      if (co_await mysql_clean_session(conn, std::move(back), true)) session->mark_finished();
    }
  } else {
    auto session = co_await pg_session(state_of<PgEngine>(engine), database, kJudgeTimeoutMs, true);
    if (!session) co_return std::unexpected(std::move(session.error()));
    PgConn& conn = session->conn();
    {
      // The inner block bounds the deadline's life: it covers the transaction start, the catalog
      // check and the rollback, and is gone before pg_finish_clean runs.
      PgDeadline bound(conn, PgClock::now() + sql::run_deadline(limit));
      // The fingerprint obtained with the transaction goes along with every catalog query below,
      // next to the engine's stored answers, so the two must come from the same session.
      auto fingerprint = co_await pg_begin_judged_read(conn);
      if (!fingerprint) co_return std::unexpected(std::move(fingerprint.error()));
      // The answers belong to the engine state and are shared by all judgements on it. The
      // reference outlives the temporary pointer because the engine still owns the state.
      PgCatalogAnswers& answers = state_of<PgEngine>(engine)->catalog_answers;
      checked = co_await sql::check_catalog(
          dialect, *plan, [&conn, &answers, &fingerprint](std::string query) {
            return pg_judged_rows(conn, answers, *fingerprint, std::move(query));
          });
      if (conn.reusable()) (void)co_await conn.exec("ROLLBACK");
    }
    // Reached for accepted and refused texts alike; only the early return for a failed transaction
    // start passes it by.
    co_await pg_finish_clean(&*session);
  }
  // Read last, so that the session has been dealt with before a refusal or a failure leaves the
  // function.
  if (!checked) co_return as_verdict(std::move(checked.error()));
  co_return std::optional<std::string>{};
}

// A person's script is classified from its text alone, without a server. An agent's script is
// taken statement by statement, and each one that looks like a read is put to agent_verdict, so
// this path can wait on the server and can fail with it.
Task<EngineResult<Classification>> sql_classify(EnginePtr engine, std::string text, Caller caller,
                                                std::string database,
                                                std::shared_ptr<const sql::ScriptReading> reading) {
  const sql::Dialect dialect = dialect_of(engine);
  if (caller == Caller::person) {
    // A reading made earlier saves parsing again, but it counts only if it was made for this same
    // dialect and text; otherwise the text is classified afresh.
    if (reading && reading->reads(dialect, text)) co_return reading->classification();
    co_return sql::classify_sql_script(dialect, text);
  }
  std::vector<sql::ClassifiedStatement> statements;
  std::vector<std::string> reasons;
  for (std::string& s : sql::split_statements(dialect, text)) {
    sql::StatementVerdict v = sql::classify_statement(dialect, s);
    // A statement already known as a write needs no verdict, which could only turn a read into a
    // write and never the reverse.
    if (!v.write) {
      auto why = co_await agent_verdict(engine, database, s);
      // If one statement cannot be judged, the whole classification fails. Going on would present
      // that statement as a read nobody has checked.
      if (!why) co_return std::unexpected(std::move(why.error()));
      if (*why) {
        // A read refused by the agent's rules is reported as a write carrying the refusal as its
        // reason. For example, a SELECT calling a function the rules refuse ends up with write set
        // to true.
        v.write = true;
        v.reason = std::move(*why);
      }
    }
    // The statement text and the verdict are moved from only now, after agent_verdict, which held
    // a reference to that text, has finished.
    if (v.reason) reasons.push_back(std::move(*v.reason));
    statements.push_back({std::move(s), std::move(v.kind), v.write});
  }
  co_return sql::summarize_classification(std::move(statements), reasons);
}

// Only the first statement of the text is explained. It is rebuilt with this function's own
// EXPLAIN prefix, checked for a write that would really run, sent under the agent's rules, and the
// last result is returned.
Task<EngineResult<QueryResult>> sql_explain(EnginePtr engine, std::string database,
                                            std::string text) {
  const sql::Dialect dialect = dialect_of(engine);
  const auto statements = sql::split_statements(dialect, text);
  if (statements.empty()) co_return engine_fail(EngineError::parse("empty statement"));
  // A prefix the user typed is taken off first so that it does not appear twice: "EXPLAIN SELECT
  // 1" is sent to MySQL as "EXPLAIN FORMAT=TRADITIONAL SELECT 1".
  const std::string s(sql::strip_explain_prefix(statements.front()));
  RunOptions options;
  options.max_rows = 1000;
  options.timeout_ms = 30000;
  std::string sent;
  if (dialect == sql::Dialect::MySql) {
    sent = "EXPLAIN FORMAT=TRADITIONAL " + s;
    // The check is on the complete text with its new prefix, since that is what the server will
    // get, not on the inner statement, which may be a write that is merely planned.
    if (sql::classify_statement(dialect, sent).write) {
      co_return engine_fail(EngineError::read_only(kExplainWriteRefused));
    }
  } else {
    // A plain EXPLAIN of a write does not run it; with ANALYZE it would.
    if (sql::classify_statement(dialect, s).write &&
        to_ascii_upper(s).find("ANALYZE") != std::string::npos) {
      co_return engine_fail(EngineError::read_only(kExplainWriteRefused));
    }
    // The JSON form puts the plan as text in the first cell of a row, which is where the parsing
    // at the end of this function looks for it.
    sent = "EXPLAIN (FORMAT JSON) " + s;
  }
  // Planning evaluates some calls and MySQL's optimizer may execute a
  // subquery or a derived table, so the explained statement is an agent's
  // read: judged once, on the session it is explained on, inside its
  // read-only transaction. MySQL refuses to explain a write in a
  // read-only session or transaction: that one is judged the same way
  // first and then explained on a writing session.
  options.read_only =
      dialect == sql::Dialect::Postgres || !sql::classify_statement(dialect, s).write;
  // With this caller the run applies the agent's rules even when a person asked for the plan. A
  // Postgres DELETE is thus explained with read_only true, a MySQL DELETE with read_only false.
  options.caller = Caller::agent;
  if (!options.read_only) {
    // Only a MySQL write gets here. Its session will not be read-only, so the verdict has to be in
    // before anything is sent on it.
    auto why = co_await agent_verdict(engine, database, sent);
    if (!why) co_return std::unexpected(std::move(why.error()));
    if (*why)
      co_return engine_fail(EngineError::read_only("not explained before approval: " + **why));
  }
  auto results = co_await sql_runner(engine)(std::move(database), std::move(sent), options);
  // A refusal during the run gets the same opening words as one from the verdict above, so callers
  // see one form of message; other errors keep their text.
  if (!results) {
    if (results.error().kind == EngineErrorKind::ReadOnly)
      results.error().message = "not explained before approval: " + results.error().message;
    co_return std::unexpected(std::move(results.error()));
  }
  if (results->empty()) co_return QueryResult{};
  QueryResult last = std::move(results->back());
  if (dialect == sql::Dialect::Postgres) {
    std::vector<Json> plans;
    // The non-throwing form of parse marks bad text as discarded. Such rows, and rows whose first
    // cell is not text, are skipped, and if no plan is left the result keeps its rows and docs is
    // not touched.
    for (const auto& row : last.rows) {
      if (row.empty() || !row[0].is_string()) continue;
      Json parsed = Json::parse(row[0].get<std::string>(), nullptr, false);
      if (!parsed.is_discarded()) plans.push_back(std::move(parsed));
    }
    if (!plans.empty()) last.docs = std::move(plans);
  }
  co_return last;
}

// The column aliases are the keys mysql_objects reads, in lower case because mysql_fetch
// lower-cases names. The braces are replaced by the schema literal. For a view the two lengths are
// NULL, so their sum and the size are NULL as well.
constexpr const char* kMySqlObjectsSql =
    "SELECT TABLE_NAME AS name, TABLE_TYPE AS type, TABLE_ROWS AS est, ENGINE AS engine, "
    "TABLE_COMMENT AS cmt, DATA_LENGTH + INDEX_LENGTH AS size FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = {} ORDER BY TABLE_NAME";

// Tables, partitioned tables, views, materialized views and foreign tables are listed; partitions
// are left out so that a partitioned table appears once. The doubled backslash reaches the server
// as one and makes the underscore literal in LIKE. False sorts before true, so the public schema
// comes first.
constexpr const char* kPgObjectsSql =
    "SELECT n.nspname AS schema, c.relname AS name, c.relkind::text AS kind, "
    "c.reltuples::float8 AS est, pg_total_relation_size(c.oid)::int8 AS size, "
    "obj_description(c.oid, 'pg_class') AS cmt FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace WHERE c.relkind IN ('r','p','v','m','f') AND NOT c.relispartition AND "
    "n.nspname NOT IN ('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' "
    "AND n.nspname NOT LIKE 'pg\\_temp%' ORDER BY n.nspname <> 'public', n.nspname, c.relname";

// Returns a reference into the row, so the row must outlive its use. The static null gives a
// missing key and a row that is not an object something lasting to refer to.
const Json& cell(const Json& row, std::string_view key) {
  static const Json null = nullptr;
  if (!row.is_object()) return null;
  auto it = row.find(key);
  return it == row.end() ? null : *it;
}

// A cell that cannot be read as an unsigned number becomes null rather than 0, so unknown stays
// distinct from empty.
Json u64_or_null(const Json& c) {
  auto n = cell_as_u64(c);
  return n ? Json(*n) : Json(nullptr);
}

Task<EngineResult<std::vector<ObjectEntry>>> mysql_objects(EnginePtr engine, std::string database) {
  auto state = state_of<MySqlEngine>(engine);
  std::string schema = !database.empty() ? database : state->database.value_or("");
  // The listing filters on one schema name, so without a name from the caller or the engine there
  // is nothing to ask for.
  if (schema.empty()) co_return engine_fail(EngineError::query("no database selected"));
  std::string sql = kMySqlObjectsSql;
  // The name enters the statement as the literal built by mysql_hex_literal, not as pasted text,
  // so quotes in a schema name do not meet the SQL around them.
  sql.replace(sql.find("{}"), 2, mysql_hex_literal(schema));
  auto rows = co_await mysql_fetch(state, std::move(sql), schema);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<ObjectEntry> out;
  for (const Json& row : *rows) {
    ObjectEntry e;
    // A substring match takes in both "VIEW" and "SYSTEM VIEW", while "BASE TABLE" remains a
    // table.
    const bool view = cell_text(cell(row, "type")).value_or("").find("VIEW") != std::string::npos;
    e.name = cell_text(cell(row, "name")).value_or("");
    e.kind = view ? "view" : "table";
    // Views keep no row count, since the server holds no estimate of their rows.
    if (!view) e.rows = cell_as_u64(cell(row, "est"));
    const auto comment = cell_text(cell(row, "cmt"));
    e.extra = Json::object();
    e.extra["engine"] = cell(row, "engine");
    e.extra["comment"] = comment && !comment->empty() ? Json(*comment) : Json(nullptr);
    e.extra["size"] = u64_or_null(cell(row, "size"));
    out.push_back(std::move(e));
  }
  co_return out;
}

// One listing covers all schemas of the database, unlike the MySQL one, so the schema has to show
// in the names.
Task<EngineResult<std::vector<ObjectEntry>>> pg_objects(EnginePtr engine, std::string database) {
  auto rows = co_await pg_fetch(state_of<PgEngine>(engine), std::move(database), kPgObjectsSql);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<ObjectEntry> out;
  for (const Json& row : *rows) {
    ObjectEntry e;
    const std::string schema = cell_text(cell(row, "schema")).value_or("");
    const std::string name = cell_text(cell(row, "name")).value_or("");
    const std::string relkind = cell_text(cell(row, "kind")).value_or("");
    const bool view = relkind == "v" || relkind == "m";
    // The orders table of public is listed as "orders", that of a schema named sales as
    // "sales.orders".
    e.name = schema == "public" ? name : schema + "." + name;
    e.kind = view ? "view" : "table";
    const Json& est = cell(row, "est");
    // A missing estimate is passed as -1, the value Postgres itself uses in reltuples for a table
    // never analyzed, and pg_known_estimate decides what counts as known.
    if (!view) e.rows = pg_known_estimate(est.is_number() ? est.get<double>() : -1.0);
    e.extra = Json::object();
    e.extra["schema"] = schema;
    e.extra["relkind"] = relkind;
    e.extra["size"] = u64_or_null(cell(row, "size"));
    e.extra["comment"] = cell(row, "cmt");
    out.push_back(std::move(e));
  }
  co_return out;
}

// An entry of the Elasticsearch listing, which answers the JSON form.
ObjectEntry entry_of(const Json& j) {
  // The Mongo listing goes through here as well. Missing names and kinds become empty texts and a
  // missing extra an empty object, so readers of an entry need not check for them.
  ObjectEntry e;
  e.name = cell_text(cell(j, "name")).value_or("");
  e.kind = cell_text(cell(j, "kind")).value_or("");
  e.rows = cell_as_u64(cell(j, "rows"));
  e.extra = cell(j, "extra").is_object() ? cell(j, "extra") : Json::object();
  return e;
}

// One count of an estimate, or none when it cannot be had. The count
// statement was built from a write nobody has approved yet, so it is sent
// only when it is itself one statement judged a read, on a read-only
// session under the limit.
Task<std::optional<std::uint64_t>> sql_count(const SqlRun& runner, sql::Dialect dialect,
                                             std::string database, sql::CountQuery count,
                                             std::chrono::milliseconds limit,
                                             std::optional<std::string>* skipped) {
  // A count that fails this check yields none without a skipped note, and nothing is sent.
  if (sql::split_statements(dialect, count.sql).size() != 1 ||
      sql::classify_statement(dialect, count.sql).write) {
    co_return std::nullopt;
  }
  RunOptions options;
  options.max_rows = 1;
  // A limit of 0 or less becomes 1 ms: a negative number would turn huge when cast to unsigned,
  // and MySQL takes 0 as no limit at all.
  options.timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, limit.count()));
  options.read_only = true;
  options.caller = Caller::agent;
  auto results = co_await runner(std::move(database), count.sql, options);
  // Refused by the agent's reading: counting would have run code that
  // waits for the person who answers the write.
  if (!results && results.error().kind == EngineErrorKind::ReadOnly && !*skipped)
    *skipped = "not counted before approval: " + results.error().message;
  // Timeouts, lost connections and empty results all come out as no count, because an estimate is
  // only a help and must not fail the write's approval.
  if (!results || results->empty() || results->back().rows.empty() ||
      results->back().rows.front().empty()) {
    co_return std::nullopt;
  }
  auto n = cell_as_u64(results->back().rows.front().front());
  // A write with its own row limit cannot touch more than that: 500 rows counted with a limit of
  // 10 give 10.
  if (n && count.limit) n = std::min(*n, *count.limit);
  co_return n;
}

// Adds up the rows of the write statements in the text. Each is either known from the statement
// itself or counted by a query made from it; reads are passed over.
Task<EngineResult<WriteEstimate>> sql_estimate(EnginePtr engine, std::string database,
                                               std::string text, std::chrono::milliseconds limit) {
  const sql::Dialect dialect = dialect_of(engine);
  const SqlRun runner = sql_runner(engine);
  std::optional<std::uint64_t> sum;
  std::optional<std::string> skipped;
  for (const auto& statement : sql::split_statements(dialect, text)) {
    if (!sql::classify_statement(dialect, statement).write) continue;
    auto plan = sql::count_query_for_write(dialect, statement);
    std::optional<std::uint64_t> n;
    if (auto* known = std::get_if<sql::ExactRows>(&plan)) {
      n = known->rows;
    } else if (auto* count = std::get_if<sql::CountQuery>(&plan)) {
      // The database is copied because later statements need it too. The time limit applies to
      // each count separately, so a text with three writes may take three times as long. Only the
      // first refusal is kept in skipped.
      n = co_await sql_count(runner, dialect, database, std::move(*count), limit, &skipped);
    }
    // The sum stays none until a first number arrives, so no number at all is not shown as 0.
    // Known rows of 5 and a count of 7 give 12.
    if (n) sum = sum.value_or(0) + *n;
  }
  // A sum of some statements only would read as the whole write's count.
  if (skipped) sum.reset();
  co_return WriteEstimate{sum, std::move(skipped)};
}

// The exact count of an agent's description, run as an agent's read of
// one row: its rows as the catalog fetch gives them, the column "n".
PgCatalogFetch agent_count(std::shared_ptr<PgEngine> engine, std::string database) {
  // The lambda is itself a coroutine and reads its captures through the function object, so
  // whoever calls it must keep that object alive until the returned task has finished.
  return [engine = std::move(engine), database = std::move(database)](
             std::string sql) -> Task<EngineResult<std::vector<Json>>> {
    RunOptions options;
    options.max_rows = 1;
    options.timeout_ms = static_cast<std::uint64_t>(kPgCountTimeLimit.count());
    options.read_only = true;
    options.caller = Caller::agent;
    auto results = co_await pg_execute(engine, database, std::move(sql), options);
    if (!results) co_return std::unexpected(std::move(results.error()));
    std::vector<Json> rows;
    // A result without a cell gives an empty list, not an error.
    if (!results->empty() && !results->back().rows.empty() && !results->back().rows.front().empty())
      rows.push_back(Json{{"n", results->back().rows.front().front()}});
    co_return rows;
  };
}

}  // namespace

EngineError not_available(std::string_view op, EngineKind kind) {
  return EngineError::unsupported(std::string(op) + " is not available for " +
                                  std::string(engine_kind_text(kind)));
}

Task<EngineResult<EnginePtr>> connect(ConnectSpec spec, Executor blocking, TrustAnchors anchors) {
  switch (spec.kind) {
    case EngineKind::MySql:
      co_return co_await mysql_connect(std::move(spec), blocking, std::move(anchors));
    case EngineKind::Postgres:
      co_return co_await pg_connect(std::move(spec), blocking, std::move(anchors));
    case EngineKind::Redis:
      co_return co_await redis_engine_connect(std::move(spec), blocking, std::move(anchors));
    case EngineKind::Elastic:
      co_return co_await es_connect(std::move(spec), blocking, std::move(anchors));
    case EngineKind::Mongo:
      co_return co_await mongo_engine_connect(std::move(spec), blocking, std::move(anchors));
  }
  // Reached only by a kind outside the cases above, so the spec has not been moved from and its
  // kind can still be read.
  co_return engine_fail(not_available("connect", spec.kind));
}

// Nothing is judged here: the options, with their read-only flag and caller, go to the backend
// unchanged.
Task<EngineResult<std::vector<QueryResult>>> run(EnginePtr engine, std::string database,
                                                 std::string text, RunOptions options) {
  switch (engine->kind()) {
    case EngineKind::MySql:
    case EngineKind::Postgres:
      co_return co_await sql_runner(engine)(std::move(database), std::move(text), options);
    case EngineKind::Redis:
      co_return co_await redis_execute(state_of<RedisEngine>(engine), std::move(database),
                                       std::move(text), options);
    case EngineKind::Elastic:
      // The database name is not used for Elasticsearch.
      co_return co_await es_execute(state_of<ElasticEngine>(engine), std::move(text), options);
    case EngineKind::Mongo:
      co_return co_await mongo_execute(state_of<MongoEngine>(engine), std::move(database),
                                       std::move(text), options);
  }
  co_return engine_fail(not_available("run", engine->kind()));
}

Task<EngineResult<Classification>> classify(EnginePtr engine, std::string text, Caller caller,
                                            std::string database,
                                            std::shared_ptr<const sql::ScriptReading> reading) {
  switch (engine->kind()) {
    case EngineKind::MySql:
    case EngineKind::Postgres:
      co_return co_await sql_classify(engine, std::move(text), caller, std::move(database),
                                      std::move(reading));
    case EngineKind::Redis:
    case EngineKind::Elastic:
    case EngineKind::Mongo: {
      // The non-SQL kinds are classified by reading the text in full, without the passed reading
      // or database. The engine may be moved from because this branch always returns.
      auto read = co_await read_text(std::move(engine), std::move(text), caller);
      if (!read) co_return std::unexpected(std::move(read.error()));
      // The classification is copied out, since the reading is shared and const.
      co_return (*read)->classified;
    }
  }
  co_return engine_fail(not_available("classify", engine->kind()));
}

Task<EngineResult<std::shared_ptr<const EngineReading>>> read_text(EnginePtr engine,
                                                                   std::string text,
                                                                   Caller caller) {
  using Reading = std::shared_ptr<const EngineReading>;
  // Each backend's reader returns a pointer to its own reading type. This turns it into the common
  // base pointer and passes an error on as it is.
  auto widen = [](auto read) -> EngineResult<Reading> {
    if (!read) return std::unexpected(std::move(read.error()));
    return Reading(std::move(*read));
  };
  switch (engine->kind()) {
    case EngineKind::MySql:
    case EngineKind::Postgres:
      // SQL texts have no EngineReading and end in the not-available error; read_statements is
      // their counterpart.
      break;
    case EngineKind::Redis:
      co_return widen(
          co_await read_redis_text(state_of<RedisEngine>(engine), std::move(text), caller));
    case EngineKind::Elastic:
      co_return widen(read_es_text(std::move(text)));
    case EngineKind::Mongo:
      co_return widen(read_mongo_text(std::move(text), caller));
  }
  co_return engine_fail(not_available("read_text", engine->kind()));
}

std::shared_ptr<const sql::ScriptReading> read_statements(const EnginePtr& engine,
                                                          std::string_view text) {
  const EngineKind kind = engine->kind();
  // Checked before dialect_of, which would otherwise take a Redis or Mongo engine for Postgres.
  // The reading returned can be handed to classify.
  if (kind != EngineKind::MySql && kind != EngineKind::Postgres) return nullptr;
  return sql::ScriptReading::read(dialect_of(engine), text);
}

Task<EngineResult<QueryResult>> explain(EnginePtr engine, std::string database, std::string text) {
  switch (engine->kind()) {
    case EngineKind::MySql:
    case EngineKind::Postgres:
      co_return co_await sql_explain(engine, std::move(database), std::move(text));
    case EngineKind::Redis:
      co_return engine_fail(not_available("explain", EngineKind::Redis));
    case EngineKind::Elastic:
      co_return co_await es_explain(state_of<ElasticEngine>(engine), std::move(text));
    case EngineKind::Mongo:
      co_return co_await mongo_explain(state_of<MongoEngine>(engine), std::move(database),
                                       std::move(text));
  }
  co_return engine_fail(not_available("explain", engine->kind()));
}

Task<EngineResult<std::vector<ObjectEntry>>> list_objects(EnginePtr engine, std::string database) {
  switch (engine->kind()) {
    case EngineKind::MySql:
      co_return co_await mysql_objects(engine, std::move(database));
    case EngineKind::Postgres:
      co_return co_await pg_objects(engine, std::move(database));
    case EngineKind::Redis:
      co_return std::vector<ObjectEntry>{};  // keys are browsed by scans instead
    case EngineKind::Elastic: {
      auto listed = co_await es_list_objects(state_of<ElasticEngine>(engine));
      if (!listed) co_return std::unexpected(std::move(listed.error()));
      std::vector<ObjectEntry> out;
      out.reserve(listed->size());
      for (const Json& j : *listed) out.push_back(entry_of(j));
      co_return out;
    }
    case EngineKind::Mongo: {
      auto listed = co_await mongo_list_objects(state_of<MongoEngine>(engine), std::move(database));
      if (!listed) co_return std::unexpected(std::move(listed.error()));
      std::vector<ObjectEntry> out;
      out.reserve(listed->size());
      for (const Json& j : *listed) out.push_back(entry_of(j));
      co_return out;
    }
  }
  co_return engine_fail(not_available("list_objects", engine->kind()));
}

Json serialize_objects(const std::vector<ObjectEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    Json o = Json::object();
    o["name"] = e.name;
    o["kind"] = e.kind;
    // An unknown count is written as null, so a reader can tell it from a table with 0 rows.
    o["rows"] = e.rows ? Json(*e.rows) : Json(nullptr);
    o["extra"] = e.extra;
    out.push_back(std::move(o));
  }
  return out;
}

Task<EngineResult<Json>> describe_object(EnginePtr engine, std::string database, std::string name,
                                         Caller caller) {
  switch (engine->kind()) {
    case EngineKind::MySql:
      co_return co_await mysql_describe(state_of<MySqlEngine>(engine), std::move(database),
                                        std::move(name));
    case EngineKind::Postgres: {
      // For a person the count function stays empty, and pg_describe gets no agent's runner. The
      // caller makes a difference only in this branch.
      PgCatalogFetch count;
      // The database is copied here, since the call below moves it away.
      if (caller == Caller::agent) count = agent_count(state_of<PgEngine>(engine), database);
      co_return co_await pg_describe(state_of<PgEngine>(engine), std::move(database),
                                     std::move(name), std::move(count));
    }
    case EngineKind::Redis:
      // Redis has no named objects to describe, so the name is ignored and the whole keyspace of
      // the database is described.
      co_return co_await redis_keyspace(state_of<RedisEngine>(engine), std::move(database));
    case EngineKind::Elastic:
      co_return co_await es_describe(state_of<ElasticEngine>(engine), std::move(name));
    case EngineKind::Mongo:
      co_return co_await mongo_describe_collection(state_of<MongoEngine>(engine),
                                                   std::move(database), std::move(name));
  }
  co_return engine_fail(not_available("describe_object", engine->kind()));
}

Task<EngineResult<std::optional<std::uint64_t>>> estimate_write(
    EnginePtr engine, std::string database, std::string text, std::chrono::milliseconds count_limit,
    std::shared_ptr<const EngineReading> reading) {
  auto noted = co_await estimate_write_noted(std::move(engine), std::move(database),
                                             std::move(text), count_limit, std::move(reading));
  if (!noted) co_return std::unexpected(std::move(noted.error()));
  // The note on a skipped count is dropped here, so a refused count looks like any other missing
  // one. Callers who need the reason use estimate_write_noted.
  co_return noted->rows;
}

Task<EngineResult<WriteEstimate>> estimate_write_noted(
    EnginePtr engine, std::string database, std::string text, std::chrono::milliseconds count_limit,
    std::shared_ptr<const EngineReading> reading) {
  // Wraps the bare count of the non-SQL backends, which give no skipped note.
  auto plain = [](EngineResult<std::optional<std::uint64_t>> rows) -> EngineResult<WriteEstimate> {
    if (!rows) return std::unexpected(std::move(rows.error()));
    return WriteEstimate{*rows, std::nullopt};
  };
  switch (engine->kind()) {
    case EngineKind::MySql:
    case EngineKind::Postgres:
      // The passed reading is not used for SQL; sql_estimate splits and classifies the text
      // itself.
      co_return co_await sql_estimate(engine, std::move(database), std::move(text), count_limit);
    case EngineKind::Redis:
      co_return plain(co_await redis_estimate_write(state_of<RedisEngine>(engine),
                                                    std::move(database), std::move(text),
                                                    count_limit, std::move(reading)));
    case EngineKind::Elastic:
      co_return plain(co_await es_estimate_write(state_of<ElasticEngine>(engine), std::move(text),
                                                 count_limit, std::move(reading)));
    case EngineKind::Mongo:
      co_return plain(co_await mongo_estimate_write(state_of<MongoEngine>(engine),
                                                    std::move(database), std::move(text),
                                                    count_limit, std::move(reading)));
  }
  co_return engine_fail(not_available("estimate_write", engine->kind()));
}

}  // namespace rz
