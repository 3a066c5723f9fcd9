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
//  - a statement failed, or all ran: the answer goes back first; then the
//    trailing ROLLBACK where the text had transaction control, and the
//    session is reset so that nothing the text changed (database,
//    variables, modes) reaches the next caller. The lease is held until
//    the reset is sent, so nobody is handed the connection before; its
//    reply is read when the connection is next borrowed, before anything
//    else is sent on it. One that cannot be reset, or that broke, is
//    closed.
//
// The session's settings, the run's read-only transaction and the row cap
// on the server go ahead of the first statement, in the same exchange;
// settings the connection's clean-up left in force are not sent again.
// Work that only reads takes an idle connection without a ping: when the
// server had closed it, the first exchange fails before anything ran, and
// the run starts again once on a newly opened connection. Work with a
// write keeps the ping.
#include "engines/mysql/mysql_execute.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/exec.h"
#include "base/text.h"
#include "base/work_gate.h"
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
  return statement.kind == "select";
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

// The catalog's rows for an agent's read; a failure of what went ahead of
// the first question is kept apart, since it is the set-up's and not the
// catalog's. A session without a database has no views of its own to
// list.
Task<EngineResult<std::vector<Json>>> catalog_rows(MySqlConn& conn, std::string query,
                                                   MySqlConn::Deadline until, bool no_database,
                                                   std::optional<EngineError>* ahead_error) {
  if (no_database && sql::mysql_lists_views(query)) co_return std::vector<Json>{};
  auto rows = co_await mysql_fetch_rows(conn, std::move(query), until);
  if (!rows && conn.ahead_failed()) *ahead_error = rows.error();
  co_return rows;
}

// What is left of a run once its answer has gone: the trailing ROLLBACK of
// a text with transaction control and the clean hand-back. The session's
// lease is held to the end, so the pool hands the connection to nobody
// before; a clean-up that fails closes it.
Task<void> clean_after(MySqlSession session, bool end_tx, std::optional<std::string> home,
                       bool read_only, std::string time_limit) {
  co_await asio::post(asio::use_awaitable);
  MySqlConn& conn = session.connection();
  if (end_tx) co_await end_transaction(conn);
  if (co_await mysql_clean_session(conn, std::move(home), read_only, std::move(time_limit)))
    session.mark_finished();
}

// Hands the session to its clean-up, which runs after the caller has its
// answer. The clean reset sets the run's time limit again, so that the
// next run with the same limit sends nothing for it.
void clean_later(const MySqlEngine& engine, MySqlSession session, bool end_tx,
                 std::optional<std::string> home, const RunOptions& options) {
  session.returning();
  const Executor ex = session.pool()->executor();
  (void)spawn_detached(cleanup_work(), ex,
                       clean_after(std::move(session), end_tx, std::move(home), options.read_only,
                                   mysql_time_limit_statement(engine.flavor, options.timeout_ms)),
                       "mysql session clean-up");
}

// The routines' table: the judgement of a stored function names it among
// what the read reaches. A lock of a view holds the functions the view
// calls (and those they call) to the end of the lock, but no lock of a
// table holds one the statement calls itself: a read that calls one holds
// the routines' table too, which keeps every function as it was looked at
// (a change of one waits for the lock to end).
const sql::FunctionCall kRoutines{"mysql", "proc"};

bool has(const std::vector<sql::FunctionCall>& list, const sql::FunctionCall& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

EngineError unheld_routines() {
  return EngineError::read_only(
      "calls a stored function, which no lock this account may take holds from the look at it to "
      "the statement");
}

// Read-only from before the text's first statement; a stored function it
// calls was judged from its body in the catalog, since a read-only
// transaction does not stop SET GLOBAL or a named lock. It goes ahead of
// the first catalog question. An agent's read judged so holds nothing,
// and one that calls a stored function waits for a person.
template <typename Fetch>
Task<EngineResult<void>> judge_in_transaction(MySqlConn& conn, const sql::RunPlan& plan,
                                              Fetch& fetch) {
  conn.send_ahead("START TRANSACTION READ ONLY");
  std::vector<sql::FunctionCall> reached;
  auto checked = co_await sql::check_catalog(sql::Dialect::MySql, plan, fetch, &reached);
  if (checked && plan.agent_read && has(reached, kRoutines))
    co_return std::unexpected(unheld_routines());
  co_return checked;
}

// How long an agent's read waits for another session's lock on what it
// reads (a writer's open transaction) before it gives up.
constexpr double kLockWaitSeconds = 2.0;

std::string cell_text(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key) || !row[key].is_string()) return {};
  return row[key].get<std::string>();
}

// A read the server would not run under the lock of what it reads, as the
// person who decides on it is told.
EngineError cannot_hold(const EngineError& refused) {
  const std::string& m = refused.message;
  std::string table = "a table";
  const auto from = m.find("Table '");
  const auto to = from == std::string::npos ? from : m.find("' was not locked", from + 7);
  if (to != std::string::npos) table = m.substr(from + 7, to - from - 7);
  return EngineError::read_only(
      "reads " + table +
      " in a way no lock of the read holds (twice under one name, or in a stored function it "
      "calls and beside it); with a name of its own for each reading of a table it can be held");
}

// Whether a failed LOCK TABLES says the account may not lock (no LOCK
// TABLES right on the database, or no SELECT right on a table).
bool lock_refused(const EngineError& e) {
  return e.kind == EngineErrorKind::Auth || e.message.find("(1142)") != std::string::npos ||
         e.message.find("(1044)") != std::string::npos;
}

// An agent's read: the look at the catalog and the statement see the same
// views. MariaDB's DDL is not transactional and its metadata locks from
// information_schema last only for their own statement, so the tables,
// views and sequences the text names (and those the stored functions it
// calls read) are held with LOCK TABLES ... READ, under a read-only
// session, from before the look to the end of the run: a view cannot be
// swapped or replaced meanwhile, and the statement reaches no relation
// that is not held (the server refuses one, also one made after the
// look). The lock ends the read-only transaction, and the session's clean
// reset ends the lock. A read that names no relation has nothing to hold
// and runs in the read-only transaction; so does one whose account may
// not lock.
//
// Which of the names are relations is kept per question (`held_names`),
// so that a read of names read before locks in its first exchange. A kept
// answer that names a relation gone fails the lock, and the names are
// asked again; one that misses a relation made since fails the statement
// (`*kept_key` tells the caller which answer to drop before it runs the
// read again).
struct HeldRead {
  // The kept answer the lock was taken by, if it was.
  std::optional<std::string> kept_key;
  bool locked = false;
  // The lock holds the routines' table too.
  bool routines = false;
};

template <typename Fetch>
Task<EngineResult<void>> judge_under_lock(MySqlConn& conn, MySqlHeldNames& held_names,
                                          const std::string& database, bool no_database,
                                          const sql::RunPlan& plan, const RunOptions& options,
                                          MySqlConn::Deadline until, Fetch& fetch,
                                          std::optional<EngineError>& ahead_error, HeldRead& out) {
  std::optional<std::string>* kept_key = &out.kept_key;
  std::vector<sql::FunctionCall> ask, aliases, asked, held;
  for (const sql::AgentReading& r : plan.catalog_checks) {
    for (const sql::FunctionCall& n : r.relations)
      if (std::find(ask.begin(), ask.end(), n) == ask.end()) ask.push_back(n);
    for (const sql::FunctionCall& a : r.aliases)
      if (std::find(aliases.begin(), aliases.end(), a) == aliases.end()) aliases.push_back(a);
  }
  // The statement calls functions only the catalog can judge: the
  // routines' table is held from the first lock on.
  const bool direct = std::any_of(plan.catalog_checks.begin(), plan.catalog_checks.end(),
                                  [](const sql::AgentReading& r) { return !r.functions.empty(); });
  if (direct) ask.push_back(kRoutines);
  bool locked = false;
  bool retried = false;
  // A stored function the statement calls was judged: the lock must hold
  // the routines' table.
  bool calls_routines = false;
  auto done = [&]() -> EngineResult<void> {
    if (calls_routines && !has(held, kRoutines)) return std::unexpected(unheld_routines());
    return {};
  };
  // Each pass holds what the last one found the stored functions read,
  // and looks again under the wider lock.
  for (int pass = 0; pass < 4; ++pass) {
    bool grew = false;
    std::optional<std::string> key;
    if (auto query = sql::mysql_relations_query(ask)) {
      key = database + '\0' + *query;
      std::optional<std::vector<sql::FunctionCall>> found;
      if (pass == 0 && !retried) found = held_names.find(*key);
      if (found) {
        *kept_key = *key;
      } else {
        auto rows = co_await mysql_fetch_rows(conn, std::move(*query), until);
        if (!rows) co_return std::unexpected(std::move(rows.error()));
        found.emplace();
        for (const Json& row : *rows) {
          sql::FunctionCall rel{cell_text(row, "schema"), cell_text(row, "name")};
          if (!rel.schema.empty() && !rel.name.empty()) found->push_back(std::move(rel));
        }
        // None is no answer to keep: a relation that a rename had out of
        // sight for a moment is asked about again by the next read.
        if (!found->empty()) held_names.keep(*key, *found);
      }
      for (sql::FunctionCall& rel : *found) {
        if (std::find(held.begin(), held.end(), rel) != held.end()) continue;
        held.push_back(std::move(rel));
        grew = true;
      }
    }
    const std::vector<sql::FunctionCall> asked_now = ask;
    for (sql::FunctionCall& n : ask) asked.push_back(std::move(n));
    ask.clear();
    if (pass > 0 && !grew) co_return done();
    const bool no_relations = std::all_of(
        held.begin(), held.end(), [](const sql::FunctionCall& h) { return h == kRoutines; });
    if (no_relations && pass == 0) {
      // Nothing to hold: the statement reads no table or view by name,
      // or it reads one that the look did not find (made since, or out
      // of sight in a rename), which nothing then holds off.
      for (const sql::AgentReading& r : plan.catalog_checks)
        for (const sql::FunctionCall& n : r.read_names) {
          if (to_ascii_lower(n.schema) == "information_schema") continue;
          if (n.schema.empty() && no_database) continue;
          co_return std::unexpected(EngineError::read_only(
              "reads " + n.name + ", which is no table or view this read can hold"));
        }
    }
    std::vector<sql::FunctionCall> reached;
    EngineResult<void> checked;
    for (;;) {
      if (held.empty()) {
        conn.send_ahead("START TRANSACTION READ ONLY");
      } else {
        if (!options.read_only)
          conn.send_ahead(sql::read_only_session_statement(sql::Dialect::MySql));
        conn.send_ahead(sql::mysql_lock_statement(held, aliases, kLockWaitSeconds));
        locked = true;
        out.locked = true;
        out.routines = has(held, kRoutines);
      }
      reached.clear();
      ahead_error.reset();
      checked = co_await sql::check_catalog(sql::Dialect::MySql, plan, fetch, &reached);
      if (checked || !locked || !ahead_error || !lock_refused(*ahead_error)) break;
      ahead_error.reset();
      locked = false;
      out.locked = false;
      out.routines = false;
      if (has(held, kRoutines)) {
        // The account may not lock the routines' table: the lock goes
        // without it, and a stored function the statement calls waits
        // for a person.
        held.erase(std::find(held.begin(), held.end(), kRoutines));
        continue;
      }
      // The account may not lock: the read is judged as before, in its
      // read-only transaction, unless it reaches a stored function, which
      // then nothing holds.
      co_return co_await judge_in_transaction(conn, plan, fetch);
    }
    if (!checked && pass == 0 && kept_key->has_value() && ahead_error &&
        ahead_error->message.find("(1146)") != std::string::npos) {
      // A kept answer named a relation that is gone: the names are asked
      // again, and all of it is done once more.
      held_names.drop(**kept_key);
      kept_key->reset();
      ahead_error.reset();
      retried = true;
      ask = asked_now;
      asked.clear();
      held.clear();
      locked = false;
      out.locked = false;
      out.routines = false;
      pass = -1;
      continue;
    }
    if (!checked) co_return checked;
    if (has(reached, kRoutines)) {
      calls_routines = direct;
      reached.erase(std::find(reached.begin(), reached.end(), kRoutines));
    }
    for (sql::FunctionCall& r : reached)
      if (std::find(asked.begin(), asked.end(), r) == asked.end()) ask.push_back(std::move(r));
    if (ask.empty()) co_return done();
  }
  co_return std::unexpected(
      EngineError::read_only("reads through too many stored functions' tables to hold"));
}

struct Attempt {
  EngineResult<std::vector<QueryResult>> result;
  // The server had closed the connection before the first exchange: the
  // run may start again on a new one.
  bool closed_before = false;
  // A kept answer of which names are relations missed one the statement
  // reads: it was dropped, and the run may start again.
  bool names_changed = false;
  // Another session's change of a stored function the statement calls
  // waits for the lock on the routines' table: the run may start again.
  bool busy = false;
};

Task<Attempt> run_once(std::shared_ptr<MySqlEngine> engine, std::string database,
                       const sql::RunPlan& plan, const RunOptions& options, sql::Borrow how) {
  auto session =
      co_await mysql_session(engine, database, options.timeout_ms, options.read_only, how);
  if (!session) co_return Attempt{std::unexpected(std::move(session.error()))};
  MySqlConn& conn = session->connection();
  const std::uint64_t replies_at_lease = conn.replies();
  // A failure of the first exchange because the server had closed the
  // connection: nothing of the run reached the server.
  auto closed_before = [&] {
    return how == sql::Borrow::unchecked && conn.server_closed() &&
           conn.replies() == replies_at_lease;
  };
  // From here to the end of the statements a request to stop kills what
  // runs on the server, and the run answers what the server then says.
  std::optional<ArmedStop> armed;
  armed.emplace(options.stop, mysql_stop_cancel(engine, conn));
  if (!*armed) {
    session->set_abandon(nullptr);
    co_return Attempt{engine_fail(sql::stopped_error())};
  }
  // The database the set-up leaves the session on; the connection goes
  // back on it.
  std::optional<std::string> home =
      !database.empty() ? std::optional<std::string>(database) : engine->database;
  if (!home) home = conn.current_database();

  // How an agent's read holds what it reads.
  HeldRead held;
  if (plan.read_transaction && !plan.catalog_checks.empty()) {
    // A server that stops answering gives Timeout by the run's deadline.
    const auto until = Clock::now() + sql::run_deadline(options);
    std::optional<EngineError> ahead_error;
    // The set-up selects the database the session goes back on, when
    // there is one; otherwise the session is on the one it had.
    const bool no_database = (!home || home->empty()) && !conn.current_database();
    auto fetch = [&conn, until, no_database, &ahead_error](std::string query) {
      return catalog_rows(conn, std::move(query), until, no_database, &ahead_error);
    };
    EngineResult<void> checked;
    if (plan.agent_read)
      checked = co_await judge_under_lock(conn, *engine->held_names, home.value_or(""), no_database,
                                          plan, options, until, fetch, ahead_error, held);
    else
      checked = co_await judge_in_transaction(conn, plan, fetch);
    if (!checked) {
      const bool killed = armed->disarm();
      session->set_abandon(nullptr);
      if (closed_before()) co_return Attempt{std::unexpected(std::move(checked.error())), true};
      if (ahead_error) checked = std::unexpected(std::move(*ahead_error));
      if (!killed && conn.usable())
        clean_later(*engine, std::move(*session), plan.transaction_control, home, options);
      co_return Attempt{std::unexpected(std::move(checked.error()))};
    }
  } else if (plan.read_transaction && (plan.agent_read || plan.statements.size() > 1)) {
    // Several statements share one transaction. A person's single
    // statement runs in a transaction of its own under the session's
    // read-only mode, set up before it, as it would inside a read-only
    // transaction: nothing more needs to go ahead of it.
    conn.send_ahead("START TRANSACTION READ ONLY");
  }
  // Under the lock of the routines' table another session's change of a
  // function the statement calls waits for the lock to end, holding the
  // function meanwhile: the statement does not wait for it in turn.
  if (held.routines) conn.send_ahead("SET SESSION lock_wait_timeout = 0");

  const std::uint64_t cap = options.row_cap();
  const auto deadline = Clock::now() + sql::run_deadline(options);
  const std::size_t count = plan.statements.size();
  std::vector<QueryResult> out;
  std::optional<EngineError> failure;
  bool truncated = false;
  bool clean_stop = false;  // the last statement's reply was read to its end

  for (std::size_t i = 0; i < count; ++i) {
    const sql::PlannedStatement& statement = plan.statements[i];
    const sql::SendText sent = sql::text_to_send(sql::Dialect::MySql, statement, options);
    sql::StatementResults results(cap);
    const auto started = Clock::now();
    clean_stop = false;
    std::optional<SelectLimit> limit;
    bool limit_ahead = false;
    if (caps_on_the_server(plan, statement, sent)) {
      if (i == 0) {
        // The session is as the clean-up left it, so the limit before is
        // the server's default: it is set with the statement, and put back
        // (when more follows) with the next one.
        // (LEAST of the unsigned default and a plain number is signed.)
        conn.send_ahead("SET SESSION sql_select_limit = LEAST(@@session.sql_select_limit, CAST(" +
                        std::to_string(cap + 1) + " AS UNSIGNED))");
        limit = SelectLimit{"DEFAULT"};
        limit_ahead = true;
      } else {
        auto set = co_await limit_selects(conn, cap, deadline);
        if (!set) {
          failure = sql::number_statement_error(std::move(set.error()), i + 1, count);
          break;
        }
        limit = std::move(*set);
      }
    }
    auto ran = co_await run_statement(conn, sent.text, results, deadline, limit.has_value());
    if (limit && ran) {
      if (limit_ahead) {
        if (i + 1 < count) conn.send_ahead("SET SESSION sql_select_limit = DEFAULT");
        clean_stop = true;
      } else {
        auto back = co_await conn.exec("SET SESSION sql_select_limit = " + limit->before, deadline);
        if (!back)
          ran = std::unexpected(std::move(back.error()));
        else
          clean_stop = true;
      }
    }
    if (!ran) {
      if (i == 0 && closed_before()) {
        armed->disarm();
        session->set_abandon(nullptr);
        co_return Attempt{std::unexpected(std::move(ran.error())), true};
      }
      // A failure of what went ahead is the set-up's, not the statement's.
      failure = conn.ahead_failed()
                    ? std::move(ran.error())
                    : sql::number_statement_error(std::move(ran.error()), i + 1, count);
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
  if (failure && conn.cut_off()) {
    // Cut off at the deadline: the session ends unfinished, with its
    // cancel request.
    co_return Attempt{std::unexpected(EngineError::timeout())};
  }
  // From here nothing runs that a cancel request would have to stop.
  session->set_abandon(nullptr);
  if (truncated && !clean_stop) co_return Attempt{std::move(out)};

  const bool connect_failure = failure && failure->kind == EngineErrorKind::Connect;
  // The run's own read-only transaction has nothing to undo, and the reset
  // ends it.
  const bool end_tx = plan.transaction_control && !connect_failure;
  const bool rolled_back = end_tx && !plan.read_transaction && conn.in_transaction();
  // A connection whose kill went out may still meet it: it closes.
  if (!killed && !connect_failure && conn.usable())
    clean_later(*engine, std::move(*session), end_tx, std::move(home), options);
  if (failure && held.locked && failure->message.find("(1100)") != std::string::npos) {
    // The statement reaches a relation its lock does not hold (the server
    // refuses it before anything runs): one made since the names were
    // last asked about, and they are asked again; or a table read twice
    // under one name (in a derived table, a CTE or a subquery and beside
    // it), or in a stored function and beside it, which no lock list
    // holds: nothing would hold it from the look to the statement, and it
    // waits for a person.
    if (held.kept_key) {
      engine->held_names->drop(*held.kept_key);
      co_return Attempt{std::unexpected(std::move(*failure)), false, true};
    }
    co_return Attempt{std::unexpected(cannot_hold(*failure))};
  }
  if (failure && held.routines && failure->message.find("(1205)") != std::string::npos)
    co_return Attempt{std::unexpected(std::move(*failure)), false, false, true};
  if (failure) co_return Attempt{std::unexpected(std::move(*failure))};
  if (rolled_back && !out.empty()) out.back().rolled_back = true;
  co_return Attempt{std::move(out)};
}

}  // namespace

Task<EngineResult<std::vector<QueryResult>>> mysql_execute(std::shared_ptr<MySqlEngine> engine,
                                                           std::string database, std::string text,
                                                           RunOptions options) {
  auto plan = sql::plan_run(sql::Dialect::MySql, text, options);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  if (options.stop && options.stop->requested()) co_return engine_fail(sql::stopped_error());
  const bool reads = std::none_of(plan->statements.begin(), plan->statements.end(),
                                  [](const sql::PlannedStatement& s) { return s.write; });
  auto first = co_await run_once(engine, database, *plan, options,
                                 reads ? sql::Borrow::unchecked : sql::Borrow::pinged);
  if (first.names_changed)
    first = co_await run_once(engine, database, *plan, options, sql::Borrow::unchecked);
  // A change of a function it calls got in between the lock and the
  // statement: it is done once this lock has ended, and the read starts
  // again after a short pause that grows each time (1 to 32 ms), eight
  // times at most.
  for (int i = 0; first.busy && i < 8; ++i) {
    co_await sleep_for(std::chrono::milliseconds(1 << std::min(i, 5)));
    first = co_await run_once(engine, database, *plan, options, sql::Borrow::unchecked);
  }
  // Names that moved again, or functions still being changed after the
  // last try: nothing ran, and the read waits for a person.
  if (first.names_changed || first.busy)
    co_return engine_fail(EngineError::read_only(
        "the definitions this read reaches kept changing while it was judged"));
  if (!first.closed_before) co_return std::move(first.result);
  // Once, on a connection opened for it.
  auto again = co_await run_once(engine, database, *plan, options, sql::Borrow::fresh);
  co_return std::move(again.result);
}

}  // namespace rz
