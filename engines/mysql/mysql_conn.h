// One MySQL or MariaDB connection over MariaDB Connector/C, driven through
// the library's non-blocking calls on the task runtime: every call that
// would wait on the socket is started, suspended, and continued when an
// asio wait on the connection's socket (or its deadline) says so. No call
// ever blocks a reactor thread on the network, and a long statement does
// not hold a thread of the blocking pool either.
//
// A connection runs one operation at a time. An operation that ends at its
// deadline (or whose task is dropped) leaves the library suspended half-way
// through; such a connection is spent: every later call fails, and closing
// it shuts its socket down first so that nothing waits on the server.
//
// Results stream: `query` reads the first result's header, `fetch_row`
// reads one row at a time straight off the socket (the library's use-result
// mode, so a capped result never holds more than the cap in memory), and
// `next_result` moves on to the next result of the same statement.
//
// Statements can go ahead of the next one (`send_ahead`): they are written
// to the socket back to back with it, and their replies are read before its
// own, so settings and a statement cost one round trip. Each is still a
// command of its own: nothing about how the server reads a text changes.
//
// Connections open without multi-statement support and with LOAD DATA LOCAL
// switched off, so one text is one statement and the server can never ask
// this process for a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/exec.h"
#include "engines/errors.h"
#include "engines/model.h"
#include "engines/mysql/mysql_cells.h"

struct st_mysql;
struct st_mysql_res;
struct st_mysql_stmt;

namespace rz {

// How the driver secures a connection.
enum class MySqlTlsMode : std::uint8_t {
  Disabled,        // plain
  Required,        // encrypted, no certificate check by the driver
  VerifyCa,        // the chain must verify against the trusted roots
  VerifyIdentity,  // the chain and the server name must verify
};

// The driver mode for a TLS plan: plain without one; encrypt-only unless the
// chain verified against the built-in roots; with those, the name check
// only when the connection goes to the server's own name (not through a
// tunnel forward whose address is not that name).
MySqlTlsMode mysql_tls_mode(const ConnectSpec& spec, const std::optional<TlsPlan>& plan);

// Everything needed to open (and re-open) a connection of one engine.
struct MySqlConnectOptions {
  std::string host;
  std::uint16_t port = 0;
  std::string user;                     // "root" when the connection names none
  std::optional<std::string> password;  // sent only when not empty
  std::optional<std::string> database;  // default schema, only when not empty
  MySqlTlsMode tls = MySqlTlsMode::Disabled;
  // SHA-1 of the certificate the TLS step accepted, 40 hex digits (the one
  // form of pin this driver checks): the driver refuses any other
  // certificate during the handshake, before the password is sent, so the
  // session is held to the certificate the probe decided on.
  std::optional<std::string> peer_sha1;
};

// The options of `spec` under a TLS plan; `leaf_sha1` is the pin for the
// plan's certificate (ignored without a plan).
MySqlConnectOptions mysql_connect_options(const ConnectSpec& spec,
                                          const std::optional<TlsPlan>& plan,
                                          std::optional<std::string> leaf_sha1);

class MySqlConn {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline kNoDeadline = Deadline::max();

  // Connects and authenticates. A deadline that passes gives Timeout; a
  // driver failure goes through EngineError::from_driver.
  static Task<EngineResult<std::unique_ptr<MySqlConn>>> open(MySqlConnectOptions options,
                                                             Deadline deadline);

  ~MySqlConn();
  MySqlConn(const MySqlConn&) = delete;
  MySqlConn& operator=(const MySqlConn&) = delete;

  // True when the connection is idle, not spent and answers a ping.
  Task<bool> ping();

  // Runs one statement and reads every result it gives, dropping the rows.
  Task<EngineResult<void>> exec(std::string sql, Deadline deadline = kNoDeadline);

  // Sends one statement and reads the header of its first result; the
  // statements sent ahead go first, in the same write.
  Task<EngineResult<void>> query(std::string sql, Deadline deadline);

  // Queues a statement for the next `query` (or `exec`, or the internal
  // fetches built on them) to send before its own, without a round trip of
  // its own. Its rows are dropped. A failure fails that query with this
  // statement's error (`ahead_failed`), unless `may_fail`; the replies
  // after it are still read, so the connection stays usable. A description
  // sends the queue first on its own; a reset drops it.
  void send_ahead(std::string sql, bool may_fail = false);
  // Whether the last query failed on a statement sent ahead of it.
  bool ahead_failed() const { return ahead_failed_; }
  // Whether the server has ever refused a statement sent ahead that could
  // fail (one of a setting it may not have).
  bool refused_ahead() const { return refused_ahead_; }

  // Whether the last failure said the server had closed the connection (it
  // went away, or killed it): no statement of that call ran.
  bool server_closed() const { return server_closed_; }
  // How many replies the connection has read; a caller that sees it
  // unchanged after a failure knows the failure was its first exchange.
  std::uint64_t replies() const { return replies_; }
  // Of the current result: its columns (empty for a result without rows,
  // such as an UPDATE's) and, once it has been read, its affected count.
  std::vector<MySqlField> fields() const;
  bool has_columns() const { return field_count_ > 0; }
  std::uint64_t affected_rows() const;
  // Reads the next row of the current result into `row()`; false at its end.
  Task<EngineResult<bool>> fetch_row(Deadline deadline);
  std::span<const RawValue> row() const { return row_; }
  // After the current result ended: true when the statement has another
  // result, which is then current.
  Task<EngineResult<bool>> next_result(Deadline deadline);

  // The columns a statement would return, from the server's preparation of
  // it; the statement is never executed.
  Task<EngineResult<std::vector<Column>>> describe(std::string sql, Deadline deadline);

  // Puts the session back to the state of a fresh login (transactions
  // rolled back, session variables, user variables and temporary tables
  // gone); the current database stays as it is.
  Task<EngineResult<void>> reset(Deadline deadline);
  // The same reset with `then` run after it, all in one round trip: the
  // reset's command and the statements are written back to back and their
  // replies read in order. Any failure leaves the connection unusable, so
  // that a session half put back is never handed on.
  Task<EngineResult<void>> reset_then(std::vector<std::string> then, Deadline deadline);
  // The same reset and statements, written without waiting for their
  // replies: those are read before the connection's next operation
  // (`end_clean_up`, or the operation itself), so that a clean-up after an
  // answer costs the next caller no exchange of its own. A reply that
  // fails then, or a write that fails now, leaves the connection unusable;
  // nothing is sent after commands whose replies are owed until they are
  // read.
  Task<EngineResult<void>> send_reset_then(std::vector<std::string> then, Deadline deadline);
  // Reads the replies a clean-up left unread; true when there were none or
  // all of them succeeded and the connection can be used.
  Task<bool> end_clean_up();
  // The statements the last clean reset ran after it, all of whose replies
  // were read, while nothing else has run since: what the session is known
  // to be set to. Empty otherwise.
  const std::vector<std::string>& settings_in_force() const { return in_force_; }

  // The server's status flags of the last reply, and whether they say a
  // transaction is open.
  std::uint32_t server_status() const;
  bool in_transaction() const;
  // The current database as the server last reported it; none when there is
  // none.
  std::optional<std::string> current_database() const;
  // The server's version text from the handshake.
  std::string server_version() const;

  // Whether the connection can run another operation: false once one was
  // left half-way, a result was left unread, or its stream of replies was
  // broken off.
  bool usable() const { return !spent_ && !broken_ && res_ == nullptr; }
  // Whether an operation was left half-way (its deadline passed).
  bool cut_off() const { return spent_; }

  // Makes every later call fail and every wait end at once; the socket is
  // shut down, not closed (the driver still owns it).
  void shut_down();

  // The server's id of this connection (CONNECTION_ID()), once a session
  // has read it: what a kill from another connection names.
  std::optional<std::uint64_t> server_id() const { return server_id_; }
  void set_server_id(std::uint64_t id) { server_id_ = id; }

 private:
  struct Private {};

 public:
  MySqlConn(Private, st_mysql* mysql);

 private:
  enum class Op : std::uint8_t {
    None,
    Connect,
    Query,
    FetchRow,
    NextResult,
    FreeResult,
    Ping,
    Reset,
    StmtPrepare,
    StmtClose,
    SendQuery,
    ReadResult,
  };
  struct Ahead {
    std::string sql;
    bool may_fail = false;
  };

  // Drives the started operation `op` from `status` (what its _start call
  // gave) to its end. False when the deadline passed first: the connection
  // is then spent.
  Task<bool> finish(Op op, int status, Deadline deadline);
  int resume(Op op, int events);
  EngineError last_error() const;
  EngineError spent_error() const;
  Task<EngineResult<void>> free_result(Deadline deadline);
  Task<EngineResult<void>> send(const std::string& sql, Deadline deadline);
  Task<EngineResult<void>> read_reply(Deadline deadline);
  Task<EngineResult<void>> query_after_ahead(std::string sql, Deadline deadline);
  Task<EngineResult<void>> send_queue(Deadline deadline);
  Task<EngineResult<void>> read_owed(Deadline deadline);
  // Reads what is left of the current statement's replies, dropping rows.
  Task<EngineResult<void>> drain(Deadline deadline);
  void take_result();
  void load_row(unsigned long* lengths, char** values);

  st_mysql* mysql_;
  std::optional<std::uint64_t> server_id_;
  st_mysql_res* res_ = nullptr;
  st_mysql_stmt* stmt_ = nullptr;
  unsigned field_count_ = 0;
  bool spent_ = false;
  bool shut_ = false;
  bool broken_ = false;
  bool ahead_failed_ = false;
  bool refused_ahead_ = false;
  mutable bool server_closed_ = false;
  mutable unsigned last_errno_ = 0;
  std::uint64_t replies_ = 0;
  std::vector<Ahead> ahead_;
  // Replies owed by the commands a clean-up sent (the reset and its
  // settings), and those settings.
  std::size_t owed_ = 0;
  std::vector<std::string> owed_settings_;
  std::vector<std::string> in_force_;
  std::vector<RawValue> row_;
  // When a call that did not wait next gives the task's executor a turn.
  std::chrono::steady_clock::time_point next_turn_{};

  // Where the library writes the answers of suspended calls.
  int ret_int_ = 0;
  char ret_bool_ = 0;
  st_mysql* ret_conn_ = nullptr;
  char** ret_row_ = nullptr;
};

}  // namespace rz
