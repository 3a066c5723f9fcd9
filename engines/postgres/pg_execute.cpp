// The statement loop of a PostgreSQL run and the ways it ends.
#include "engines/postgres/pg_execute.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "engines/postgres/pg_conn.h"
#include "engines/postgres/pg_session.h"
#include "engines/sql/classify.h"
#include "engines/sql/run.h"

namespace rz {

namespace {

// ROLLBACK at the end of a run gets this long before the connection is
// given up instead (closing it ends the transaction just the same).
constexpr auto kEndTimeLimit = std::chrono::seconds(5);

// Feeds one statement's results into the shared result gathering, keeping
// at most the row cap of rows.
class StatementSink : public PgResultSink {
 public:
  explicit StatementSink(sql::StatementResults& results) : results_(results) {}

  bool on_row(const PGresult* row) override {
    if (!plan_) {
      columns_ = pg_result_columns(row);
      plan_.emplace(columns_);
      if (!results_.has_columns()) results_.set_columns(columns_);
    }
    if (!results_.accept_row()) return false;
    pg_result_row_text(row, 0, *plan_, results_.rows());
    return true;
  }

  void on_complete(const PGresult* result) override {
    // A query without rows still describes its columns here.
    if (!results_.has_columns() && PQnfields(const_cast<PGresult*>(result)) > 0)
      results_.set_columns(pg_result_columns(result));
    if (chunks_) {
      fetched_ += pg_affected_rows(result);
      return;
    }
    results_.complete(pg_affected_rows(result));
    plan_.reset();
  }

  // From now on each result is one more part of a single result set (the
  // chunks of one cursor read), which `end_chunks` completes.
  void begin_chunks() { chunks_ = true; }
  void end_chunks() {
    chunks_ = false;
    results_.complete(fetched_);
    plan_.reset();
  }

 private:
  sql::StatementResults& results_;
  bool chunks_ = false;
  std::uint64_t fetched_ = 0;
  std::vector<Column> columns_;
  std::optional<PgRowPlan> plan_;
};

struct LoopOutcome {
  std::vector<QueryResult> results;
  std::optional<EngineError> error;
  bool truncated = false;
  // Reading stopped at the cap with nothing left unread: the connection can
  // end the run as after a full read.
  bool stopped_clean = false;
};

// A reply without rows to keep.
class NoRows : public PgResultSink {
 public:
  bool on_row(const PGresult*) override { return true; }
  void on_complete(const PGresult*) override {}
};

// The cursor through which a capped query is read, in chunks of at least
// kCursorChunk rows and at most kCursorChunks of them.
constexpr const char* kCapCursor = "rz_row_cap_cursor";
constexpr std::uint64_t kCursorChunk = 1000;
constexpr std::uint64_t kCursorChunks = 64;

// Whether a statement of a run inside its own read-only transaction is read
// through a cursor, so that the server stops at the row cap instead of
// producing rows nobody reads: a query the parser reads that a cursor can
// hold (no locking clause, no INTO, nothing that writes), sent as written,
// whose own LIMIT does not already keep it within the cap. (A cursor's
// rows pass through a store on the server before they are sent, which a
// plain query's do not.)
bool read_through_cursor(const sql::RunPlan& plan, const sql::PlannedStatement& statement,
                         const sql::SendText& sent, std::uint64_t cap) {
  if (!plan.read_transaction || statement.write || sent.limited) return false;
  const auto query = sql::parse_query(sql::Dialect::Postgres, statement.text);
  if (!query || sql::check_query(*query)) return false;
  return !query->row_limit || *query->row_limit > cap;
}

// A setting's value as the server prints a number; anything else is not
// put back into a statement.
bool plain_number(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return false;
  }
  return true;
}

// The query that reads cursor_tuple_fraction and sets it to 1 for the
// transaction: its "v" is the value to put back.
constexpr const char* kCursorFractionSql =
    "SELECT current_setting('cursor_tuple_fraction') AS v, "
    "set_config('cursor_tuple_fraction', '1', true)";

// The cells of the first row of a reply, as text (none for a null); `text`
// is the first of them.
class FirstCell : public PgResultSink {
 public:
  bool on_row(const PGresult* row) override {
    take(row);
    return true;
  }
  void on_complete(const PGresult* result) override { take(result); }
  std::optional<std::string> text;
  std::vector<std::optional<std::string>> cells;

 private:
  void take(const PGresult* r) {
    auto* result = const_cast<PGresult*>(r);
    if (taken_ || PQntuples(result) == 0) return;
    taken_ = true;
    for (int c = 0; c < PQnfields(result); ++c) {
      if (PQgetisnull(result, 0, c))
        cells.emplace_back();
      else
        cells.emplace_back(std::in_place, PQgetvalue(result, 0, c),
                           static_cast<std::size_t>(PQgetlength(result, 0, c)));
    }
    if (!cells.empty()) text = cells.front();
  }
  bool taken_ = false;
};

// Passes on the results of every statement after the first.
class AfterFirstResult : public PgResultSink {
 public:
  explicit AfterFirstResult(PgResultSink& next) : next_(next) {}
  bool on_row(const PGresult* row) override { return !first_done_ || next_.on_row(row); }
  void on_complete(const PGresult* result) override {
    if (first_done_)
      next_.on_complete(result);
    else
      first_done_ = true;
  }

 private:
  PgResultSink& next_;
  bool first_done_ = false;
};

// Runs a query through a cursor, fetching one row more than the cap: the
// rows, the columns, the errors and the end are those of the query run
// alone. A cursor is planned for its first rows unless
// cursor_tuple_fraction is 1, so the setting is 1 while it is declared and
// as before from then on: the plan is the one the query alone gets, and
// the query reads the setting as it was. `old` is the setting when the
// run's first exchange already read it and set it to 1; `more` says whether
// statements follow. When none do, the ROLLBACK that ends the run closes
// the cursor, as it does when reading stops at the cap.
Task<EngineResult<PgStreamEnd>> stream_through_cursor(PgConn* conn, const std::string& text,
                                                      std::uint64_t cap, StatementSink& sink,
                                                      std::optional<std::string> old, bool more,
                                                      bool* clean) {
  if (!old) {
    FirstCell before;
    auto read = co_await conn->exec(kCursorFractionSql, &before);
    if (!read) co_return std::unexpected(std::move(read.error()));
    old = std::move(before.text);
  }
  if (!old || !plain_number(*old))
    co_return engine_fail(EngineError::query("the server gave no readable cursor_tuple_fraction"));
  NoRows none;
  auto declared = co_await conn->stream(
      std::string("DECLARE ") + kCapCursor + " NO SCROLL CURSOR FOR " + text, none, false);
  if (!declared) co_return std::unexpected(std::move(declared.error()));
  // The setting goes back and the rows come in one exchange; the sink sees
  // the FETCHes' results only, as one result set. The server sends a
  // FETCH's rows only once it has read them all, so they are asked for in
  // chunks: the server reads the next while the last one is taken in.
  std::string fetches = "SELECT set_config('cursor_tuple_fraction', '" + *old + "', true)";
  const std::uint64_t wanted = cap + 1;
  const std::uint64_t chunk = std::max(kCursorChunk, (wanted + kCursorChunks - 1) / kCursorChunks);
  for (std::uint64_t asked = 0; asked < wanted; asked += chunk) {
    fetches += "; FETCH FORWARD " + std::to_string(std::min(chunk, wanted - asked)) + " FROM " +
               kCapCursor;
  }
  AfterFirstResult rows(sink);
  sink.begin_chunks();
  auto end = co_await conn->stream_own_statements(std::move(fetches), rows);
  if (!end) co_return end;
  if (*end == PgStreamEnd::Done) sink.end_chunks();
  if (*end == PgStreamEnd::Stopped) {
    *clean = co_await conn->drain();
    co_return end;
  }
  if (!more) {
    *clean = true;
    co_return end;
  }
  auto closed = co_await conn->exec(std::string("CLOSE ") + kCapCursor);
  *clean = closed.has_value();
  co_return end;
}

std::uint64_t ms_since(PgClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(PgClock::now() - start).count());
}

// Every statement in order on one connection, under the connection's
// deadline. The caller owns everything pointed to.
Task<void> run_statements(PgConn* conn, const sql::RunPlan* plan, RunOptions options,
                          std::optional<std::string> first_fraction, LoopOutcome* out) {
  const std::size_t count = plan->statements.size();
  for (std::size_t i = 0; i < count; ++i) {
    const sql::PlannedStatement& statement = plan->statements[i];
    const sql::SendText sent = sql::text_to_send(sql::Dialect::Postgres, statement, options);
    sql::StatementResults results(options.row_cap());
    StatementSink sink(results);

    const auto start = PgClock::now();
    // The run's first exchange already found the first statement fit for a
    // cursor when it read the setting.
    const bool cursor = (i == 0 && first_fraction) ||
                        read_through_cursor(*plan, statement, sent, options.row_cap());
    bool clean = false;
    EngineResult<PgStreamEnd> end = PgStreamEnd::Done;
    std::optional<std::string> old;
    if (i == 0) old = std::move(first_fraction);
    if (cursor)
      end = co_await stream_through_cursor(conn, sent.text, options.row_cap(), sink, std::move(old),
                                           i + 1 < count, &clean);
    else
      end = co_await conn->stream(sent.text, sink, true);
    if (!end) {
      out->error = sql::number_statement_error(std::move(end.error()), i + 1, count);
      co_return;
    }
    results.end_of_stream();
    const std::uint64_t elapsed = ms_since(start);

    if (*end == PgStreamEnd::Done && results.needs_description(statement.write)) {
      auto described = co_await conn->describe(sent.text);
      if (described) results.set_described_columns(std::move(*described));
    }
    const bool truncated = results.truncated();
    for (auto& r : results.finish(sent, statement.write, elapsed))
      out->results.push_back(std::move(r));
    if (truncated) {
      out->truncated = true;
      out->stopped_clean = cursor && clean;
      co_return;
    }
  }
}

// The internal fetch's limit, just after the server's own (30 s).
constexpr auto kCatalogTimeLimit = std::chrono::milliseconds(30500);

// Its outcome changes nothing here: a ROLLBACK that fails or hangs leaves
// the connection unfit, and the reset that follows then closes it.
Task<void> rollback(PgConn* conn) {
  PgDeadline bound(*conn, PgClock::now() + kEndTimeLimit);
  auto done = co_await conn->exec("ROLLBACK");
  (void)done;
}

// The end of a session whose statements are done: its connection is made
// clean for the next user, unless a cancel was sent for it, which may yet
// arrive. Then it closes, with nothing left to cancel.
Task<void> finish(PgSession* session, bool cancelled) {
  if (cancelled) {
    session->session.set_abandon(nullptr);
    co_return;
  }
  co_await pg_finish_clean(session);
}

}  // namespace

Task<EngineResult<std::vector<QueryResult>>> pg_execute(std::shared_ptr<PgEngine> engine,
                                                        std::string database, std::string text,
                                                        RunOptions options) {
  // Everything is checked before a connection is leased.
  auto plan = sql::plan_run(sql::Dialect::Postgres, text, options.read_only, options.caller);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  if (options.stop && options.stop->requested()) co_return engine_fail(sql::stopped_error());
  auto session =
      co_await pg_session(engine, std::move(database), options.timeout_ms, options.read_only);
  if (!session) co_return std::unexpected(std::move(session.error()));
  PgConn& conn = session->conn();
  // From here to the end of the statements a request to stop cancels what
  // runs on the server, and the run answers what the server then says.
  std::optional<ArmedStop> armed;
  armed.emplace(options.stop, pg_stop_cancel(engine, *session));
  if (!*armed) {
    session->session.set_abandon(nullptr);
    co_return engine_fail(sql::stopped_error());
  }

  std::optional<std::string> first_fraction;
  if (plan->read_transaction) {
    // The transaction is read-only before the text's first statement, and
    // the catalog's answer (or SELECT 1) takes its first snapshot: from
    // then on nothing in the transaction can make it writable again.
    // The catalog's questions keep the internal fetch's own limit, however
    // long the statements may take: a server that stops answering while a
    // read waits on the catalog answers well before the run's deadline.
    PgDeadline bound(conn, PgClock::now() + std::min<PgClock::duration>(sql::run_deadline(options),
                                                                        kCatalogTimeLimit));
    const bool catalog = !plan->catalog_checks.empty();
    // Without catalog checks a query takes the first snapshot here; when
    // the first statement is read through a cursor it is the cursor's
    // reading of cursor_tuple_fraction, which saves that statement an
    // exchange.
    const bool first_cursor =
        !plan->statements.empty() &&
        read_through_cursor(
            *plan, plan->statements.front(),
            sql::text_to_send(sql::Dialect::Postgres, plan->statements.front(), options),
            options.row_cap());
    // With them the fingerprint under which the catalog's earlier answers
    // stand takes it, in the same row as the cursor's reading (which only
    // cursors' plans heed, never the catalog's queries).
    std::string begin = "BEGIN TRANSACTION READ ONLY";
    if (catalog) {
      begin += "; SELECT (" + pg_catalog_fingerprint_sql() + ") AS fp";
      if (first_cursor) begin += ", " + std::string(kCursorFractionSql).substr(7);
    } else {
      begin += first_cursor ? std::string("; ") + kCursorFractionSql : "; SELECT 1";
    }
    FirstCell fraction;
    auto begun = co_await conn.exec(std::move(begin), &fraction);
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    std::optional<std::string> fingerprint;
    if (catalog) {
      fingerprint = std::move(fraction.text);
      if (first_cursor && fraction.cells.size() > 1) first_fraction = fraction.cells[1];
    } else if (first_cursor) {
      first_fraction = std::move(fraction.text);
    }
    auto checked = co_await sql::check_catalog(
        sql::Dialect::Postgres, *plan, [&conn, &engine, &fingerprint](std::string query) {
          return pg_judged_rows(conn, engine->catalog_answers, fingerprint, std::move(query));
        });
    if (!checked) {
      const bool cancelled = armed->disarm();
      co_await rollback(&conn);
      co_await finish(&*session, cancelled);
      co_return std::unexpected(std::move(checked.error()));
    }
  }

  LoopOutcome out;
  {
    PgDeadline bound(conn, PgClock::now() + sql::run_deadline(options));
    co_await run_statements(&conn, &*plan, options, std::move(first_fraction), &out);
  }
  // A request from now on finds nothing to cancel: the run ends as it is.
  const bool cancelled = armed->disarm();
  if (conn.deadline_passed()) {
    // Left wherever it was: the session ends unfinished, so the statement
    // is cancelled and the connection closed, which ends any transaction;
    // a backend that goes on after the cancel is ended from another
    // connection. All of that happens after this answer.
    co_return engine_fail(EngineError::timeout());
  }

  if (out.error) {
    if (plan->transaction_control || plan->read_transaction) co_await rollback(&conn);
    if (out.error->kind != EngineErrorKind::Connect) co_await finish(&*session, cancelled);
    co_return engine_fail(std::move(*out.error));
  }
  // A connection with unread rows is never reused: the session stays
  // unfinished, the rest of the statement is cancelled and it closes.
  if (out.truncated && !out.stopped_clean) co_return std::move(out.results);

  if (plan->read_transaction) {
    // The run's own read-only transaction: nothing in it to undo.
    co_await rollback(&conn);
  } else if (plan->transaction_control) {
    const PGTransactionStatusType state = conn.transaction_status();
    const bool open = state == PQTRANS_INTRANS || state == PQTRANS_INERROR;
    co_await rollback(&conn);
    // Only a transaction the text left open is undone; a text that
    // committed its own work is not marked.
    if (open && !out.results.empty()) out.results.back().rolled_back = true;
  }
  co_await finish(&*session, cancelled);
  co_return std::move(out.results);
}

}  // namespace rz
