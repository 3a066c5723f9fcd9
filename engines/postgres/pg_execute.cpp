// The statement loop of a PostgreSQL run and the ways it ends.
#include "engines/postgres/pg_execute.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/after_answer.h"
#include "base/exec.h"
#include "base/work_gate.h"
#include "engines/postgres/pg_catalog_answers.h"
#include "engines/postgres/pg_conn.h"
#include "engines/postgres/pg_session.h"
#include "engines/sql/classify.h"
#include "engines/sql/rewrite.h"
#include "engines/sql/run.h"

namespace rz {

namespace {

// Feeds one statement's results into the shared result gathering, keeping
// at most the row cap of rows. Its rows are taken one by one as the server
// sends them, also where the read is sent whole (a read the server can only
// answer with a bounded number of rows): each row is written while the next
// is still on its way, so that the answer is ready soon after the last row
// has come, where a result taken whole has all its rows written only then.
// (A result the driver hands over whole all the same is taken whole.)
class StatementSink : public PgResultSink {
 public:
  explicit StatementSink(sql::StatementResults& results) : results_(results) {}
  bool rows_as_they_come() const override { return true; }

  bool on_row(const PGresult* row) override {
    take_columns(row);
    if (!results_.accept_row()) return false;
    pg_result_row_text(row, 0, *plan_, results_.rows());
    return true;
  }

  // A result read whole: its rows up to the cap; one more marks the
  // statement truncated.
  void on_rows(const PGresult* result) override {
    const int n = PQntuples(const_cast<PGresult*>(result));
    if (n == 0) return;
    take_columns(result);
    const int take = static_cast<int>(std::min<std::uint64_t>(n, results_.room()));
    PgResultReader(result, *plan_).rows_text(0, take, results_.rows());
    if (take < n) (void)results_.accept_row();  // the row past the cap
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
  bool truncated() const { return results_.truncated(); }
  void end_chunks() {
    chunks_ = false;
    results_.complete(fetched_);
    plan_.reset();
  }

 private:
  void take_columns(const PGresult* result) {
    if (plan_) return;
    columns_ = pg_result_columns(result);
    plan_.emplace(columns_);
    if (!results_.has_columns()) results_.set_columns(columns_);
  }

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
  // The reset queued behind the last statement was read before the answer
  // (a description of the statement had to wait for it).
  bool reset_done = false;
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

// A read's rows are read as one result (held whole by the driver for a
// moment beside the answer's own) when the server can send no more than
// this many.
constexpr std::uint64_t kWholeResultRows = 100001;

// How a statement's rows are read: one by one (single-row mode), as one
// result, or through the capping cursor.
enum class ReadMode : std::uint8_t { Rows, Whole, Cursor };

struct StatementSend {
  // What the results show: the text with the automatic limit, if any.
  sql::SendText sent;
  // What goes to the server.
  std::string text{};
  ReadMode mode = ReadMode::Rows;
  // The text has a LIMIT of the row cap plus one of our own, so the
  // server stops there.
  bool capped = false;
};

// How a statement of a run goes out. Inside the run's own read-only
// transaction a query the automatic limit could take is sent with a LIMIT
// of the row cap plus one, so that the server plans it as the limited
// query it is (a sort under a LIMIT keeps only the top rows) and stops at
// the row that shows the cap was reached; the results still show the text
// as sent without it. A query the parser reads that a cursor can hold (no
// locking clause, no INTO, nothing that writes) whose own LIMIT is beyond
// the cap is read through a cursor, so that the server stops at the cap
// instead of producing rows nobody reads. (A cursor's rows pass through a
// store on the server before they are sent, which a plain query's do
// not.)
StatementSend statement_send(const sql::RunPlan& plan, const sql::PlannedStatement& statement,
                             const RunOptions& options) {
  StatementSend out{sql::text_to_send(sql::Dialect::Postgres, statement, options)};
  // What runs: the text with its relations qualified. A limit put after
  // the text as written leaves every place in it as it was.
  const auto& qualifiers = statement.qualifiers;
  auto runs = [&](const std::string& limited, auto limit_again) -> std::string {
    if (qualifiers.empty()) return limited;
    if (limited.starts_with(statement.text)) return sql::pg_apply_qualifiers(limited, qualifiers);
    return limit_again(sql::pg_apply_qualifiers(statement.text, qualifiers));
  };
  out.text = runs(out.sent.text, [&](std::string text) {
    const sql::PlannedStatement qualified{std::move(text), statement.write};
    return sql::text_to_send(sql::Dialect::Postgres, qualified, options).text;
  });
  if (!plan.read_transaction || statement.write) return out;
  const std::uint64_t cap = options.row_cap();
  auto bounded = [&out](std::uint64_t rows) {
    if (rows <= kWholeResultRows) out.mode = ReadMode::Whole;
  };
  if (out.sent.limited) {
    bounded(*out.sent.limited);
    return out;
  }
  if (auto capped = sql::limit_read_query(sql::Dialect::Postgres, statement.text, cap + 1)) {
    out.text = runs(*capped, [&](std::string text) {
      return sql::limit_read_query(sql::Dialect::Postgres, text, cap + 1).value_or(text);
    });
    out.capped = true;
    bounded(cap + 1);
    return out;
  }
  const auto query = sql::parse_query(sql::Dialect::Postgres, statement.text);
  if (!query || sql::check_query(*query)) return out;
  if (query->row_limit && *query->row_limit <= cap) {
    bounded(*query->row_limit);
    return out;
  }
  out.mode = ReadMode::Cursor;
  return out;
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
    "SELECT pg_catalog.current_setting('cursor_tuple_fraction') AS v, "
    "pg_catalog.set_config('cursor_tuple_fraction', '1', true)";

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
  bool rows_as_they_come() const override { return next_.rows_as_they_come(); }
  bool on_row(const PGresult* row) override { return !first_done_ || next_.on_row(row); }
  void on_rows(const PGresult* result) override {
    if (first_done_) next_.on_rows(result);
  }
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
  std::string fetches =
      "SELECT pg_catalog.set_config('cursor_tuple_fraction', '" + *old + "', true)";
  const std::uint64_t wanted = cap + 1;
  const std::uint64_t chunk = std::max(kCursorChunk, (wanted + kCursorChunks - 1) / kCursorChunks);
  for (std::uint64_t asked = 0; asked < wanted; asked += chunk) {
    fetches += "; FETCH FORWARD " + std::to_string(std::min(chunk, wanted - asked)) + " FROM " +
               kCapCursor;
  }
  // Each FETCH is read as one result: the rows the cap leaves out are
  // dropped as they come.
  AfterFirstResult rows(sink);
  sink.begin_chunks();
  auto end = co_await conn->stream_own_statements(std::move(fetches), rows, false);
  if (!end) co_return end;
  sink.end_chunks();
  // A run stops after a truncated statement; the ROLLBACK that ends the
  // run closes the cursor.
  if (!more || sink.truncated()) {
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

// What the run's first exchange did beyond beginning the transaction.
struct FirstExchange {
  // The cursor's reading of cursor_tuple_fraction, when the first
  // statement goes through the cursor.
  std::optional<std::string> fraction;
  // The first statement ran in it: its results, its error, and when it
  // was sent.
  bool ran = false;
  std::optional<EngineError> error;
  PgClock::time_point start{};
};

// Every statement in order on one connection, under the connection's
// deadline; the first one's results are in `first_results` when the first
// exchange ran it. `first_send` is how the first statement goes out, when
// the run already worked it out. The caller owns everything pointed to.
Task<void> run_statements(PgConn* conn, const sql::RunPlan* plan, RunOptions options,
                          const StatementSend* first_send, FirstExchange* first,
                          sql::StatementResults* first_results, LoopOutcome* out) {
  const std::size_t count = plan->statements.size();
  for (std::size_t i = 0; i < count; ++i) {
    const sql::PlannedStatement& statement = plan->statements[i];
    const StatementSend send =
        i == 0 && first_send ? *first_send : statement_send(*plan, statement, options);
    std::optional<sql::StatementResults> own;
    sql::StatementResults* results = nullptr;
    if (i == 0 && first->ran) {
      results = first_results;
    } else {
      own.emplace(options.row_cap());
      results = &*own;
    }
    StatementSink sink(*results);

    auto start = PgClock::now();
    bool clean = false;
    EngineResult<PgStreamEnd> end = PgStreamEnd::Done;
    if (i == 0 && first->ran) {
      start = first->start;
      if (first->error) end = std::unexpected(std::move(*first->error));
      clean = true;
    } else if (send.mode == ReadMode::Cursor) {
      std::optional<std::string> old;
      if (i == 0) old = std::move(first->fraction);
      end = co_await stream_through_cursor(conn, send.text, options.row_cap(), sink, std::move(old),
                                           i + 1 < count, &clean);
    } else {
      end = co_await conn->stream(send.text, sink, send.mode == ReadMode::Rows);
      clean = end && *end == PgStreamEnd::Done;
      // Under the cap's own LIMIT only the end of the reply is left.
      if (end && *end == PgStreamEnd::Stopped && send.capped) clean = co_await conn->drain();
    }
    if (!end) {
      out->error = sql::number_statement_error(std::move(end.error()), i + 1, count);
      co_return;
    }
    results->end_of_stream();
    const std::uint64_t elapsed = ms_since(start);

    if (*end == PgStreamEnd::Done && results->needs_description(statement.write)) {
      // The reset queued behind the statement is read first; the session
      // is then reset once more after the answer, as any other.
      while (conn->pipeline_pending() && conn->fit()) {
        (void)co_await conn->pipeline_read({});
        out->reset_done = true;
      }
      if (!conn->pipeline_pending()) {
        auto described = co_await conn->describe(send.text);
        if (described) results->set_described_columns(std::move(*described));
      }
    }
    const bool truncated = results->truncated();
    for (auto& r : results->finish(send.sent, statement.write, elapsed))
      out->results.push_back(std::move(r));
    if (truncated) {
      out->truncated = true;
      out->stopped_clean = clean;
      co_return;
    }
  }
}

// The internal fetch's limit, just after the server's own (30 s).
constexpr auto kCatalogTimeLimit = std::chrono::milliseconds(30500);

// The end of a session whose statements are done, once its answer has
// gone: with `rollback` a ROLLBACK, then the reset for the next user (read
// only, with `queued`, when it went out behind the last statement), unless
// a cancel was sent for it, which may yet arrive: then the connection
// closes, with nothing left to cancel. The task owns the session; its
// lease says it is returning, so the pool hands the connection to nobody
// before this ends, and a borrower waits for it rather than opening
// another.
Task<void> end_session(PgSession session, bool rollback, bool queued, bool cancelled) {
  if (cancelled) {
    session.session.set_abandon(nullptr);
    co_return;
  }
  co_await pg_finish_clean(&session, rollback, queued);
}

// The same, from when the call's answer has gone out with `after`, at
// once without: a session that a later step of the same call leases from
// its pool again must end at once, or that lease waits for it.
void end_after_answer(const std::shared_ptr<PgEngine>& engine,
                      const std::shared_ptr<AfterAnswer>& after, PgSession session, bool rollback,
                      bool queued, bool cancelled) {
  session.session.returning();
  AfterAnswer::leave(
      after, [engine, session = std::move(session), rollback, queued, cancelled]() mutable {
        (void)spawn_detached(cleanup_work(), engine->executor,
                             end_session(std::move(session), rollback, queued, cancelled),
                             "postgres session reset");
      });
}

// The tables and views an agent's read reaches that its role may lock, as
// the catalog's answers name them (kind "l", quoted and qualified), each
// once.
void gather_locks(const std::vector<Json>& rows, std::vector<std::string>& names) {
  for (const Json& row : rows) {
    if (!row.is_object() || row.value("kind", "") != "l") continue;
    auto it = row.find("name");
    if (it == row.end() || !it->is_string()) continue;
    std::string name = it->get<std::string>();
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
}

// Their ACCESS SHARE locks, taken in the read's own transaction: a view
// replaced, a policy or a default changed by another connection waits
// until the read ends. A lock that cannot be had soon fails the read
// rather than holding it behind another's work.
constexpr const char* kLockTimeoutSql = "SET LOCAL lock_timeout = 2000";
std::string lock_sql(const std::vector<std::string>& names) {
  std::string sql = "LOCK TABLE ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) sql += ", ";
    sql += names[i];
  }
  return sql + " IN ACCESS SHARE MODE";
}

// The first exchange of a person's read, or of an agent's read judged from
// the kept catalog answers: the read-only transaction, the query that
// takes its first snapshot (for an agent the guard of the answers' mark,
// which fails unless they still stand; the cursor's reading of
// cursor_tuple_fraction when the first statement goes through the cursor,
// after any guard), the first statement itself when its rows come as one
// result, and behind it, when nothing follows, the session's reset. All of
// it goes out at once; the statement is a statement of its own over the
// extended protocol, so it can only ever be one. A guard that fails (or
// anything before the statement) makes the server skip the rest of the
// segment: the statement never runs.
EngineResult<void> queue_first_exchange(PgConn& conn, const StatementSend& first, bool with_first,
                                        const std::string* reset_settings, const std::string* guard,
                                        const std::vector<std::string>* locks) {
  const bool cursor = first.mode == ReadMode::Cursor;
  if (auto q = conn.pipeline_query("BEGIN TRANSACTION READ ONLY"); !q) return q;
  if (guard && locks && !locks->empty()) {
    // The locks come before the guard's snapshot: what the guard finds
    // unchanged stays so until the read ends.
    if (auto q = conn.pipeline_query(kLockTimeoutSql); !q) return q;
    if (auto q = conn.pipeline_query(lock_sql(*locks)); !q) return q;
  }
  if (guard) {
    if (auto q = conn.pipeline_query(*guard); !q) return q;
  }
  if (!guard || cursor) {
    if (auto q = conn.pipeline_query(cursor ? kCursorFractionSql : "SELECT 1"); !q) return q;
  }
  if (with_first) {
    if (auto q = conn.pipeline_query(first.text); !q) return q;
  }
  if (auto q = conn.pipeline_sync(); !q) return q;
  if (reset_settings) return pg_queue_reset(conn, *reset_settings, true);
  return {};
}

// The schemas the look found the read's relations in, by the name it
// asked for.
using Schemas = std::vector<std::pair<std::string, std::string>>;

// The text each judged statement of an agent's read runs as: every
// relation, function and type it names without a schema qualified by the
// schema the look found it in, and every operator written as pg_catalog's,
// so that what is made since ahead of them on the search path, which no
// lock stops, is not what runs. A name that was no relation the look
// found, and where others may make objects on the path a name or
// comparison that cannot be held to what the look found, waits for a
// person.
std::optional<EngineError> qualify_relations(sql::RunPlan& plan, const Schemas& schemas) {
  for (const sql::AgentReading& reading : plan.catalog_checks) {
    if (reading.statement >= plan.statements.size()) continue;
    sql::PlannedStatement& statement = plan.statements[reading.statement];
    std::string why;
    auto qualifiers = sql::pg_relation_qualifiers(statement.text, reading, schemas, &why);
    if (!qualifiers) return EngineError::read_only(why);
    statement.qualifiers = std::move(*qualifiers);
  }
  return std::nullopt;
}

// The guard under which the catalog answers kept under the fingerprint of
// the database's last mark judge every catalog question of an agent's read
// `plan` a read; none when an answer is missing, or when they refuse it
// (the usual way then judges the read afresh).
// The relations to lock before it go to `locks`.
Task<std::optional<std::string>> kept_guard(PgCatalogAnswers& answers, const std::string& database,
                                            const sql::RunPlan& plan,
                                            std::vector<std::string>& locks, Schemas& schemas) {
  auto marked = answers.last_mark(database);
  if (!marked) co_return std::nullopt;
  bool missing = false;
  auto checked =
      co_await sql::check_catalog(sql::Dialect::Postgres, plan,
                                  [&answers, &marked, &missing, &locks, &schemas](
                                      std::string query) -> Task<EngineResult<std::vector<Json>>> {
                                    if (auto kept = answers.find(marked->fingerprint, query)) {
                                      gather_locks(*kept, locks);
                                      sql::pg_gather_schemas(*kept, schemas);
                                      co_return std::move(*kept);
                                    }
                                    missing = true;
                                    co_return engine_fail(EngineError::query("no answer kept"));
                                  });
  if (!checked || missing) co_return std::nullopt;
  co_return pg_catalog_guard_sql(marked->mark);
}

}  // namespace

Task<EngineResult<std::vector<QueryResult>>> pg_execute(std::shared_ptr<PgEngine> engine,
                                                        std::string database, std::string text,
                                                        RunOptions options) {
  // Everything is checked before a connection is leased.
  auto plan = sql::plan_run(sql::Dialect::Postgres, text, options);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  if (options.stop && options.stop->requested()) co_return engine_fail(sql::stopped_error());

  // A read is never pinged before its lease: when its first exchange finds
  // that the server closed the connection meanwhile, nothing of it ran,
  // and it is made once more on a new connection. Anything else keeps the
  // ping.
  sql::Borrow how = plan->read_transaction ? sql::Borrow::unchecked : sql::Borrow::pinged;
  const bool person_read = plan->read_transaction && plan->catalog_checks.empty();
  // The database the session's pool is of, which the marks are kept by.
  const std::string home = database.empty() ? engine->database : database;
  std::optional<std::string> guard;
  std::vector<std::string> locks;
  // Where the look found the relations the read names.
  Schemas schemas;
  if (plan->read_transaction && !person_read) {
    guard = co_await kept_guard(engine->catalog_answers, home, *plan, locks, schemas);
    if (guard && qualify_relations(*plan, schemas)) {
      // A name the kept answers do not resolve is looked at afresh.
      guard.reset();
      locks.clear();
    }
  }
  // A judged read whose definitions changed between the look and the
  // locks is looked at again, a few times.
  int relooks = 0;
  StatementSend first_send;
  if (plan->read_transaction) first_send = statement_send(*plan, plan->statements.front(), options);
  // The read goes out as a person's does: its catalog checks are done, or
  // the guard stands for them.
  bool pipelined = person_read || guard;
  bool first_in_begin = pipelined && first_send.mode == ReadMode::Whole;
  bool reset_in_begin = first_in_begin && plan->statements.size() == 1;

  std::optional<PgSession> session;
  std::optional<ArmedStop> armed;
  FirstExchange first;
  sql::StatementResults first_results(options.row_cap());
  std::optional<PgClock::time_point> statements_until;
  for (;;) {
    auto leased = co_await pg_session(engine, database, options.timeout_ms, options.read_only, how);
    if (!leased) co_return std::unexpected(std::move(leased.error()));
    armed.reset();
    session.reset();
    session.emplace(std::move(*leased));
    PgConn& conn = session->conn();
    // From here to the end of the statements a request to stop cancels
    // what runs on the server, and the run answers what the server then
    // says.
    armed.emplace(options.stop, pg_stop_cancel(engine, *session));
    if (!*armed) {
      session->session.set_abandon(nullptr);
      co_return engine_fail(sql::stopped_error());
    }
    if (!plan->read_transaction) break;

    // The transaction is read-only before the text's first statement, and
    // the catalog's answer (or SELECT 1) takes its first snapshot: from
    // then on nothing in the transaction can make it writable again.
    // The catalog's questions keep the internal fetch's own limit, however
    // long the statements may take: a server that stops answering while a
    // read waits on the catalog answers well before the run's deadline.
    // With the first statement in it, the exchange is the statements'
    // own, under their deadline.
    if (first_in_begin) statements_until = PgClock::now() + sql::run_deadline(options);
    std::optional<PgDeadline> bound;
    bound.emplace(conn, first_in_begin
                            ? *statements_until
                            : PgClock::now() + std::min<PgClock::duration>(
                                                   sql::run_deadline(options), kCatalogTimeLimit));
    EngineResult<void> begun;
    FirstCell fraction;
    FirstCell guarded;
    std::optional<std::string> fingerprint;
    const bool cursor = first_send.mode == ReadMode::Cursor;
    if (pipelined) {
      first = FirstExchange{};
      first_results = sql::StatementResults(options.row_cap());
      StatementSink sink(first_results);
      begun = queue_first_exchange(conn, first_send, first_in_begin,
                                   reset_in_begin ? &session->settings : nullptr,
                                   guard ? &*guard : nullptr, &locks);
      first.start = PgClock::now();
      if (begun) begun = co_await conn.pipeline_flush();
      if (begun) {
        std::vector<PgResultSink*> sinks{nullptr};
        if (guard && !locks.empty()) sinks.insert(sinks.end(), 2, nullptr);
        if (guard) sinks.push_back(&guarded);
        if (!guard || cursor) sinks.push_back(&fraction);
        sinks.push_back(&sink);
        begun = co_await conn.pipeline_read(sinks);
      }
    } else {
      // The fingerprint under which the catalog's earlier answers stand,
      // and its mark, take the first snapshot, in the same row as the
      // cursor's reading (which only cursors' plans heed, never the
      // catalog's queries).
      std::string begin = "BEGIN TRANSACTION READ ONLY; SELECT (" + pg_catalog_fingerprint_sql() +
                          ") AS fp, " + pg_catalog_mark_sql() + " AS mark";
      if (cursor) begin += ", " + std::string(kCursorFractionSql).substr(7);
      begun = co_await conn.exec(std::move(begin), &fraction);
    }
    if (!begun && how == sql::Borrow::unchecked && conn.lost_before_reply()) {
      // The dead connection goes (and its place in the pool with it)
      // before another is asked for.
      bound.reset();
      armed.reset();
      session->session.set_abandon(nullptr);
      session.reset();
      how = sql::Borrow::fresh;
      continue;
    }
    if (guard && !guarded.text) {
      // The guard failed, or what went before it: nothing of the read ran.
      // The session is made clean (the reset may have gone out behind it)
      // and the read is judged the usual way.
      bound.reset();
      if (armed->disarm()) {
        // A stop's cancel went out: the connection closes, and the run
        // answers what the server said.
        session->session.set_abandon(nullptr);
        co_return std::unexpected(std::move(begun.error()));
      }
      armed.reset();
      co_await pg_finish_clean(&*session, true, reset_in_begin);
      session.reset();
      guard.reset();
      locks.clear();
      pipelined = person_read;
      first_in_begin = false;
      reset_in_begin = false;
      statements_until.reset();
      continue;
    }
    if (first_in_begin) {
      // The statement's own error (or one of the transaction's) is the
      // statement's, as if it had been sent on its own.
      first.ran = true;
      if (!begun) first.error = std::move(begun.error());
    } else if (!begun) {
      co_return std::unexpected(std::move(begun.error()));
    }
    if (!pipelined) {
      fingerprint = std::move(fraction.text);
      if (fingerprint && fraction.cells.size() > 1 && fraction.cells[1])
        engine->catalog_answers.keep_mark(home, *fraction.cells[1], *fingerprint);
      if (cursor && fraction.cells.size() > 2) first.fraction = fraction.cells[2];
    } else if (cursor) {
      first.fraction = std::move(fraction.text);
    }
    if (!pipelined) {
      locks.clear();
      schemas.clear();
      auto checked = co_await sql::check_catalog(
          sql::Dialect::Postgres, *plan,
          [&conn, &engine, &fingerprint, &locks,
           &schemas](std::string query) -> Task<EngineResult<std::vector<Json>>> {
            auto rows = co_await pg_judged_rows(conn, engine->catalog_answers, fingerprint,
                                                std::move(query));
            if (rows) {
              gather_locks(*rows, locks);
              sql::pg_gather_schemas(*rows, schemas);
            }
            co_return rows;
          });
      if (checked)
        if (auto refused = qualify_relations(*plan, schemas))
          checked = std::unexpected(std::move(*refused));
      // The look and the run see one definition: the relations the read
      // reaches are locked, and the fingerprint read again under the
      // locks must be the one the look was judged under.
      std::optional<bool> same;
      if (checked && !locks.empty()) {
        FirstCell again;
        auto locked = co_await conn.exec(std::string(kLockTimeoutSql) + "; " + lock_sql(locks) +
                                             "; " + pg_catalog_fingerprint_sql(),
                                         &again);
        if (!locked)
          checked = std::unexpected(std::move(locked.error()));
        else
          same = fingerprint && again.text == fingerprint;
      }
      if (!checked) {
        const bool cancelled = armed->disarm();
        bound.reset();
        end_after_answer(engine, options.after_answer, std::move(*session), true, false, cancelled);
        co_return std::unexpected(std::move(checked.error()));
      }
      if (same == false) {
        bound.reset();
        const bool cancelled = armed->disarm();
        // The look starts again on a session of the same pool, which
        // waits for this one: it ends now, not after the answer.
        end_after_answer(engine, nullptr, std::move(*session), true, false, cancelled);
        if (cancelled) co_return engine_fail(sql::stopped_error());
        if (++relooks >= 5)
          co_return engine_fail(EngineError::read_only(
              "the definitions this read reaches kept changing while it was judged"));
        // Another session's DDL in this database (a temporary table, a
        // migration) moves the fingerprint too: a short, growing pause lets
        // a burst of it pass before the next look.
        co_await sleep_for(std::chrono::milliseconds(1 << relooks));
        continue;
      }
    }
    break;
  }
  PgConn& conn = session->conn();

  LoopOutcome out;
  {
    PgDeadline bound(conn, statements_until.value_or(PgClock::now() + sql::run_deadline(options)));
    // A read judged on this connection had its relations qualified after
    // the first statement's text was worked out: it is worked out again.
    co_await run_statements(&conn, &*plan, options, pipelined ? &first_send : nullptr, &first,
                            &first_results, &out);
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
  // The reset that went out behind the statement, its ROLLBACK first, is
  // still to be read.
  const bool queued = reset_in_begin && !out.reset_done;
  // Whether the transaction is still to be ended.
  const bool open_transaction = !reset_in_begin;

  if (out.error) {
    // A broken connection is closed rather than reused.
    if (out.error->kind == EngineErrorKind::Connect) co_return engine_fail(std::move(*out.error));
    end_after_answer(
        engine, options.after_answer, std::move(*session),
        queued || (open_transaction && (plan->transaction_control || plan->read_transaction)),
        queued, cancelled);
    co_return engine_fail(std::move(*out.error));
  }
  // A connection with unread rows is never reused: the session stays
  // unfinished, the rest of the statement is cancelled and it closes.
  if (out.truncated && !out.stopped_clean) co_return std::move(out.results);

  bool rollback = false;
  if (plan->read_transaction) {
    // The run's own read-only transaction: nothing in it to undo.
    rollback = queued || open_transaction;
  } else if (plan->transaction_control) {
    const PGTransactionStatusType state = conn.transaction_status();
    const bool open = state == PQTRANS_INTRANS || state == PQTRANS_INERROR;
    rollback = true;
    // Only a transaction the text left open is undone; a text that
    // committed its own work is not marked.
    if (open && !out.results.empty()) out.results.back().rolled_back = true;
  }
  end_after_answer(engine, options.after_answer, std::move(*session), rollback, queued, cancelled);
  co_return std::move(out.results);
}

}  // namespace rz
