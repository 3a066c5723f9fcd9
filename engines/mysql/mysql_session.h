// MySQL sessions: one pooled connection set up for one piece of work (its
// time limit, read-only mode and database, and the server's id of it for a
// cancel from another connection), and the internal fetch that reads the
// catalog through such a session.
//
// A session that ends without being marked finished never goes back to its
// pool: the connection is closed, and when the server's id is known a
// "KILL QUERY" for it runs on another connection of the read-write pool
// first.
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
#include "engines/mysql/mysql_engine.h"

namespace rz {

using MySqlSession = sql::SqlSession<MySqlConn>;

// The statement that sets a session's time limit: MySQL's
// "SET SESSION max_execution_time = <ms>" (at most 4294967295), MariaDB's
// "SET SESSION max_statement_time = <seconds with three decimals>" (at most
// a year, the server's own ceiling). 0 switches the limit off on both.
std::string mysql_time_limit_statement(MySqlFlavor flavor, std::uint64_t timeout_ms);

// Leases a connection (the read-only pool for `read_only`; `how` says
// whether an idle one is pinged first) and sets it up: the time limit (its
// failure ignored), "SET SESSION TRANSACTION READ ONLY" for read-only work,
// "USE `db`" for `database` or else the engine's default database. These
// are sent ahead of the session's first statement (MySqlConn::send_ahead),
// whose failure is then theirs; one that the connection's clean reset
// already ran after it is in force and is not sent. The cancel target is the connection's
// CONNECTION_ID(), read by its first session, which also sends the
// settings then. A failure after the lease closes the connection and gives
// the driver's error.
Task<EngineResult<MySqlSession>> mysql_session(std::shared_ptr<MySqlEngine> engine,
                                               std::string database, std::uint64_t timeout_ms,
                                               bool read_only,
                                               sql::Borrow how = sql::Borrow::pinged);

// How a request to stop the work (base/stop_request.h) ends the statement
// that runs on `conn`: "KILL QUERY" from another connection of the engine's
// read-write pool, while the work goes on waiting for the statement's own
// answer (an error when the kill came in time, its result when it did
// not). None while the server's id of the connection is unknown. The
// connection of work whose kill went out is closed, never reused.
StopRequest::Cancel mysql_stop_cancel(const std::shared_ptr<MySqlEngine>& engine,
                                      const MySqlConn& conn);

// The step each new connection of the read-only pool runs before its first
// use.
Task<EngineResult<void>> mysql_read_only_hook(MySqlConn& conn);

// Every row of every result of one statement on one connection, as
// objects keyed by lower-cased column names; a server that has not
// answered by `deadline` gives Timeout.
Task<EngineResult<std::vector<Json>>> mysql_fetch_rows(MySqlConn& conn, std::string sql,
                                                       MySqlConn::Deadline deadline);

// Runs one catalog statement on a read-only session (30 s server limit) in
// `database` (none or empty: the connection's default) and gives its rows
// as objects keyed by the lower-cased column names, in column order; a name
// that repeats after lower-casing keeps its first place and its last value.
Task<EngineResult<std::vector<Json>>> mysql_fetch(std::shared_ptr<MySqlEngine> engine,
                                                  std::string sql,
                                                  std::optional<std::string> database);

// The database name of one row of "SHOW DATABASES" (its first member, read
// as text); none for a row without members or whose first value is null.
std::optional<std::string> show_databases_row(const Json& row);

// Puts a connection that a run has used back into the state the next
// caller expects: a fresh session (reset), then in one exchange the run's
// time limit (`time_limit`, the statement of mysql_time_limit_statement,
// when given) again, so that a next session with the same one need not set
// it, the read-only mode again for a read-only pool's connection and the
// engine's default database. With a database to go back to, the commands are only
// written, and their replies read when the connection is next borrowed
// (MySqlConn::send_reset_then); a failure then closes it. False when that
// cannot be done; the connection must then be closed, not reused.
Task<bool> mysql_clean_session(MySqlConn& conn, std::optional<std::string> default_database,
                               bool read_only, std::optional<std::string> time_limit = {});

}  // namespace rz
