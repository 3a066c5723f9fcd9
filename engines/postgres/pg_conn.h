// One libpq connection driven without blocking: the connect state machine
// (with the certificate check between the TLS handshake and the login),
// set-up statements over the simple protocol, statements streamed over the
// extended protocol row by row, the description of a statement without
// running it, and the connection's own cancel key.
//
// Every wait is a readiness wait on the connection's socket on the task
// runtime, bounded by the connection's deadline when one is set, so an
// awaiting task can be stopped at any wait: by the deadline (the operation
// gives Timeout) or by the task being aborted (the runtime's cancellation
// travels on). A connection stopped in the middle of a reply is not fit
// for reuse (`reusable`) and its owner closes it. libpq's socket is never handed to the runtime: it
// waits on a duplicate of it, so the runtime never closes, or forgets to
// unregister, a descriptor that libpq owns.
//
// A PgConn is used by one task at a time. It is the connection type of the
// shared SQL pool.
#pragma once

#include <libpq-fe.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/exec.h"
#include "engines/errors.h"
#include "engines/postgres/pg_cells.h"
#include "engines/tls.h"

namespace rz {

using PgClock = std::chrono::steady_clock;

// libpq keyword/value connect settings, and the certificate decision the
// session is held to when TLS is used. Values travel as separate keywords;
// no connection string is ever parsed from them.
struct PgConnectOptions {
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<SessionTrust> trust;

  // Sets a keyword, replacing an earlier value.
  void set(std::string_view keyword, std::string value);
  std::optional<std::string> get(std::string_view keyword) const;
};

// Receives the results of one streamed statement as the server sends them.
class PgResultSink {
 public:
  virtual ~PgResultSink() = default;
  // One row (its result holds exactly that row). False stops reading: the
  // rest of the reply stays unread and the connection is no longer reusable.
  virtual bool on_row(const PGresult* row) = 0;
  // The rows of a result read whole rather than one by one, just before
  // its on_complete.
  virtual void on_rows(const PGresult*) {}
  // True when the sink would rather take a result's rows one by one even
  // where the caller reads it whole: each row is then written while the
  // server is still sending the next, instead of all of them after the
  // last has come. Such a read still reads the whole result: once on_row
  // says stop, the rows after are dropped as they come.
  virtual bool rows_as_they_come() const { return false; }
  // The end of one result: rows done (its fields describe the columns,
  // even when there were no rows) or a command completed.
  virtual void on_complete(const PGresult* result) = 0;
};

enum class PgStreamEnd : std::uint8_t { Done, Stopped };

// Where a given-up connection's backend stands once the rest of its reply
// has been read (PgConn::wait_out).
enum class PgBackendState : std::uint8_t {
  Idle,  // it answered and waits for the next statement
  Gone,  // the connection ended: the backend exited, or the socket failed
  Busy,  // it was still at work when the wait ended
};

// A server error result as a driver failure (SQLSTATE and primary message).
DriverFailure pg_result_failure(const PGresult* result);
// The columns of a result (built-in type names, "?" for other types).
std::vector<Column> pg_result_columns(const PGresult* result);
// Replaces `out` with the cells of one row of a result.
void pg_result_cells(const PGresult* result, int row, const PgRowPlan& plan,
                     std::vector<RawValue>& scratch, std::vector<Json>& out);
// Appends one row of a result to result rows, read straight from the
// driver's result.
void pg_result_row_text(const PGresult* result, int row, const PgRowPlan& plan, ResultRows& out);
// The same for many rows of one result: what holds for all its rows (the
// columns it has, which of them come as binary) is looked up once.
class PgResultReader {
 public:
  PgResultReader(const PGresult* result, const PgRowPlan& plan);
  void row_text(int row, ResultRows& out) const;
  // Appends rows [first, first + count) in order, the same text row_text
  // gives; many rows are converted in parts side by side.
  void rows_text(int first, int count, ResultRows& out) const;

 private:
  // Appends rows [begin, end) one after another.
  void run_text(int begin, int end, ResultRows& out) const;
  PGresult* result_;
  std::span<const PgRowPlan::Kind> kinds_;
  // Per column of the plan: the result holds it (it may hold fewer), and
  // its values are binary.
  std::vector<std::uint8_t> present_, binary_;
};
// The row count a completed command reports; 0 when it reports none.
std::uint64_t pg_affected_rows(const PGresult* result);

class PgConn {
 public:
  // Connects and logs in; gives up at `deadline` with Timeout. With a trust
  // in the options, the server's certificate is checked as soon as the TLS
  // handshake is done, before the server's login request is answered: a
  // certificate other than the decided one ends the connect with
  // CertChanged or CertUnknown and no password is ever sent.
  static Task<EngineResult<std::unique_ptr<PgConn>>> open(PgConnectOptions options,
                                                          PgClock::time_point deadline);

  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // True when the connection is idle, outside a transaction and answers an
  // empty query within a few seconds.
  Task<bool> ping();

  // Runs a text of our own (one or several statements, simple protocol);
  // its results go to `sink` when one is given. The first server error is
  // the outcome, after the whole reply has been read.
  Task<EngineResult<void>> exec(std::string sql, PgResultSink* sink = nullptr);

  // Runs one statement over the extended protocol, which refuses a text of
  // several statements. With `single_row` the rows arrive one by one, so
  // that no more than the sink keeps is ever held in memory.
  Task<EngineResult<PgStreamEnd>> stream(std::string sql, PgResultSink& sink, bool single_row);
  // The same for a text of several statements of our own (never a user's
  // text: the simple protocol runs every statement it holds); each
  // statement's results reach the sink in order, rows one by one with
  // `single_row`, else each result whole.
  Task<EngineResult<PgStreamEnd>> stream_own_statements(std::string sql, PgResultSink& sink,
                                                        bool single_row = true);

  // Pipeline mode: statements queued one by one over the extended
  // protocol (each is one statement, whoever wrote it), with syncs between
  // them, go out together in one flush, and their results are read a
  // segment (up to the next sync) at a time. A statement that fails makes
  // the server skip the rest of its segment only. While anything queued is
  // unread the connection is not reusable; once all is read it leaves
  // pipeline mode.
  EngineResult<void> pipeline_query(const std::string& sql);
  EngineResult<void> pipeline_sync();
  Task<EngineResult<void>> pipeline_flush();
  // Reads one segment, each result whole: the i-th statement's results go
  // to sinks[i] (none when null or past the end). The first error of the
  // segment is the outcome.
  Task<EngineResult<void>> pipeline_read(std::span<PgResultSink* const> sinks);
  bool pipeline_pending() const { return !queued_.empty(); }

  // Reads the rest of a reply whose sink stopped taking rows, dropping it;
  // true when the connection can then be used again. The reply's own error,
  // if any, changes nothing.
  Task<bool> drain();

  // For a connection given up while the server may still be at work on it
  // (its owner has just asked for a cancel): sends what was left to send,
  // then reads and drops the rest of the reply (rows, copy data, the end),
  // until the server is ready for another statement or `until` passes.
  Task<PgBackendState> wait_out(PgClock::time_point until);

  // The result columns of a statement, from an unnamed prepare and its
  // description; nothing is executed.
  Task<EngineResult<std::vector<Column>>> describe(std::string sql);

  // Every wait from now on gives up at `deadline` (none: no bound). A wait
  // that gives up ends its operation with Timeout.
  void set_deadline(std::optional<PgClock::time_point> deadline) { deadline_ = deadline; }
  // A wait gave up at the deadline; the connection is then not reusable.
  bool deadline_passed() const { return timed_out_; }

  PGTransactionStatusType transaction_status() const;
  // Connected, idle, and not left in the middle of a reply.
  bool reusable() const;
  // Connected and not left in the middle of a reply, whether or not a
  // transaction is open.
  bool fit() const;
  // The last exchange failed because the connection had ended before the
  // server answered any part of it (the server closed the connection while
  // it was idle): nothing of it ran.
  bool lost_before_reply() const;
  // The backend process id the server gave at login.
  int server_pid() const;
  // A cancel request object with this connection's own key; PQcancel on it
  // blocks, so it is sent from a thread of its own.
  std::shared_ptr<PGcancel> cancel_key() const;
  PGconn* raw() const { return conn_; }

  // The session settings a clean reset left in force, and the backend id a
  // session learnt: the next session with the same settings needs no set-up
  // exchange. A session takes them away as it begins, since it may change
  // anything.
  void settle(std::string settings, std::int64_t backend_pid) {
    settled_ = std::move(settings);
    settled_pid_ = backend_pid;
  }
  // The backend id when `settings` are those in force.
  std::optional<std::int64_t> settled_for(std::string_view settings) const {
    if (!settled_ || *settled_ != settings) return std::nullopt;
    return settled_pid_;
  }
  void unsettle() { settled_.reset(); }

 private:
  PgConn(PGconn* conn, asio::posix::stream_descriptor socket);

  Task<EngineResult<void>> flush();
  Task<EngineResult<void>> wait(asio::posix::descriptor_base::wait_type what);
  EngineError connection_error() const;
  // Reads the results of the query just sent. With `whole`, a sink that
  // stops taking rows stops nothing: the rest of the reply is read and
  // dropped.
  Task<EngineResult<PgStreamEnd>> read_results(PgResultSink* sink, bool whole = false);
  // Takes the rows of the query whose results come next one by one, when
  // `sink` asks for it; before any of its reply has been read.
  void rows_one_by_one(const PgResultSink* sink);
  // Waits until a result can be taken without blocking.
  Task<EngineResult<void>> until_result_ready();
  // Sends `sql` over the simple protocol (several statements) or the
  // extended one (one), then reads its results into `sink`.
  Task<EngineResult<PgStreamEnd>> send_and_read(bool simple, std::string sql, PgResultSink& sink,
                                                bool single_row);

  PGconn* conn_;
  asio::posix::stream_descriptor socket_;  // a duplicate of libpq's socket
  std::optional<PgClock::time_point> deadline_;
  bool broken_ = false;
  bool timed_out_ = false;
  bool unread_ = false;   // a sink stopped taking rows: the rest of the reply is unread
  bool replied_ = false;  // the server answered some part of the last exchange
  // What is queued in pipeline mode and not read yet: a statement (false)
  // or a sync (true).
  std::deque<bool> queued_;
  // The socket holds what the pipeline's syncs sent until the flush.
  bool corked_ = false;
  // Something was sent and no wait for its reply has begun yet.
  bool awaiting_reply_ = false;
  static bool cork(int fd, bool on);
  std::optional<std::string> settled_;
  std::int64_t settled_pid_ = 0;
  // When a stream that has not waited gives its executor a turn next.
  PgClock::time_point next_yield_{};
};

// The executor under a task's strand: what a connection that outlives the
// task (it goes back to a pool) and the pools' own tasks are bound to.
Executor pg_plain_executor(const Executor& ex);

// Bounds every wait of a connection while it lives.
class PgDeadline {
 public:
  PgDeadline(PgConn& conn, PgClock::time_point deadline) : conn_(conn) {
    conn_.set_deadline(deadline);
  }
  ~PgDeadline() { conn_.set_deadline(std::nullopt); }
  PgDeadline(const PgDeadline&) = delete;
  PgDeadline& operator=(const PgDeadline&) = delete;

 private:
  PgConn& conn_;
};

}  // namespace rz
