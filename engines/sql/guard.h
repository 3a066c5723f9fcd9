// The read-only guard and the transaction-control test for SQL runs.
//
// A read-only run's session is set read-only on the server, and every
// statement judged a write is refused before it is sent. The guard covers
// what is left: statements that look like reads but would switch the
// session's read-only setting off or take over another identity, so that
// later statements could write on a connection handed out for reading.
// Both functions judge one statement's text alone, without a server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/sql/split.h"

namespace rz::sql {

// None when the statement may run on a read-only session, else the English
// refusal text (shown and recorded unchanged).
std::optional<std::string> read_only_guard(SqlDialect dialect, std::string_view text);

// Whether the statement opens a transaction or changes the transaction
// mode, so that a run holding it must end with `session_reset_statements`.
bool is_transaction_control(SqlDialect dialect, std::string_view text);

// Whether the statement begins, ends or shapes a transaction: BEGIN,
// START, COMMIT, END, ABORT, ROLLBACK, SAVEPOINT, RELEASE, PREPARE
// TRANSACTION, XA, SET TRANSACTION and the autocommit setting. A read-only
// run without one runs inside a read-only transaction of its own.
bool touches_transaction(SqlDialect dialect, std::string_view text);

// Both of the above at once, from one reading of the statement's words.
struct TransactionShape {
  bool touches = false;  // touches_transaction
  bool control = false;  // is_transaction_control
};
TransactionShape transaction_shape(SqlDialect dialect, std::string_view text);

// What a run that held transaction control sends last, in order, so the
// pooled session goes back outside any transaction and with autocommit on.
std::vector<std::string> session_reset_statements(SqlDialect dialect);

// The statement that makes a new session read-only: PostgreSQL's
// "default_transaction_read_only", MySQL's session transaction mode.
std::string read_only_session_statement(SqlDialect dialect);

}  // namespace rz::sql
