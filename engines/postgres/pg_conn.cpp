// The libpq connection: connect polling with the certificate check,
// sending and flushing, and reading results as they arrive.
#include "engines/postgres/pg_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>

#include "base/text.h"
#include "engines/parallel.h"

namespace rz {

namespace {

using Wait = asio::posix::descriptor_base::wait_type;

// A result of this many rows or more is freed on a helper thread: freeing
// its many blocks would otherwise hold up the answer it was read for.
constexpr int kFreedElsewhereRows = 1000;

struct ResultDeleter {
  void operator()(PGresult* r) const {
    if (r != nullptr && PQntuples(r) >= kFreedElsewhereRows) {
      run_later([r] { PQclear(r); });
      return;
    }
    PQclear(r);
  }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

constexpr auto kPingTimeLimit = std::chrono::seconds(5);
// How long a stream is read without the task giving its executor a turn.
constexpr auto kYieldEvery = std::chrono::milliseconds(20);

std::string trimmed(std::string_view text) { return std::string(trim_ascii(text)); }

void quiet_notices(void*, const char* message) {
  spdlog::debug("postgres notice: {}", trimmed(message ? message : ""));
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

EngineError nul_statement() { return EngineError::query("the statement holds a NUL character"); }

// A connect failure. With verbose errors the server's refusal carries its
// SQLSTATE ("FATAL:  28P01: password authentication failed ..."), which is
// what tells a refused login from a refused database.
DriverFailure connect_failure(PGconn* conn) {
  const std::string text = trimmed(conn ? PQerrorMessage(conn) : "out of memory");
  static const std::regex kServer(R"((?:FATAL|ERROR|PANIC):\s+([0-9A-Z]{5}):\s+([^\n]*))");
  std::smatch m;
  if (std::regex_search(text, m, kServer)) {
    return {DriverFailure::Kind::Server, m[1].str(), trimmed(m[2].str())};
  }
  if (text.find("SSL") != std::string::npos) return {DriverFailure::Kind::Tls, std::nullopt, text};
  return {DriverFailure::Kind::Io, std::nullopt, text};
}

// Data that OpenSSL has already decrypted is invisible to a readiness wait
// on the socket; it must be consumed before waiting.
bool ssl_pending(PGconn* conn) {
  auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
  return ssl && SSL_pending(ssl) > 0;
}

EngineResult<int> duplicate_socket(PGconn* conn) {
  const int fd = PQsocket(conn);
  if (fd < 0) return engine_fail(EngineError::from_driver(connect_failure(conn)));
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    return engine_fail(EngineError::from_driver(
        {DriverFailure::Kind::Io, std::nullopt, std::string("dup: ") + std::strerror(errno)}));
  }
  return dup;
}

// The login went past the point where TLS must be in place.
bool past_startup(ConnStatusType status) {
  switch (status) {
    case CONNECTION_STARTED:
    case CONNECTION_MADE:
    case CONNECTION_SSL_STARTUP:
    case CONNECTION_NEEDED:
    case CONNECTION_GSS_STARTUP:
      return false;
    default:
      return true;
  }
}

// Holds the session to the TLS decision once its handshake is done. Gives
// true once checked, false while the handshake is still going on.
EngineResult<bool> check_session_tls(PGconn* conn, const SessionTrust& trust) {
  auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
  if (ssl && SSL_is_init_finished(ssl)) {
    auto checked = check_peer_ssl(trust, ssl);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return true;
  }
  if (past_startup(PQstatus(conn))) {
    return engine_fail(EngineError::from_driver(
        {DriverFailure::Kind::Tls, std::nullopt, "the session went on without TLS"}));
  }
  return false;
}

std::uint64_t affected_of(const PGresult* r) {
  const char* t = PQcmdTuples(const_cast<PGresult*>(r));
  if (!t || !*t) return 0;
  std::uint64_t n = 0;
  for (const char* p = t; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return n;
}

enum class WaitResult : std::uint8_t { Ready, TimedOut, Failed };
struct WaitOutcome {
  WaitResult result = WaitResult::Ready;
  boost::system::error_code ec;
};

// One readiness wait of a socket, raced against a deadline and against the
// awaiting task being stopped. Everything that decides the race runs on a
// strand of its own, and the waiting coroutine resumes only after both the
// socket wait and the timer have completed, so nothing touches the socket
// once the coroutine goes on (the socket may go away with it).
struct SocketWait : std::enable_shared_from_this<SocketWait> {
  SocketWait(asio::posix::stream_descriptor& s, const Executor& ex)
      : socket(s), strand(asio::make_strand(ex)), timer(strand) {}

  // The first outcome wins; the other wait is cancelled.
  void decide(WaitOutcome o, bool stop) {
    if (decided) return;
    decided = true;
    outcome = o;
    stopped = stop;
    boost::system::error_code ignored;
    socket.cancel(ignored);
    timer.cancel();
  }
  void settle_one() {
    if (--pending == 0) {
      auto d = std::move(done);
      d(outcome, stopped);
    }
  }

  asio::posix::stream_descriptor& socket;
  asio::strand<Executor> strand;
  asio::steady_timer timer;
  int pending = 0;
  bool decided = false;
  bool stopped = false;
  WaitOutcome outcome;
  std::move_only_function<void(WaitOutcome, bool)> done;
};

// Installed in the awaiting task's cancellation slot: a stop decides the
// race on the wait's strand.
struct StopWait {
  std::shared_ptr<SocketWait> state;
  void operator()(asio::cancellation_type) {
    auto s = state;
    asio::post(s->strand, [s] {
      s->decide({WaitResult::Failed, asio::error::operation_aborted}, true);
    });
  }
};

// Waits for `what` on `socket` until `deadline`. A stopped task gets the
// runtime's cancellation (operation_aborted) thrown at this point.
Task<WaitOutcome> wait_until(asio::posix::stream_descriptor& socket, Wait what,
                             std::optional<PgClock::time_point> deadline) {
  auto state = std::make_shared<SocketWait>(socket, socket.get_executor());
  auto start = [state, what, deadline](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto handler_ex = asio::get_associated_executor(handler, state->strand);
    state->done = [h = std::move(handler), handler_ex](WaitOutcome o, bool stopped) mutable {
      asio::dispatch(handler_ex,
                     [h = std::move(h), o, stopped]() mutable { std::move(h)(o, stopped); });
    };
    if (slot.is_connected()) slot.template emplace<StopWait>(StopWait{state});
    asio::dispatch(state->strand, [state, what, deadline] {
      if (state->decided) {  // stopped before the waits began
        state->pending = 1;
        state->settle_one();
        return;
      }
      state->pending = deadline ? 2 : 1;
      state->socket.async_wait(
          what, asio::bind_executor(state->strand, [state](const boost::system::error_code& ec) {
            if (ec) {
              state->decide({WaitResult::Failed, ec}, false);
            } else {
              state->decide({WaitResult::Ready, {}}, false);
            }
            state->settle_one();
          }));
      if (deadline) {
        state->timer.expires_at(*deadline);
        state->timer.async_wait(
            asio::bind_executor(state->strand, [state](const boost::system::error_code& ec) {
              if (!ec) state->decide({WaitResult::TimedOut, {}}, false);
              state->settle_one();
            }));
      }
    });
  };
  auto [outcome, stopped] =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitOutcome, bool)>(
          std::move(start), asio::use_awaitable);
  if (stopped) throw boost::system::system_error(asio::error::operation_aborted);
  co_return outcome;
}

}  // namespace

void PgConnectOptions::set(std::string_view keyword, std::string value) {
  for (auto& [k, v] : params) {
    if (k == keyword) {
      v = std::move(value);
      return;
    }
  }
  params.emplace_back(std::string(keyword), std::move(value));
}

std::optional<std::string> PgConnectOptions::get(std::string_view keyword) const {
  for (const auto& [k, v] : params) {
    if (k == keyword) return v;
  }
  return std::nullopt;
}

DriverFailure pg_result_failure(const PGresult* result) {
  auto* r = const_cast<PGresult*>(result);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  DriverFailure f;
  f.kind = DriverFailure::Kind::Server;
  if (code && *code) f.code = code;
  f.message = trimmed(primary ? primary : PQresultErrorMessage(r));
  return f;
}

std::vector<Column> pg_result_columns(const PGresult* result) {
  auto* r = const_cast<PGresult*>(result);
  const int n = PQnfields(r);
  std::vector<PgField> fields;
  fields.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = PQfname(r, i);
    fields.push_back({name ? std::string_view(name) : std::string_view(),
                      static_cast<std::uint32_t>(PQftype(r, i)),
                      {}});
  }
  return pg_columns(fields);
}

void pg_result_cells(const PGresult* result, int row, const PgRowPlan& plan,
                     std::vector<RawValue>& scratch, std::vector<Json>& out) {
  auto* r = const_cast<PGresult*>(result);
  const int n = PQnfields(r);
  scratch.clear();
  for (int i = 0; i < n; ++i) {
    if (PQgetisnull(r, row, i)) {
      scratch.push_back(RawValue::null());
    } else {
      scratch.push_back(RawValue{PQgetvalue(r, row, i),
                                 static_cast<std::size_t>(PQgetlength(r, row, i)),
                                 PQfformat(r, i) == 1});
    }
  }
  pg_row_cells(plan, scratch, out);
}

void pg_result_row_text(const PGresult* result, int row, const PgRowPlan& plan, ResultRows& out) {
  PgResultReader(result, plan).row_text(row, out);
}

PgResultReader::PgResultReader(const PGresult* result, const PgRowPlan& plan)
    : result_(const_cast<PGresult*>(result)), kinds_(plan.kinds()) {
  const int n = PQnfields(result_);
  present_.resize(kinds_.size());
  binary_.resize(kinds_.size());
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    const int c = static_cast<int>(i);
    present_[i] = c < n;
    binary_[i] = c < n && PQfformat(result_, c) == 1;
  }
}

void PgResultReader::row_text(int row, ResultRows& out) const {
  CellText cells(out);
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    const int c = static_cast<int>(i);
    RawValue v;
    if (present_[i]) {
      // libpq gives a null the value "" too, so only an empty value needs
      // the null flag looked up; a text value never holds a NUL, so it is
      // empty exactly when its first byte is one.
      const char* value = PQgetvalue(result_, row, c);
      if (binary_[i] != 0) {
        if (!PQgetisnull(result_, row, c))
          v = RawValue{value, static_cast<std::size_t>(PQgetlength(result_, row, c)), true};
      } else if (*value != '\0') {
        v = RawValue{value, static_cast<std::size_t>(PQgetlength(result_, row, c)), false};
      } else if (!PQgetisnull(result_, row, c)) {
        v = RawValue{value, 0, false};
      }
    }
    pg_cell(kinds_[i], v, cells);
  }
  cells.finish();
}

namespace {

// Fewer rows than this per part cost more to hand over than they save.
constexpr std::size_t kRowsPerPart = 250;
// Parts per thread that may take them: a thread that finishes early (or a
// helper that wakes late) evens out on the parts left.
constexpr std::size_t kPartsPerThread = 4;

}  // namespace

void PgResultReader::run_text(int begin, int end, ResultRows& out) const {
  // After its first rows, the run's other rows are expected to take as
  // much each (and a comma): the rows' blocks are made for them.
  constexpr int kFirstRows = 16;
  const std::size_t before = out.text_bytes();
  for (int i = begin; i < end; ++i) {
    row_text(i, out);
    if (i == begin + kFirstRows - 1 && i + 1 < end) {
      const std::size_t rest = static_cast<std::size_t>(end - i - 1);
      out.expect_bytes(rest * ((out.text_bytes() - before) / kFirstRows + 1));
    }
  }
  // Rows written after the run are no part of the guess.
  out.expect_bytes(0);
}

void PgResultReader::rows_text(int first, int count, ResultRows& out) const {
  // A part is a run of rows next to each other, converted into rows of its
  // own and moved after the first part's in order. Reading a result from
  // several threads at once is safe: the driver hands it over complete and
  // nothing changes it until it is cleared after this call; its getters
  // only read it, and the cell rules keep no state of their own.
  const std::size_t rows = count > 0 ? static_cast<std::size_t>(count) : 0;
  const std::size_t parts =
      parallel_width() > 1 ? std::min(kPartsPerThread * parallel_width(), rows / kRowsPerPart) : 1;
  if (parts <= 1) {
    run_text(first, first + count, out);
    return;
  }
  std::vector<ResultRows> later(parts - 1);
  run_parts(parts, [&](std::size_t k) {
    const int begin = first + static_cast<int>(rows * k / parts);
    const int end = first + static_cast<int>(rows * (k + 1) / parts);
    ResultRows& into = k == 0 ? out : later[k - 1];
    run_text(begin, end, into);
  });
  for (ResultRows& part : later) out.append(std::move(part));
}

std::uint64_t pg_affected_rows(const PGresult* result) { return affected_of(result); }

Executor pg_plain_executor(const Executor& ex) {
  if (const auto* strand = ex.target<asio::strand<Executor>>()) return strand->get_inner_executor();
  return ex;
}

PgConn::PgConn(PGconn* conn, asio::posix::stream_descriptor socket)
    : conn_(conn), socket_(std::move(socket)) {}

PgConn::~PgConn() {
  // libpq says goodbye on its own socket and closes it; the duplicate the
  // runtime waited on closes after, with the descriptor.
  PQfinish(conn_);
}

Task<EngineResult<std::unique_ptr<PgConn>>> PgConn::open(PgConnectOptions options,
                                                         PgClock::time_point deadline) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : options.params) {
    if (holds_nul(k) || holds_nul(v)) {
      co_return engine_fail(EngineError::connect("a connect setting holds a NUL character"));
    }
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  ConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) {
    co_return engine_fail(EngineError::from_driver(connect_failure(conn.get())));
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  PQsetNoticeProcessor(conn.get(), quiet_notices, nullptr);

  const Executor ex = pg_plain_executor(co_await asio::this_coro::executor);
  bool tls_checked = !options.trust;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      co_return engine_fail(EngineError::from_driver(connect_failure(conn.get())));
    }
    if (!(state == PGRES_POLLING_READING && ssl_pending(conn.get()))) {
      // The socket can change while connecting (another address of the
      // host), so each wait takes a fresh duplicate of the current one.
      auto fd = duplicate_socket(conn.get());
      if (!fd) co_return std::unexpected(std::move(fd.error()));
      asio::posix::stream_descriptor socket(ex, *fd);
      const WaitOutcome ready = co_await wait_until(
          socket, state == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write, deadline);
      if (ready.result == WaitResult::TimedOut) co_return engine_fail(EngineError::timeout());
      if (ready.result == WaitResult::Failed) {
        co_return engine_fail(
            EngineError::from_driver({DriverFailure::Kind::Io, std::nullopt, ready.ec.message()}));
      }
    }
    state = PQconnectPoll(conn.get());
    // The poll that completes the handshake returns before the login
    // request is even read; the password goes out only in a later poll.
    if (!tls_checked && state != PGRES_POLLING_FAILED) {
      auto checked = check_session_tls(conn.get(), *options.trust);
      if (!checked) co_return std::unexpected(std::move(checked.error()));
      tls_checked = *checked;
    }
  }
  if (!tls_checked) {
    co_return engine_fail(EngineError::from_driver(
        {DriverFailure::Kind::Tls, std::nullopt, "the session went on without TLS"}));
  }

  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
  if (PQsetnonblocking(conn.get(), 1) != 0) {
    co_return engine_fail(EngineError::from_driver(connect_failure(conn.get())));
  }
  auto fd = duplicate_socket(conn.get());
  if (!fd) co_return std::unexpected(std::move(fd.error()));
  asio::posix::stream_descriptor socket(ex, *fd);
  co_return std::unique_ptr<PgConn>(new PgConn(conn.release(), std::move(socket)));
}

PGTransactionStatusType PgConn::transaction_status() const { return PQtransactionStatus(conn_); }

bool PgConn::fit() const {
  return !broken_ && !unread_ && queued_.empty() && PQstatus(conn_) == CONNECTION_OK;
}

bool PgConn::reusable() const { return fit() && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

bool PgConn::lost_before_reply() const { return PQstatus(conn_) == CONNECTION_BAD && !replied_; }

int PgConn::server_pid() const { return PQbackendPID(conn_); }

std::shared_ptr<PGcancel> PgConn::cancel_key() const {
  PGcancel* key = PQgetCancel(conn_);
  if (!key) return nullptr;
  return std::shared_ptr<PGcancel>(key, PQfreeCancel);
}

EngineError PgConn::connection_error() const {
  return EngineError::from_driver(
      {DriverFailure::Kind::Io, std::nullopt, trimmed(PQerrorMessage(conn_))});
}

Task<bool> PgConn::ping() {
  if (!reusable()) co_return false;
  PgDeadline bound(*this, PgClock::now() + kPingTimeLimit);
  auto answered = co_await exec(std::string());
  co_return answered.has_value() && reusable();
}

namespace {

// The reply to a small statement from a server close by comes within a
// fraction of a millisecond, and a wait through the reactor costs about as
// much again in hand-offs between threads; so before the wait is handed to
// the reactor the socket is polled for this long.
constexpr auto kPollBeforeWait = std::chrono::microseconds(100);
// The first reply after something was sent comes only once the server has
// worked on it: from a server close by most often within a millisecond,
// where the reactor's wake-up (a hand-off to another thread and back) adds
// half as much again. That wait is polled for longer.
constexpr auto kPollForReply = std::chrono::microseconds(1000);

bool ready_soon(int fd, Wait what, PgClock::duration poll_for) {
  pollfd p{fd, static_cast<short>(what == Wait::wait_read ? POLLIN : POLLOUT), 0};
  const auto until = PgClock::now() + poll_for;
  do {
    const int n = ::poll(&p, 1, 0);
    // An error or a hang-up is "ready" too: libpq reads what it is.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  } while (PgClock::now() < until);
  return false;
}

}  // namespace

// A wait that ends any other way than ready leaves the connection in the
// middle of an exchange.
Task<EngineResult<void>> PgConn::wait(Wait what) {
  // Past its deadline the wait goes the reactor's way, which reports it.
  const bool reply = what == Wait::wait_read && awaiting_reply_;
  awaiting_reply_ = false;
  if ((!deadline_ || PgClock::now() < *deadline_) &&
      ready_soon(socket_.native_handle(), what, reply ? kPollForReply : kPollBeforeWait))
    co_return EngineResult<void>{};
  WaitOutcome outcome;
  try {
    outcome = co_await wait_until(socket_, what, deadline_);
  } catch (...) {
    broken_ = true;
    throw;
  }
  switch (outcome.result) {
    case WaitResult::Ready:
      co_return EngineResult<void>{};
    case WaitResult::TimedOut:
      broken_ = true;
      timed_out_ = true;
      co_return engine_fail(EngineError::timeout());
    case WaitResult::Failed:
      break;
  }
  broken_ = true;
  co_return engine_fail(
      EngineError::from_driver({DriverFailure::Kind::Io, std::nullopt, outcome.ec.message()}));
}

Task<EngineResult<void>> PgConn::flush() {
  for (;;) {
    const int r = PQflush(conn_);
    if (r == 0) {
      awaiting_reply_ = true;
      co_return EngineResult<void>{};
    }
    if (r < 0) {
      broken_ = true;
      co_return std::unexpected(connection_error());
    }
    auto ok = co_await wait(Wait::wait_write);
    if (!ok) co_return ok;
  }
}

Task<EngineResult<void>> PgConn::until_result_ready() {
  // What the socket already holds is read before a wait is armed: while
  // rows stream in it nearly always holds more, and a wait costs a timer
  // and a hop through the runtime for nothing.
  while (PQisBusy(conn_)) {
    // A stream that never runs dry never reaches a wait, so the deadline
    // is looked at here too, and now and then the task lets its executor
    // run what is queued for it: a stop arrives that way, and is then
    // seen here.
    const auto now = PgClock::now();
    if (deadline_ && now >= *deadline_) {
      broken_ = true;
      timed_out_ = true;
      co_return engine_fail(EngineError::timeout());
    }
    if (now >= next_yield_) {
      next_yield_ = now + kYieldEvery;
      co_await asio::post(asio::use_awaitable);
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        broken_ = true;
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    if (!PQconsumeInput(conn_)) {
      broken_ = true;
      co_return std::unexpected(connection_error());
    }
    if (!PQisBusy(conn_)) break;
    if (!ssl_pending(conn_)) {
      auto ready = co_await wait(Wait::wait_read);
      if (!ready) co_return ready;
    }
  }
  co_return EngineResult<void>{};
}

// Holds a TCP socket's small writes back until it is uncorked (a socket of
// another kind refuses, and then sends as it always does).
bool PgConn::cork(int fd, bool on) {
  const int value = on ? 1 : 0;
  return fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

namespace {

bool replied_status(ExecStatusType status) {
  switch (status) {
    case PGRES_TUPLES_OK:
    case PGRES_SINGLE_TUPLE:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
    case PGRES_PIPELINE_SYNC:
      return true;
    default:
      return false;
  }
}

}  // namespace

void PgConn::rows_one_by_one(const PgResultSink* sink) {
  // libpq refuses once the reply has begun to be read; the result then
  // comes whole, which the sink takes as well.
  if (sink && sink->rows_as_they_come()) (void)PQsetSingleRowMode(conn_);
}

Task<EngineResult<PgStreamEnd>> PgConn::read_results(PgResultSink* sink, bool whole) {
  std::optional<DriverFailure> failure;
  bool dropping = false;  // a whole read whose sink stopped taking rows
  for (;;) {
    // A result the driver already holds whole (the next row, while rows
    // stream in) is taken without a wait.
    if (PQisBusy(conn_)) {
      if (auto ready = co_await until_result_ready(); !ready)
        co_return std::unexpected(std::move(ready.error()));
    }
    ResultPtr result(PQgetResult(conn_));
    if (!result) break;
    if (replied_status(PQresultStatus(result.get()))) replied_ = true;
    switch (PQresultStatus(result.get())) {
      case PGRES_SINGLE_TUPLE:
        if (sink && !failure && !dropping && !sink->on_row(result.get())) {
          if (whole) {
            dropping = true;
            break;
          }
          unread_ = true;  // the connection is fit again only once drain() reads the rest
          co_return PgStreamEnd::Stopped;
        }
        break;
      case PGRES_TUPLES_OK:
        dropping = false;
        if (sink && !failure) {
          sink->on_rows(result.get());
          sink->on_complete(result.get());
        }
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (sink && !failure) sink->on_complete(result.get());
        break;
      case PGRES_COPY_IN: {
        // Nothing here can feed a COPY; ending it with an error makes the
        // server abort the statement and answer with that error.
        PQputCopyEnd(conn_, "COPY FROM STDIN is not supported here");
        auto flushed = co_await flush();
        if (!flushed) co_return std::unexpected(std::move(flushed.error()));
        break;
      }
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        broken_ = true;  // the copy data stays unread; the connection is closed
        co_return engine_fail(EngineError::query("COPY TO STDOUT is not supported here"));
      default:
        if (!failure) failure = pg_result_failure(result.get());
        break;
    }
  }
  if (failure) {
    if (PQstatus(conn_) == CONNECTION_BAD) {
      broken_ = true;
      failure->kind = DriverFailure::Kind::Io;
      failure->code.reset();
    }
    co_return engine_fail(EngineError::from_driver(*failure));
  }
  co_return PgStreamEnd::Done;
}

Task<EngineResult<void>> PgConn::exec(std::string sql, PgResultSink* sink) {
  if (holds_nul(sql)) co_return engine_fail(nul_statement());
  replied_ = false;
  if (!PQsendQuery(conn_, sql.c_str())) co_return std::unexpected(connection_error());
  auto flushed = co_await flush();
  if (!flushed) co_return flushed;
  auto end = co_await read_results(sink);
  if (!end) co_return std::unexpected(std::move(end.error()));
  co_return EngineResult<void>{};
}

Task<EngineResult<PgStreamEnd>> PgConn::stream(std::string sql, PgResultSink& sink,
                                               bool single_row) {
  return send_and_read(false, std::move(sql), sink, single_row);
}

Task<EngineResult<PgStreamEnd>> PgConn::stream_own_statements(std::string sql, PgResultSink& sink,
                                                              bool single_row) {
  return send_and_read(true, std::move(sql), sink, single_row);
}

EngineResult<void> PgConn::pipeline_query(const std::string& sql) {
  if (holds_nul(sql)) return engine_fail(nul_statement());
  if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF) {
    replied_ = false;
    if (!PQenterPipelineMode(conn_)) return std::unexpected(connection_error());
  }
  // libpq sends at every sync; the socket holds it all until the flush, so
  // that everything queued goes out together.
  if (!corked_) corked_ = cork(PQsocket(conn_), true);
  if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    broken_ = true;
    return std::unexpected(connection_error());
  }
  queued_.push_back(false);
  return {};
}

EngineResult<void> PgConn::pipeline_sync() {
  if (!PQpipelineSync(conn_)) {
    broken_ = true;
    return std::unexpected(connection_error());
  }
  queued_.push_back(true);
  return {};
}

Task<EngineResult<void>> PgConn::pipeline_flush() {
  if (corked_) {
    cork(PQsocket(conn_), false);
    corked_ = false;
  }
  auto flushed = co_await flush();
  co_return flushed;
}

Task<EngineResult<void>> PgConn::pipeline_read(std::span<PgResultSink* const> sinks) {
  std::optional<DriverFailure> failure;
  // The connection ended: whatever is queued never comes.
  auto lost = [this] {
    broken_ = true;
    queued_.clear();
    return std::unexpected(connection_error());
  };
  std::size_t query = 0;
  while (!queued_.empty()) {
    const bool sync = queued_.front();
    if (!sync) rows_one_by_one(query < sinks.size() ? sinks[query] : nullptr);
    if (auto ready = co_await until_result_ready(); !ready) co_return ready;
    if (sync) {
      ResultPtr result(PQgetResult(conn_));
      if (!result || PQresultStatus(result.get()) != PGRES_PIPELINE_SYNC) {
        if (PQstatus(conn_) == CONNECTION_BAD) co_return lost();
        broken_ = true;
        co_return engine_fail(EngineError::query("the server's reply was out of order"));
      }
      replied_ = true;
      queued_.pop_front();
      break;
    }
    PgResultSink* sink = query < sinks.size() ? sinks[query] : nullptr;
    bool any = false;
    bool dropping = false;  // the sink stopped taking rows
    for (;;) {
      if (PQisBusy(conn_)) {
        if (auto ready = co_await until_result_ready(); !ready) co_return ready;
      }
      ResultPtr result(PQgetResult(conn_));
      if (!result) {
        if (any) break;
        if (PQstatus(conn_) == CONNECTION_BAD) co_return lost();
        // Every query has a result before its end.
        broken_ = true;
        co_return engine_fail(EngineError::query("the server's reply was out of order"));
      }
      any = true;
      if (replied_status(PQresultStatus(result.get()))) replied_ = true;
      switch (PQresultStatus(result.get())) {
        case PGRES_SINGLE_TUPLE:
          if (sink && !failure && !dropping) dropping = !sink->on_row(result.get());
          break;
        case PGRES_TUPLES_OK:
          if (sink && !failure) {
            sink->on_rows(result.get());
            sink->on_complete(result.get());
          }
          break;
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          if (sink && !failure) sink->on_complete(result.get());
          break;
        case PGRES_PIPELINE_ABORTED:
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          broken_ = true;
          queued_.clear();
          co_return engine_fail(EngineError::query("COPY is not supported here"));
        default:
          if (!failure) failure = pg_result_failure(result.get());
          if (PQstatus(conn_) == CONNECTION_BAD) {
            broken_ = true;
            queued_.clear();
            failure->kind = DriverFailure::Kind::Io;
            failure->code.reset();
            co_return engine_fail(EngineError::from_driver(*failure));
          }
          break;
      }
    }
    queued_.pop_front();
    ++query;
  }
  if (queued_.empty() && PQpipelineStatus(conn_) != PQ_PIPELINE_OFF && !PQexitPipelineMode(conn_)) {
    broken_ = true;
    co_return std::unexpected(connection_error());
  }
  if (failure) co_return engine_fail(EngineError::from_driver(*failure));
  co_return EngineResult<void>{};
}

Task<EngineResult<PgStreamEnd>> PgConn::send_and_read(bool simple, std::string sql,
                                                      PgResultSink& sink, bool single_row) {
  if (holds_nul(sql)) co_return engine_fail(nul_statement());
  replied_ = false;
  const int sent =
      simple ? PQsendQuery(conn_, sql.c_str())
             : PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  if (!sent) co_return std::unexpected(connection_error());
  if (single_row)
    PQsetSingleRowMode(conn_);
  else
    rows_one_by_one(&sink);
  auto flushed = co_await flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return co_await read_results(&sink, !single_row);
}

Task<bool> PgConn::drain() {
  if (!unread_ || broken_) co_return !broken_ && !unread_;
  auto rest = co_await read_results(nullptr);
  (void)rest;
  if (broken_) co_return false;
  unread_ = false;
  co_return true;
}

Task<PgBackendState> PgConn::wait_out(PgClock::time_point until) {
  PgDeadline bound(*this, until);
  // A wait that did not end ready either reached `until` or found the
  // connection failed.
  auto state_after = [this](const EngineError& e) {
    return e.kind == EngineErrorKind::Timeout && PQstatus(conn_) == CONNECTION_OK
               ? PgBackendState::Busy
               : PgBackendState::Gone;
  };
  if (PQstatus(conn_) != CONNECTION_OK) co_return PgBackendState::Gone;
  // The server answers only once it has the whole message.
  if (auto flushed = co_await flush(); !flushed) co_return state_after(flushed.error());
  for (;;) {
    // Rows that never stop coming are no answer either.
    if (PgClock::now() >= until) co_return PgBackendState::Busy;
    if (PQisBusy(conn_)) {
      if (!PQconsumeInput(conn_)) co_return PgBackendState::Gone;
      if (PQisBusy(conn_)) {
        if (!ssl_pending(conn_)) {
          auto ready = co_await wait(Wait::wait_read);
          if (!ready) co_return state_after(ready.error());
        }
        continue;
      }
    }
    ResultPtr result(PQgetResult(conn_));
    if (!result) break;
    switch (PQresultStatus(result.get())) {
      case PGRES_COPY_OUT:
        // The copy's data comes before its end.
        for (;;) {
          char* data = nullptr;
          const int n = PQgetCopyData(conn_, &data, 1);
          if (n > 0) {
            PQfreemem(data);
            if (PgClock::now() >= until) co_return PgBackendState::Busy;
            continue;
          }
          if (n == -1) break;
          if (n < -1) co_return PgBackendState::Gone;
          auto ready = co_await wait(Wait::wait_read);
          if (!ready) co_return state_after(ready.error());
          if (!PQconsumeInput(conn_)) co_return PgBackendState::Gone;
        }
        break;
      case PGRES_COPY_IN: {
        if (PQputCopyEnd(conn_, "the client gave up the statement") < 0)
          co_return PgBackendState::Gone;
        if (auto flushed = co_await flush(); !flushed) co_return state_after(flushed.error());
        break;
      }
      case PGRES_COPY_BOTH:
        co_return PgBackendState::Busy;
      default:
        break;
    }
  }
  co_return PQstatus(conn_) == CONNECTION_OK ? PgBackendState::Idle : PgBackendState::Gone;
}

namespace {

class DescribeSink : public PgResultSink {
 public:
  bool on_row(const PGresult*) override { return true; }
  void on_complete(const PGresult* result) override { columns = pg_result_columns(result); }
  std::vector<Column> columns;
};

}  // namespace

Task<EngineResult<std::vector<Column>>> PgConn::describe(std::string sql) {
  if (holds_nul(sql)) co_return engine_fail(nul_statement());
  replied_ = false;
  if (!PQsendPrepare(conn_, "", sql.c_str(), 0, nullptr)) {
    co_return std::unexpected(connection_error());
  }
  auto flushed = co_await flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  auto prepared = co_await read_results(nullptr);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  if (!PQsendDescribePrepared(conn_, "")) co_return std::unexpected(connection_error());
  flushed = co_await flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  DescribeSink sink;
  auto described = co_await read_results(&sink);
  if (!described) co_return std::unexpected(std::move(described.error()));
  co_return std::move(sink.columns);
}

}  // namespace rz
