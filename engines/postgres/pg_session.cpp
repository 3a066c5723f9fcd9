// Session set-up and release, the clean return of a connection, and the
// internal fetch.
#include "engines/postgres/pg_session.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace rz {

namespace {

constexpr std::uint64_t kMaxStatementTimeout = 2147483647;
constexpr std::uint64_t kFetchTimeoutMs = 30000;
// A reset that takes longer than this is given up and the connection closed.
constexpr auto kResetTimeLimit = std::chrono::seconds(5);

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

// The end of an abandoned connection: ask the server to stop whatever still
// runs on it, with the connection's own cancel key, then close it. Cancel
// first: the key names this backend only while the connection is open.
Task<void> pg_abandon(Executor blocking, std::unique_ptr<PgConn> conn) {
  if (auto key = conn->cancel_key()) {
    auto send = [key] {
      char error[256];
      PQcancel(key.get(), error, sizeof error);
    };
    co_await run_blocking(blocking, std::move(send));
  }
  conn.reset();
}

Task<bool> reset_connection(PgConn* conn, std::string settings) {
  auto discarded = co_await conn->exec("DISCARD ALL");
  if (!discarded) co_return false;
  auto applied = co_await conn->exec(std::move(settings));
  co_return applied.has_value() && conn->reusable();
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
                                         std::uint64_t timeout_ms, bool read_only) {
  std::optional<std::string> name;
  if (!database.empty()) name = database;
  auto pool = pg_connect_pool(*engine, name, read_only);
  auto lease = co_await pool->acquire();
  if (!lease) co_return std::unexpected(std::move(lease.error()));

  PgSession s;
  s.session = sql::SqlSession<PgConn>(std::move(*lease));
  s.settings = pg_session_settings(timeout_ms, read_only);
  s.read_only = read_only;

  // The settings and the backend's id travel in one exchange, which a
  // connection reset with the same settings after its last session does
  // not need. Until the id is known the session has no cancel handle: a
  // failure here only closes the connection.
  std::optional<std::int64_t> pid = s.conn().settled_for(s.settings);
  s.conn().unsettle();
  if (!pid) {
    RowObjects pid_rows;
    PgDeadline bound(s.conn(), PgClock::now() + engine->acquire_timeout);
    auto setup = co_await s.conn().exec(s.settings + "; SELECT pg_backend_pid()", &pid_rows);
    if (!setup) co_return std::unexpected(std::move(setup.error()));
    if (!pid_rows.rows.empty() && !pid_rows.rows.front().empty())
      pid = pid_of(pid_rows.rows.front().begin().value());
  }

  if (pid) {
    s.backend_pid = *pid;
    s.cancel_pool = pg_connect_pool(*engine, name, false);
    Executor blocking = engine->blocking;
    s.session.set_abandon(
        [blocking](std::unique_ptr<PgConn> conn) { return pg_abandon(blocking, std::move(conn)); });
  }
  co_return s;
}

Task<void> pg_finish_clean(PgSession* session) {
  PgConn& conn = session->conn();
  if (!conn.reusable()) co_return;
  PgDeadline bound(conn, PgClock::now() + kResetTimeLimit);
  if (co_await reset_connection(&conn, session->settings)) {
    if (session->backend_pid > 0) conn.settle(session->settings, session->backend_pid);
    session->mark_finished();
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
  auto rows = co_await pg_fetch_rows(session->conn(), std::move(sql));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // The statement may carry expressions of a user's text (a write
  // estimate's condition), and a function such as set_config changes the
  // session even in a read-only transaction; so this connection, too, is
  // reset before it is reused.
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
