// PostgreSQL sessions: one pooled connection leased for one unit of work,
// given a server-side statement time limit, made read-only for reads, and
// able to cancel what runs on it. Also the internal fetch, through which
// catalog code reads the server, and the reader of database-list rows.
//
// A session that ends finished goes back to its pool; one that ends
// unfinished (failed set-up or query, passed deadline, row cap, a caller
// that stopped waiting) sends a cancel request with the connection's own
// cancel key and then closes the connection. A backend that is still at
// work a second after its cancel (a function that catches the cancel and
// goes on) is ended with pg_terminate_backend from a connection of its
// own; that happens after the session's owner has moved on.
//
// Before a finished session's connection is reused, its session state is
// reset (DISCARD ALL) and the session settings are applied again; a
// connection that cannot be reset is closed instead. So is the connection of
// work that may have run code not known to only read, in a database with
// the dblink extension: the connections dblink opens belong to the backend,
// outside any transaction, and no reset ends them, so only the backend's
// exit does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "base/stop_request.h"
#include "engines/errors.h"
#include "engines/postgres/pg_conn.h"
#include "engines/postgres/pg_engine.h"
#include "engines/sql/pool.h"

namespace rz {

struct PgSession {
  sql::SqlSession<PgConn> session;
  // The server process of the leased connection, 0 until read.
  std::int64_t backend_pid = 0;
  // The read-write pool of the same database, held while the work runs.
  // Cancel requests go through the connection's own cancel key, so this
  // pool is never used for them; it is kept so that the pool stays alive
  // and known for as long as a cancel may be due.
  std::shared_ptr<PgPool> cancel_pool;
  // The settings text sent at set-up, sent again after a reset.
  std::string settings;
  // The database of the session's pool.
  std::string database;
  bool read_only = false;

  PgConn& conn() const { return session.connection(); }
  bool finished() const { return session.finished(); }
  void mark_finished() {
    session.mark_finished();
    cancel_pool.reset();
  }
};

// The settings text of a session: the statement time limit (milliseconds,
// at most 2147483647; 0 switches it off), standard conforming strings, and
// for reads the read-only default, all in one text.
std::string pg_session_settings(std::uint64_t timeout_ms, bool read_only);

// Leases a connection from the pool for (database, read_only), applies the
// session settings and learns the backend. Lease time-out: Timeout; a
// failing set-up: the driver's error, and the connection is closed.
// `how` is how the pool treats an idle connection: with
// sql::Borrow::unchecked there is no ping, and a set-up exchange that fails
// because the server had closed the connection is made once more on a
// newly opened one; the caller recovers its own first exchange the same
// way (PgConn::lost_before_reply, then sql::Borrow::fresh).
Task<EngineResult<PgSession>> pg_session(std::shared_ptr<PgEngine> engine, std::string database,
                                         std::uint64_t timeout_ms, bool read_only,
                                         sql::Borrow how = sql::Borrow::pinged);

// Resets a finished unit of work's connection for the next user (with
// `rollback` a ROLLBACK first, then DISCARD ALL, then the session settings
// again, all in one exchange) and marks the session finished;
// when the reset fails or hangs, the session stays unfinished so that its
// connection is closed. The reset also asks whether the database has
// dblink; when it has, the session stays unfinished too and its connection
// is closed, with nothing to cancel, as the session ends: whatever the work
// was (our own catalog queries, an agent's judged read), a link it opened
// never outlives it. With `queued` the reset went out already, queued by
// pg_queue_reset behind the work's last statement, and only its answers
// are read. The session must outlive the call.
Task<void> pg_finish_clean(PgSession* session, bool rollback = false, bool queued = false);
// Queues that reset in pipeline mode; pg_finish_clean(session, rollback,
// true) reads it.
EngineResult<void> pg_queue_reset(PgConn& conn, const std::string& settings, bool rollback);

// How a request to stop the work (base/stop_request.h) ends the statement
// that runs in `session` on the server: a cancel from a connection of its
// own, while the work goes on waiting for the statement's own answer (an
// error when the cancel came in time, its result when it did not). None
// while the backend is unknown. The connection of work whose cancel went
// out is closed, never reused: a cancel that arrives late must not meet
// someone else's statement.
StopRequest::Cancel pg_stop_cancel(const std::shared_ptr<PgEngine>& engine,
                                   const PgSession& session);

// One catalog query of our own (a known read) on a read-only session with
// a 30 s server-side limit; each row as an object of column name to cell,
// keys in column order (a repeated name keeps its first place and takes the
// later cell).
Task<EngineResult<std::vector<Json>>> pg_fetch(std::shared_ptr<PgEngine> engine,
                                               std::string database, std::string sql);

// The rows of a query on one connection, as pg_fetch shapes them. The
// statement goes through the extended protocol, so it is one statement.
Task<EngineResult<std::vector<Json>>> pg_fetch_rows(PgConn& conn, std::string sql);

// The databases a connection lists: read each row with pg_database_row.
inline constexpr const char* kPgDatabaseListSql =
    "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY datname";
// The "datname" member of a database-list row as text; none when it is
// missing or null.
std::optional<std::string> pg_database_row(const Json& row);

}  // namespace rz
