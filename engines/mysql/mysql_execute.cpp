// The MySQL statement run: plan, session, the statement loop under the
// run's deadline, and the way the session ends.
//
// How a run ends decides what happens to its connection:
//  - the deadline passed: the connection is left half-way; the session ends
//    unfinished, so the server is told to kill the statement and the
//    connection is closed;
//  - the rows hit the cap: unread rows are still on the wire; the
//    connection is closed (nothing is running that needs a kill), unless
//    the server itself stopped a row past the cap (a SELECT of a read-only
//    run, under sql_select_limit) and the reply was read to its end: then
//    the run ends as after a full read;
//  - a statement failed, or all ran: the trailing ROLLBACK where the text
//    had transaction control, then the session is reset so that nothing the
//    text changed (database, variables, modes) reaches the next caller; a
//    connection that cannot be reset, or that broke, is closed.
#include "engines/mysql/mysql_execute.h"

#include <chrono>

#include "base/text.h"
#include "engines/mysql/mysql_engine.h"
#include "engines/mysql/mysql_session.h"
#include "engines/sql/classify.h"
#include "engines/sql/guard.h"
#include "engines/sql/run.h"

namespace rz {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEndingLimit = std::chrono::seconds(10);

// Sends one statement and gathers its results under the row cap. Reading
// stops at the first row beyond the cap.
Task<EngineResult<void>> run_statement(MySqlConn& conn, std::string text,
                                       sql::StatementResults& results, MySqlConn::Deadline deadline,
                                       bool read_to_end = false) {
  auto sent = co_await conn.query(std::move(text), deadline);
  if (!sent) co_return sent;
  for (;;) {
    if (conn.has_columns()) {
      const auto fields = conn.fields();
      const MySqlRowPlan plan(fields);
      results.set_columns(mysql_columns(fields));
      for (;;) {
        auto row = co_await conn.fetch_row(deadline);
        if (!row) co_return std::unexpected(std::move(row.error()));
        if (!*row) break;
        if (!results.accept_row()) {
          results.end_of_stream();
          if (!read_to_end) co_return EngineResult<void>{};
          // The server stopped a row past the cap: the rest of the reply
          // is short, and reading it leaves the connection fit for reuse.
          for (;;) {
            auto rest = co_await conn.fetch_row(deadline);
            if (!rest) co_return std::unexpected(std::move(rest.error()));
            if (!*rest) break;
          }
          for (;;) {
            auto more = co_await conn.next_result(deadline);
            if (!more) co_return std::unexpected(std::move(more.error()));
            if (!*more) break;
            while (conn.has_columns()) {
              auto rest = co_await conn.fetch_row(deadline);
              if (!rest) co_return std::unexpected(std::move(rest.error()));
              if (!*rest) break;
            }
          }
          co_return EngineResult<void>{};
        }
        mysql_row_cells(plan, conn.row(), results.rows());
      }
    }
    results.complete(conn.affected_rows());
    auto more = co_await conn.next_result(deadline);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  results.end_of_stream();
  co_return EngineResult<void>{};
}

// ROLLBACK and "SET autocommit = 1"; their outcomes do not matter.
Task<void> end_transaction(MySqlConn& conn) {
  const auto deadline = Clock::now() + kEndingLimit;
  for (std::string& statement : sql::session_reset_statements(sql::Dialect::MySql)) {
    if (!conn.usable()) break;
    (void)co_await conn.exec(std::move(statement), deadline);
  }
}

// The session's sql_select_limit while a capped SELECT runs, and what it
// was before: a SELECT of a run inside its own read-only transaction, sent
// as written, gives the server at most one row past the cap, so that it
// stops there instead of producing rows nobody reads.
struct SelectLimit {
  std::string before;  // as the server printed it
};

bool caps_on_the_server(const sql::RunPlan& plan, const sql::PlannedStatement& statement,
                        const sql::SendText& sent) {
  if (!plan.read_transaction || statement.write || sent.limited) return false;
  // A statement that reads the setting would see the one set for it.
  if (to_ascii_lower(statement.text).find("select_limit") != std::string::npos) return false;
  const auto verdict = sql::classify_statement(sql::Dialect::MySql, statement.text);
  return !verdict.write && verdict.kind == "select";
}

// Sets the limit to cap + 1 unless the session's own is lower already;
// none when it is left alone.
Task<EngineResult<std::optional<SelectLimit>>> limit_selects(MySqlConn& conn, std::uint64_t cap,
                                                             MySqlConn::Deadline deadline) {
  auto rows = co_await mysql_fetch_rows(conn, "SELECT @@session.sql_select_limit AS v", deadline);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::string before;
  if (rows->size() == 1 && rows->front().is_object()) {
    const Json& v = rows->front()["v"];
    if (v.is_string()) before = v.get<std::string>();
    if (v.is_number_unsigned()) before = std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0)
      before = std::to_string(v.get<std::int64_t>());
  }
  if (before.empty() || before.size() > 20 ||
      before.find_first_not_of("0123456789") != std::string::npos)
    co_return std::optional<SelectLimit>{};
  if (before.size() < 20 && std::stoull(before) <= cap + 1) co_return std::optional<SelectLimit>{};
  auto set =
      co_await conn.exec("SET SESSION sql_select_limit = " + std::to_string(cap + 1), deadline);
  if (!set) co_return std::unexpected(std::move(set.error()));
  co_return std::optional<SelectLimit>(SelectLimit{std::move(before)});
}

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

Task<EngineResult<std::vector<QueryResult>>> mysql_execute(std::shared_ptr<MySqlEngine> engine,
                                                           std::string database, std::string text,
                                                           RunOptions options) {
  auto plan = sql::plan_run(sql::Dialect::MySql, text, options.read_only, options.caller);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  if (options.stop && options.stop->requested()) co_return engine_fail(sql::stopped_error());
  auto session = co_await mysql_session(engine, database, options.timeout_ms, options.read_only);
  if (!session) co_return std::unexpected(std::move(session.error()));
  MySqlConn& conn = session->connection();
  // From here to the end of the statements a request to stop kills what
  // runs on the server, and the run answers what the server then says.
  std::optional<ArmedStop> armed;
  armed.emplace(options.stop, mysql_stop_cancel(engine, conn));
  if (!*armed) {
    session->set_abandon(nullptr);
    co_return engine_fail(sql::stopped_error());
  }

  if (plan->read_transaction) {
    // Read-only from before the text's first statement; a stored function
    // it calls was judged from its body in the catalog, since a read-only
    // transaction does not stop SET GLOBAL or a named lock.
    // A server that stops answering gives Timeout by the run's deadline.
    const auto until = Clock::now() + sql::run_deadline(options);
    auto begun = co_await conn.exec("START TRANSACTION READ ONLY", until);
    EngineResult<void> checked =
        begun ? EngineResult<void>{}
              : EngineResult<void>(std::unexpected(std::move(begun.error())));
    if (checked) {
      checked = co_await sql::check_catalog(
          sql::Dialect::MySql, *plan, [&conn, until](std::string query) {
            return mysql_fetch_rows(conn, std::move(query), until);
          });
    }
    if (!checked) {
      const bool killed = armed->disarm();
      session->set_abandon(nullptr);
      co_await end_transaction(conn);
      std::optional<std::string> back = engine->database;
      if (!database.empty()) back = database;
      // (A conditional expression among an await's arguments miscompiles
      // on g++ 12.)
      if (!killed && co_await mysql_clean_session(conn, std::move(back), options.read_only))
        session->mark_finished();
      co_return std::unexpected(std::move(checked.error()));
    }
  }
  // The database the set-up left the session on; the connection goes back
  // on it.
  std::optional<std::string> home =
      !database.empty() ? std::optional<std::string>(database) : engine->database;
  if (!home) home = conn.current_database();

  const std::uint64_t cap = options.row_cap();
  const auto deadline = Clock::now() + sql::run_deadline(options);
  const std::size_t count = plan->statements.size();
  std::vector<QueryResult> out;
  std::optional<EngineError> failure;
  bool truncated = false;
  bool clean_stop = false;  // the last statement's reply was read to its end

  for (std::size_t i = 0; i < count; ++i) {
    const sql::PlannedStatement& statement = plan->statements[i];
    const sql::SendText sent = sql::text_to_send(sql::Dialect::MySql, statement, options);
    sql::StatementResults results(cap);
    const auto started = Clock::now();
    clean_stop = false;
    std::optional<SelectLimit> limit;
    if (caps_on_the_server(*plan, statement, sent)) {
      auto set = co_await limit_selects(conn, cap, deadline);
      if (!set) {
        failure = sql::number_statement_error(std::move(set.error()), i + 1, count);
        break;
      }
      limit = std::move(*set);
    }
    auto ran = co_await run_statement(conn, sent.text, results, deadline, limit.has_value());
    if (limit && ran) {
      auto back = co_await conn.exec("SET SESSION sql_select_limit = " + limit->before, deadline);
      if (!back)
        ran = std::unexpected(std::move(back.error()));
      else
        clean_stop = true;
    }
    if (!ran) {
      failure = sql::number_statement_error(std::move(ran.error()), i + 1, count);
      break;
    }
    const std::uint64_t elapsed = ms_since(started);
    if (results.needs_description(statement.write)) {
      auto described = co_await conn.describe(sent.text, deadline);
      if (described) results.set_described_columns(std::move(*described));
    }
    if (!conn.usable() && !results.truncated()) {
      failure = EngineError::timeout();
      break;
    }
    for (QueryResult& r : results.finish(sent, statement.write, elapsed))
      out.push_back(std::move(r));
    if (results.truncated()) {
      truncated = true;
      break;
    }
  }

  // A request from now on finds nothing to kill: the run ends as it is.
  const bool killed = armed->disarm();
  if (failure && !conn.usable()) {
    // Cut off at the deadline: the session ends unfinished, with its
    // cancel request.
    co_return std::unexpected(EngineError::timeout());
  }
  // From here nothing runs that a cancel request would have to stop.
  session->set_abandon(nullptr);
  if (truncated && !clean_stop) co_return std::move(out);

  bool rolled_back = false;
  if ((plan->transaction_control || plan->read_transaction) &&
      !(failure && failure->kind == EngineErrorKind::Connect)) {
    // The run's own read-only transaction has nothing to undo.
    rolled_back = !plan->read_transaction && conn.in_transaction();
    co_await end_transaction(conn);
  }
  // A connection whose kill went out may still meet it: it closes.
  const bool broken = killed || (failure && failure->kind == EngineErrorKind::Connect);
  if (!broken && co_await mysql_clean_session(conn, home, options.read_only))
    session->mark_finished();
  if (failure) co_return std::unexpected(std::move(*failure));
  if (rolled_back && !out.empty()) out.back().rolled_back = true;
  co_return std::move(out);
}

}  // namespace rz
