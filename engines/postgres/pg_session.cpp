// Session set-up and release, the clean return of a connection, and the
// internal fetch.
#include "engines/postgres/pg_session.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "base/work_gate.h"
#include "engines/sql/run.h"

namespace rz {

namespace {

constexpr std::uint64_t kMaxStatementTimeout = 2147483647;
constexpr std::uint64_t kFetchTimeoutMs = 30000;
// A reset that takes longer than this is given up and the connection closed.
constexpr auto kResetTimeLimit = std::chrono::seconds(5);
// A backend that has not answered this long after its cancel request goes
// on regardless (a function that catches the cancel), and is ended.
constexpr auto kCancelGrace = std::chrono::seconds(1);
// The statement that cancels or ends a backend from a connection of its own
// gets this long.
constexpr auto kTerminateTimeLimit = std::chrono::seconds(5);

// Whether the database has the dblink extension. It is asked in the
// settings exchange of the reset that every pooled connection goes through
// after its work, rather than once per connection or per engine and kept:
// that exchange happens anyway, so the question costs no exchange of its
// own, only a look into the small pg_extension catalog; and the answer is
// the one of the moment the work ended, so an extension that the work
// itself (or anyone meanwhile) created counts. Every session asks: no work
// counts as a known read because of where its text came from, since a
// policy or a function a judged read reaches may still open a link.
constexpr const char* kDblinkInstalledSql =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_extension WHERE extname OPERATOR(pg_catalog.=) "
    "'dblink'::pg_catalog.name)";

// Collects the rows of each result as objects of column name to cell.
class RowObjects : public PgResultSink {
 public:
  bool on_row(const PGresult* row) override {
    add(row);
    return true;
  }
  void on_complete(const PGresult* result) override {
    add(result);
    plan_.reset();
  }

  std::vector<Json> rows;

 private:
  void add(const PGresult* result) {
    const int n = PQntuples(const_cast<PGresult*>(result));
    if (n == 0) return;
    if (!plan_) {
      columns_ = pg_result_columns(result);
      plan_.emplace(columns_);
    }
    for (int i = 0; i < n; ++i) {
      pg_result_cells(result, i, *plan_, scratch_, cells_);
      Json object = Json::object();
      const std::size_t count = std::min(columns_.size(), cells_.size());
      // A repeated name keeps the place of its first use and the later cell.
      for (std::size_t c = 0; c < count; ++c) object[columns_[c].name] = std::move(cells_[c]);
      rows.push_back(std::move(object));
    }
  }

  std::vector<Column> columns_;
  std::optional<PgRowPlan> plan_;
  std::vector<RawValue> scratch_;
  std::vector<Json> cells_;
};

// A JSON cell that is an integer of signed 64 bits.
std::optional<std::int64_t> pid_of(const Json& cell) {
  if (cell.is_number_unsigned()) {
    const auto v = cell.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (cell.is_number_integer()) return cell.get<std::int64_t>();
  return std::nullopt;
}

// True when the first cell of a reply is true.
class SaysTrue : public PgResultSink {
 public:
  bool on_row(const PGresult* row) override {
    take(row);
    return true;
  }
  void on_complete(const PGresult* result) override { take(result); }
  bool yes = false;

 private:
  void take(const PGresult* r) {
    auto* result = const_cast<PGresult*>(r);
    if (PQntuples(result) > 0 && PQnfields(result) > 0 && !PQgetisnull(result, 0, 0))
      yes = yes || std::string_view(PQgetvalue(result, 0, 0)) == "t";
  }
};

// Runs `function` (pg_cancel_backend or pg_terminate_backend) for backend
// `pid`, which a role may do to its own backends, from a connection of its
// own to the same database, opened as the pools open theirs (held to the
// same TLS decision). The outcome is the connection's or the statement's
// error, which names the backend and the server's or driver's reason,
// never a connect setting.
Task<EngineResult<void>> signal_backend(std::shared_ptr<PgEngine> engine, std::string database,
                                        std::int64_t pid, const char* function) {
  PgConnectOptions options = engine->options;
  options.set("dbname", std::move(database));
  auto conn = co_await PgConn::open(std::move(options), PgClock::now() + engine->acquire_timeout);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  PgDeadline bound(**conn, PgClock::now() + kTerminateTimeLimit);
  co_return co_await (*conn)->exec(std::string("SELECT pg_catalog.") + function + "(" +
                                   std::to_string(pid) + ")");
}

// Ends a backend that went on after its cancel request. A refusal is
// logged.
Task<void> terminate_backend(std::shared_ptr<PgEngine> engine, std::string database,
                             std::int64_t pid) {
  auto ended =
      co_await signal_backend(std::move(engine), std::move(database), pid, "pg_terminate_backend");
  if (!ended) {
    spdlog::warn("postgres: backend {} went on after its cancel and could not be ended: {}", pid,
                 ended.error().message);
  }
}

// A stop's cancel: its outcome is the statement's own answer to the work,
// so nothing of it is reported here.
Task<void> cancel_backend(std::shared_ptr<PgEngine> engine, std::string database,
                          std::int64_t pid) {
  (void)co_await signal_backend(std::move(engine), std::move(database), pid, "pg_cancel_backend");
}

// Sends a connection's own cancel request and waits at most `limit` for the
// server to take it. PQcancel blocks until the server closes the request's
// connection, which a server that hangs never does; so it runs on a thread
// of its own, left behind when it still waits then (it holds only the key
// and a flag), rather than on the blocking pool, whose threads the
// program's end waits for. The thread touches no executor: it may end after
// the runtime is gone, so the wait looks at its flag instead of being woken.
Task<void> send_cancel_key(std::shared_ptr<PGcancel> key, PgClock::duration limit) {
  auto sent = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([key, sent] {
      char error[256];
      PQcancel(key.get(), error, sizeof error);
      sent->store(true);
    }).detach();
  } catch (const std::system_error& e) {
    spdlog::warn("postgres: no thread for a cancel request: {}", e.what());
    co_return;
  }
  const auto until = PgClock::now() + limit;
  while (!sent->load() && PgClock::now() < until) co_await sleep_for(std::chrono::milliseconds(5));
}

// The end of an abandoned connection: ask the server to stop whatever still
// runs on it, with the connection's own cancel key, and read the rest of its
// reply for a moment; a backend that is still at work then is ended from
// another connection (`engine`, `database`: those of the session's pool).
// Only then is the connection closed: the key, and the backend id `pid`
// the session learnt, name this backend only while it is open.
//
// The whole end runs as a detached task on the runtime, after the session's
// owner has its answer, among the work that ends things on servers
// (work_gate.h), which the program's end waits for a moment; one still at
// work after that is dropped, which closes the connection. It owns all it
// uses.
Task<void> pg_abandon(std::shared_ptr<PgEngine> engine, std::string database, std::int64_t pid,
                      std::unique_ptr<PgConn> conn) {
  if (auto key = conn->cancel_key()) {
    co_await send_cancel_key(std::move(key), kCancelGrace);
    const PgBackendState state = co_await conn->wait_out(PgClock::now() + kCancelGrace);
    if (state == PgBackendState::Busy) {
      // The id the server reported itself is the login's own only when
      // nothing between us hands backends around (a pooling proxy does):
      // behind such a thing the id may name someone else's backend by now.
      if (conn->server_pid() == pid) {
        co_await terminate_backend(std::move(engine), std::move(database), pid);
      } else {
        spdlog::warn(
            "postgres: a backend went on after its cancel; its connection goes through a proxy, "
            "so it was not ended");
      }
    }
  }
  conn.reset();
}

enum class ResetOutcome : std::uint8_t {
  Failed,
  Clean,
  // Clean, but the database has dblink.
  Linked,
};

// The settings text as statements of their own, for a pipeline.
std::vector<std::string> setting_statements(const std::string& settings) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= settings.size()) {
    const std::size_t end = settings.find("; ", at);
    out.push_back(settings.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return out;
}

// Reads the reset pg_queue_reset queued (the settings `settings`). A
// failure on the way leaves the rest unread: the connection then closes.
Task<ResetOutcome> read_reset(PgConn* conn, std::string settings, bool rollback) {
  if (rollback) {
    // A failed ROLLBACK leaves the transaction to the check at the end.
    (void)co_await conn->pipeline_read({});
    if (!conn->pipeline_pending()) co_return ResetOutcome::Failed;
  }
  auto discarded = co_await conn->pipeline_read({});
  if (!discarded || !conn->pipeline_pending()) co_return ResetOutcome::Failed;
  SaysTrue dblink;
  std::vector<PgResultSink*> sinks(setting_statements(settings).size(), nullptr);
  sinks.push_back(&dblink);
  auto applied = co_await conn->pipeline_read(sinks);
  if (!applied || !conn->reusable()) co_return ResetOutcome::Failed;
  co_return dblink.yes ? ResetOutcome::Linked : ResetOutcome::Clean;
}

}  // namespace

std::string pg_session_settings(std::uint64_t timeout_ms, bool read_only) {
  std::string text =
      "SET statement_timeout = " + std::to_string(std::min(timeout_ms, kMaxStatementTimeout)) +
      "; SET standard_conforming_strings = on";
  if (read_only) text += "; SET default_transaction_read_only = on";
  return text;
}

Task<EngineResult<PgSession>> pg_session(std::shared_ptr<PgEngine> engine, std::string database,
                                         std::uint64_t timeout_ms, bool read_only,
                                         sql::Borrow how) {
  std::optional<std::string> name;
  if (!database.empty()) name = database;
  auto pool = pg_connect_pool(*engine, name, read_only);

  PgSession s;
  s.settings = pg_session_settings(timeout_ms, read_only);
  s.read_only = read_only;
  s.database = name.value_or(engine->database);
  std::optional<std::int64_t> pid;
  for (;;) {
    auto lease = co_await pool->acquire(how);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    s.session = sql::SqlSession<PgConn>(std::move(*lease));

    // The settings and the backend's id travel in one exchange, which a
    // connection reset with the same settings after its last session does
    // not need. Until the id is known the session has no cancel handle: a
    // failure here only closes the connection.
    pid = s.conn().settled_for(s.settings);
    s.conn().unsettle();
    if (pid) break;
    RowObjects pid_rows;
    EngineResult<void> setup;
    {
      PgDeadline bound(s.conn(), PgClock::now() + engine->acquire_timeout);
      setup =
          co_await s.conn().exec(s.settings + "; SELECT pg_catalog.pg_backend_pid()", &pid_rows);
    }
    if (!setup) {
      // An idle connection the server closed meanwhile: once more, on a
      // new one.
      if (how == sql::Borrow::unchecked && s.conn().lost_before_reply()) {
        // Its place in the pool goes with it, before another is asked for.
        s.session = {};
        how = sql::Borrow::fresh;
        continue;
      }
      co_return std::unexpected(std::move(setup.error()));
    }
    if (!pid_rows.rows.empty() && !pid_rows.rows.front().empty())
      pid = pid_of(pid_rows.rows.front().begin().value());
    break;
  }

  if (pid) {
    s.backend_pid = *pid;
    s.cancel_pool = pg_connect_pool(*engine, name, false);
    std::string pool_database = name.value_or(engine->database);
    const std::int64_t backend = *pid;
    s.session.set_abandon([engine, pool_database, backend](std::unique_ptr<PgConn> conn) {
      return pg_abandon(engine, pool_database, backend, std::move(conn));
    });
  }
  co_return s;
}

StopRequest::Cancel pg_stop_cancel(const std::shared_ptr<PgEngine>& engine,
                                   const PgSession& session) {
  // The id the server reported itself names this login's backend only when
  // nothing between us hands backends around; behind such a thing the
  // stop is left to the requester, whose abort cancels with the
  // connection's own key.
  if (session.backend_pid <= 0 || session.conn().server_pid() != session.backend_pid) return {};
  return [engine, database = session.database, pid = session.backend_pid] {
    spawn_detached(cleanup_work(), engine->executor, cancel_backend(engine, database, pid),
                   "postgres statement cancel");
  };
}

EngineResult<void> pg_queue_reset(PgConn& conn, const std::string& settings, bool rollback) {
  if (rollback) {
    if (auto q = conn.pipeline_query("ROLLBACK"); !q) return q;
    if (auto q = conn.pipeline_sync(); !q) return q;
  }
  // DISCARD ALL runs outside any transaction block, so in a segment of its
  // own.
  if (auto q = conn.pipeline_query("DISCARD ALL"); !q) return q;
  if (auto q = conn.pipeline_sync(); !q) return q;
  for (const auto& statement : setting_statements(settings))
    if (auto q = conn.pipeline_query(statement); !q) return q;
  if (auto q = conn.pipeline_query(kDblinkInstalledSql); !q) return q;
  return conn.pipeline_sync();
}

Task<void> pg_finish_clean(PgSession* session, bool rollback, bool queued) {
  PgConn& conn = session->conn();
  PgDeadline bound(conn, PgClock::now() + kResetTimeLimit);
  if (!queued) {
    if (!(rollback ? conn.fit() : conn.reusable())) co_return;
    if (!pg_queue_reset(conn, session->settings, rollback)) co_return;
    if (!co_await conn.pipeline_flush()) co_return;
  }
  switch (co_await read_reset(&conn, session->settings, rollback)) {
    case ResetOutcome::Clean:
      if (session->backend_pid > 0) conn.settle(session->settings, session->backend_pid);
      session->mark_finished();
      break;
    case ResetOutcome::Linked:
      // Idle and clean, so there is nothing to cancel: the connection just
      // closes as the session ends, and its backend's links with it.
      session->session.set_abandon(nullptr);
      break;
    case ResetOutcome::Failed:
      break;
  }
}

Task<EngineResult<std::vector<Json>>> pg_fetch_rows(PgConn& conn, std::string sql) {
  RowObjects sink;
  auto end = co_await conn.stream(std::move(sql), sink, false);
  if (!end) co_return std::unexpected(std::move(end.error()));
  co_return std::move(sink.rows);
}

Task<EngineResult<std::vector<Json>>> pg_fetch(std::shared_ptr<PgEngine> engine,
                                               std::string database, std::string sql) {
  auto session = co_await pg_session(engine, std::move(database), kFetchTimeoutMs, true);
  if (!session) co_return std::unexpected(std::move(session.error()));
  EngineResult<std::vector<Json>> rows;
  {
    // A server that stops answering (hung, or gone without closing the
    // socket) must not hold the fetch for ever: the client gives up just
    // after the server's own limit.
    RunOptions limit;
    limit.timeout_ms = kFetchTimeoutMs;
    PgDeadline bound(session->conn(), PgClock::now() + sql::run_deadline(limit));
    rows = co_await pg_fetch_rows(session->conn(), std::move(sql));
  }
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // A function such as set_config changes the session even in a read-only
  // transaction; so this connection, too, is reset before it is reused.
  co_await pg_finish_clean(&*session);
  co_return rows;
}

std::optional<std::string> pg_database_row(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("datname");
  if (it == row.end()) return std::nullopt;
  return cell_text(*it);
}

}  // namespace rz
