// The Connector/C connection: options, the non-blocking call loop over asio
// socket waits, streaming results, statement description and reset.
//
// Every blocking library call used here has a _start/_cont pair. A _start
// either finishes at once (0) or answers the events it waits for; the loop
// in `finish` waits for them on the library's socket and calls _cont until
// the call is done. The socket belongs to the library: each wait wraps it
// in an asio descriptor for that wait only and releases it afterwards, so
// asio never closes it and a socket the library replaced during connect is
// simply picked up on the next wait.
#include "engines/mysql/mysql_conn.h"

#include <errmsg.h>
#include <mysql.h>
// The library's socket layer; it needs mysql.h first.
#include <ma_pvio.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace rz {

namespace {

// The library's process-wide set-up is not thread-safe; it runs once before
// the first handle is made.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The login methods a session without TLS may answer: each proves the
// password without sending it. mysql_clear_password and the PAM dialog
// send it as it is, so a server asking for them (a fake one on the path
// does exactly that) is refused before the password goes out.
constexpr const char* kPlainTextAuthPlugins =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519,"
    "auth_gssapi_client,mysql_old_password";

// How long the replies a clean-up left unread may take to come in.
constexpr auto kSettleLimit = std::chrono::seconds(10);

// How long calls may complete without waiting before the task gives its
// executor a turn.
constexpr auto kTurnEvery = std::chrono::milliseconds(20);

// The library's own stack for a suspended call; TLS handshakes run on it.
constexpr std::size_t kAsyncStackBytes = 256 * 1024;

// Waits without a deadline still get a timer; a year stands in for never.
MySqlConn::Deadline bounded(MySqlConn::Deadline d) {
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
  return d < far ? d : far;
}

bool is_io_error(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_SOCKET_CREATE_ERROR:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
      return true;
    default:
      return false;
  }
}

// The server closed the connection, or says it is closing it: whatever was
// sent did not run.
bool is_closed_by_server(unsigned code) {
  constexpr unsigned kConnectionKilled = 1927;    // MariaDB's killed connection
  constexpr unsigned kServerShutdown = 1053;      // the server is shutting down
  constexpr unsigned kInteractionTimeout = 4031;  // MySQL's idle-time close
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_SERVER_LOST_EXTENDED || code == kConnectionKilled || code == kServerShutdown ||
         code == kInteractionTimeout;
}

EngineError driver_error(unsigned code, const char* message) {
  DriverFailure f;
  f.message = message ? message : "";
  if (code == CR_SSL_CONNECTION_ERROR) {
    f.kind = DriverFailure::Kind::Tls;
  } else if (is_io_error(code)) {
    f.kind = DriverFailure::Kind::Io;
  } else if ((code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
             (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR) || code == 0) {
    f.kind = DriverFailure::Kind::Other;
  } else {
    f.kind = DriverFailure::Kind::Server;
    f.code = std::to_string(code);
  }
  return EngineError::from_driver(f);
}

// Releases the library's socket from an asio descriptor before the
// descriptor goes, whatever way the wait ends.
struct Released {
  asio::posix::stream_descriptor& sd;
  ~Released() {
    if (sd.is_open()) sd.release();
  }
};

}  // namespace

MySqlTlsMode mysql_tls_mode(const ConnectSpec& spec, const std::optional<TlsPlan>& plan) {
  if (!plan) return MySqlTlsMode::Disabled;
  if (plan->trust != "ca" || !plan->builtin_roots) return MySqlTlsMode::Required;
  if (!present(spec.tls_name) || *spec.tls_name == spec.host) return MySqlTlsMode::VerifyIdentity;
  return MySqlTlsMode::VerifyCa;
}

MySqlConnectOptions mysql_connect_options(const ConnectSpec& spec,
                                          const std::optional<TlsPlan>& plan,
                                          std::optional<std::string> leaf_sha1) {
  MySqlConnectOptions o;
  o.host = spec.host;
  o.port = spec.port;
  o.user = present(spec.user) ? *spec.user : "root";
  if (present(spec.password)) o.password = spec.password;
  if (present(spec.database)) o.database = spec.database;
  o.tls = mysql_tls_mode(spec, plan);
  if (plan && leaf_sha1 && !leaf_sha1->empty()) o.peer_sha1 = std::move(leaf_sha1);
  return o;
}

MySqlConn::MySqlConn(Private, st_mysql* mysql) : mysql_(mysql) {}

MySqlConn::~MySqlConn() {
  if (!mysql_) return;
  // A half-done call or unread rows: nothing more is read from the server,
  // so freeing and closing below never wait on it.
  if (spent_ || res_ != nullptr) shut_down();
  if (res_ != nullptr) mysql_free_result(res_);
  mysql_close(mysql_);
  // Closing the connection detached the statement from it, so this only
  // frees its memory.
  if (stmt_ != nullptr) mysql_stmt_close(stmt_);
}

void MySqlConn::shut_down() {
  spent_ = true;
  if (shut_) return;
  shut_ = true;
  const my_socket fd = mysql_get_socket(mysql_);
  if (fd < 0) return;
  // The close that follows resets the connection instead of ending it in
  // order: a server still sending a result (one stopped at the row cap)
  // would otherwise wait, blocked on a window that never opens, until its
  // write time-out, holding its thread and what the statement locked.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(fd, SHUT_RDWR);
}

EngineError MySqlConn::last_error() const {
  last_errno_ = mysql_errno(mysql_);
  server_closed_ = is_closed_by_server(last_errno_);
  return driver_error(mysql_errno(mysql_), mysql_error(mysql_));
}

EngineError MySqlConn::spent_error() const {
  return EngineError::from_driver({DriverFailure::Kind::Other, std::nullopt,
                                   "the connection was left in the middle of a call"});
}

int MySqlConn::resume(Op op, int events) {
  switch (op) {
    case Op::Connect:
      return mysql_real_connect_cont(&ret_conn_, mysql_, events);
    case Op::Query:
      return mysql_real_query_cont(&ret_int_, mysql_, events);
    case Op::FetchRow:
      return mysql_fetch_row_cont(&ret_row_, res_, events);
    case Op::NextResult:
      return mysql_next_result_cont(&ret_int_, mysql_, events);
    case Op::FreeResult:
      return mysql_free_result_cont(res_, events);
    case Op::Ping:
      return mysql_ping_cont(&ret_int_, mysql_, events);
    case Op::Reset:
      return mysql_reset_connection_cont(&ret_int_, mysql_, events);
    case Op::StmtPrepare:
      return mysql_stmt_prepare_cont(&ret_int_, stmt_, events);
    case Op::StmtClose:
      return mysql_stmt_close_cont(&ret_bool_, stmt_, events);
    case Op::SendQuery:
      return mysql_send_query_cont(&ret_int_, mysql_, events);
    case Op::ReadResult:
      return mysql_read_query_result_cont(&ret_bool_, mysql_, events);
    case Op::None:
      break;
  }
  return 0;
}

Task<bool> MySqlConn::finish(Op op, int status, Deadline deadline) {
  if (status == 0) {
    // Rows that stream in faster than they are read never make the call
    // wait, so now and then the deadline is looked at here and the task
    // lets its executor run what is queued for it: a stop arrives that way.
    const auto now = std::chrono::steady_clock::now();
    if (now < next_turn_) co_return true;
    next_turn_ = now + kTurnEvery;
    if (now >= deadline) {
      spent_ = true;
      co_return false;
    }
    co_await asio::post(asio::use_awaitable);
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      spent_ = true;
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return true;
  }
  // Until the call is done the connection can do nothing else; if this
  // task stops waiting, it stays that way.
  spent_ = true;
  auto ex = co_await asio::this_coro::executor;
  while (status != 0) {
    Deadline until = bounded(deadline);
    bool library_timer = false;
    if (status & MYSQL_WAIT_TIMEOUT) {
      const auto lib = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
      if (lib < until) {
        until = lib;
        library_timer = true;
      }
    }
    asio::steady_timer timer(ex, until);
    const bool want_read = (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0;
    const bool want_write = (status & MYSQL_WAIT_WRITE) != 0;
    const my_socket fd = mysql_get_socket(mysql_);
    int events = 0;
    bool timed_out = false;
    if ((want_read || want_write) && fd >= 0) {
      asio::posix::stream_descriptor sd(ex, fd);
      Released released{sd};
      using W = asio::posix::stream_descriptor::wait_type;
      // The waits race as plain operations, each ending with its error
      // code: the one that loses is cancelled without an exception thrown
      // inside it, which the exchange would otherwise pay on every wait.
      namespace ex_ns = asio::experimental;
      // The first of them to succeed, in the order they ended.
      auto winner = [](const auto& order, const auto& codes) -> std::optional<std::size_t> {
        for (std::size_t i : order)
          if (!codes[i]) return i;
        return std::nullopt;
      };
      std::optional<std::size_t> won;
      if (want_read && want_write) {
        auto [order, read_ec, write_ec, timer_ec] =
            co_await ex_ns::make_parallel_group(sd.async_wait(W::wait_read, asio::deferred),
                                                sd.async_wait(W::wait_write, asio::deferred),
                                                timer.async_wait(asio::deferred))
                .async_wait(ex_ns::wait_for_one_success(), asio::use_awaitable);
        won = winner(order, std::array{read_ec, write_ec, timer_ec});
        if (won == 0) events = MYSQL_WAIT_READ;
        if (won == 1) events = MYSQL_WAIT_WRITE;
        timed_out = won == 2;
      } else {
        auto [order, socket_ec, timer_ec] =
            co_await ex_ns::make_parallel_group(
                sd.async_wait(want_read ? W::wait_read : W::wait_write, asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(ex_ns::wait_for_one_success(), asio::use_awaitable);
        won = winner(order, std::array{socket_ec, timer_ec});
        if (won == 0) events = want_read ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE;
        timed_out = won == 1;
      }
      // No wait succeeded: the task itself was cancelled, and it ends as
      // a cancelled wait ends, with the connection left spent.
      if (!won) throw boost::system::system_error(asio::error::operation_aborted);
    } else {
      co_await timer.async_wait(asio::use_awaitable);
      timed_out = true;
    }
    if (timed_out) {
      if (!library_timer) co_return false;
      events = MYSQL_WAIT_TIMEOUT;
    }
    status = resume(op, events);
  }
  spent_ = shut_;
  co_return true;
}

Task<EngineResult<std::unique_ptr<MySqlConn>>> MySqlConn::open(MySqlConnectOptions o,
                                                               Deadline deadline) {
  init_library();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) {
    co_return std::unexpected(EngineError::from_driver(
        {DriverFailure::Kind::Other, std::nullopt, "out of memory for a MySQL connection"}));
  }
  auto conn = std::make_unique<MySqlConn>(Private{}, m);

  const std::size_t stack = kAsyncStackBytes;
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, &stack);
  // Always TCP: "localhost" would otherwise mean the server's local socket,
  // which is not what the TLS step looked at.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  const unsigned no_local_files = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  // The driver reads this one setting in seconds for the TCP connect but
  // hands it on as milliseconds to each wait of the TLS handshake, so a
  // handshake that takes longer than a few milliseconds on a busy machine
  // would fail as timed out. It gets the time left in milliseconds: the
  // TLS waits are then bounded right, and the TCP connect's far longer
  // bound never matters, since our own deadline ends every wait (kept
  // below what the driver's millisecond arithmetic can hold).
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      bounded(deadline) - std::chrono::steady_clock::now());
  const unsigned connect_timeout =
      static_cast<unsigned>(std::clamp<long long>(left.count() + 1, 1, 2'000'000));
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);

  if (o.tls != MySqlTlsMode::Disabled) {
    const my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    // The driver's own check always includes the host name, so it serves
    // the full check only; "CA only" (a tunnel forward) rests on the pin to
    // the certificate the TLS step verified for the server's own name.
    const my_bool verify = o.tls == MySqlTlsMode::VerifyIdentity ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (o.peer_sha1) mysql_optionsv(m, MARIADB_OPT_TLS_PEER_FP, o.peer_sha1->c_str());
  } else if (mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kPlainTextAuthPlugins) != 0) {
    co_return std::unexpected(EngineError::from_driver(
        {DriverFailure::Kind::Other, std::nullopt, "cannot restrict the login methods"}));
  }

  // No CLIENT_MULTI_STATEMENTS, no CLIENT_LOCAL_FILES: one statement per
  // text, and no file requests from the server.
  const unsigned long flags = CLIENT_MULTI_RESULTS;
  const char* password = o.password ? o.password->c_str() : nullptr;
  const char* database = o.database ? o.database->c_str() : nullptr;
  const int status = mysql_real_connect_start(&conn->ret_conn_, m, o.host.c_str(), o.user.c_str(),
                                              password, database, o.port, nullptr, flags);
  if (!co_await conn->finish(Op::Connect, status, deadline))
    co_return std::unexpected(EngineError::timeout());
  if (conn->ret_conn_ == nullptr) {
    // The library's own text names the wrong plugin; say what happened.
    if (mysql_errno(m) == CR_PLUGIN_NOT_ALLOWED) {
      co_return std::unexpected(EngineError::connect(
          "the server asked for the password in plain text on a connection without TLS; "
          "refused"));
    }
    co_return std::unexpected(conn->last_error());
  }
  co_return conn;
}

Task<bool> MySqlConn::ping() {
  if (!co_await end_clean_up()) co_return false;
  const int status = mysql_ping_start(&ret_int_, mysql_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (!co_await finish(Op::Ping, status, deadline)) co_return false;
  co_return ret_int_ == 0;
}

Task<EngineResult<void>> MySqlConn::query(std::string sql, Deadline deadline) {
  if (owed_ > 0 && !(co_await read_owed(deadline))) co_return std::unexpected(spent_error());
  if (!usable()) co_return std::unexpected(spent_error());
  in_force_.clear();
  field_count_ = 0;
  row_.clear();
  ahead_failed_ = false;
  server_closed_ = false;
  if (!ahead_.empty()) co_return co_await query_after_ahead(std::move(sql), deadline);
  const int status = mysql_real_query_start(&ret_int_, mysql_, sql.data(), sql.size());
  if (!co_await finish(Op::Query, status, deadline))
    co_return std::unexpected(EngineError::timeout());
  if (ret_int_ != 0) co_return std::unexpected(last_error());
  ++replies_;
  take_result();
  if (field_count_ > 0 && res_ == nullptr) co_return std::unexpected(last_error());
  co_return EngineResult<void>{};
}

void MySqlConn::send_ahead(std::string sql, bool may_fail) {
  ahead_.push_back(Ahead{std::move(sql), may_fail});
}

void MySqlConn::take_result() {
  field_count_ = mysql_field_count(mysql_);
  if (field_count_ > 0) res_ = mysql_use_result(mysql_);
}

Task<EngineResult<void>> MySqlConn::send(const std::string& sql, Deadline deadline) {
  const int status = mysql_send_query_start(&ret_int_, mysql_, sql.data(), sql.size());
  if (!co_await finish(Op::SendQuery, status, deadline))
    co_return std::unexpected(EngineError::timeout());
  if (ret_int_ != 0) co_return std::unexpected(last_error());
  co_return EngineResult<void>{};
}

Task<EngineResult<void>> MySqlConn::read_reply(Deadline deadline) {
  field_count_ = 0;
  row_.clear();
  const int status = mysql_read_query_result_start(&ret_bool_, mysql_);
  if (!co_await finish(Op::ReadResult, status, deadline))
    co_return std::unexpected(EngineError::timeout());
  if (ret_bool_ != 0) co_return std::unexpected(last_error());
  ++replies_;
  take_result();
  if (field_count_ > 0 && res_ == nullptr) co_return std::unexpected(last_error());
  co_return EngineResult<void>{};
}

Task<EngineResult<void>> MySqlConn::drain(Deadline deadline) {
  for (;;) {
    for (;;) {
      auto row = co_await fetch_row(deadline);
      if (!row) co_return std::unexpected(std::move(row.error()));
      if (!*row) break;
    }
    auto more = co_await next_result(deadline);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  co_return EngineResult<void>{};
}

// Every statement is one command: the server reads the next only once it
// has answered the one before, so the replies come back in order.
Task<EngineResult<void>> MySqlConn::query_after_ahead(std::string sql, Deadline deadline) {
  std::vector<Ahead> ahead = std::exchange(ahead_, {});
  // A send or read that fails before every reply is read leaves the
  // stream in between: the connection is not used again.
  for (const Ahead& a : ahead) {
    auto sent = co_await send(a.sql, deadline);
    if (!sent) {
      broken_ = true;
      co_return sent;
    }
  }
  auto sent = co_await send(sql, deadline);
  if (!sent) {
    broken_ = true;
    co_return sent;
  }
  std::optional<EngineError> failed;
  for (const Ahead& a : ahead) {
    auto read = co_await read_reply(deadline);
    if (read) read = co_await drain(deadline);
    if (read) continue;
    if (spent_ || server_closed_ || res_ != nullptr) {
      broken_ = true;
      co_return read;
    }
    // An interrupted statement was the target of a stop: never passed over.
    constexpr unsigned kInterrupted = 1317;
    const bool interrupted = last_errno_ == kInterrupted;
    if (a.may_fail && !interrupted) refused_ahead_ = true;
    if ((!a.may_fail || interrupted) && !failed) failed = std::move(read.error());
  }
  auto read = co_await read_reply(deadline);
  if (!failed) co_return read;
  // The statement ran all the same; what it gave is dropped.
  if (read) read = co_await drain(deadline);
  if (!read && !usable()) co_return read;
  ahead_failed_ = true;
  co_return std::unexpected(std::move(*failed));
}

Task<EngineResult<void>> MySqlConn::send_queue(Deadline deadline) {
  if (ahead_.empty()) co_return EngineResult<void>{};
  // The last of the queue goes as the query that carries the others.
  std::string last = std::move(ahead_.back().sql);
  const bool may_fail = ahead_.back().may_fail;
  ahead_.pop_back();
  auto done = co_await query(std::move(last), deadline);
  if (done) done = co_await drain(deadline);
  if (!done && may_fail && !ahead_failed_ && usable()) {
    refused_ahead_ = true;
    co_return EngineResult<void>{};
  }
  co_return done;
}

std::vector<MySqlField> MySqlConn::fields() const {
  std::vector<MySqlField> out;
  if (res_ == nullptr) return out;
  const unsigned n = mysql_num_fields(res_);
  const MYSQL_FIELD* f = mysql_fetch_fields(res_);
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(MySqlField{std::string_view(f[i].name, f[i].name_length),
                             static_cast<std::uint8_t>(f[i].type), f[i].flags, f[i].length});
  }
  return out;
}

std::uint64_t MySqlConn::affected_rows() const {
  const my_ulonglong n = mysql_affected_rows(mysql_);
  return n == static_cast<my_ulonglong>(-1) ? 0 : n;
}

void MySqlConn::load_row(unsigned long* lengths, char** values) {
  const unsigned n = mysql_num_fields(res_);
  row_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    row_[i] = values[i] == nullptr ? RawValue::null() : RawValue{values[i], lengths[i], false};
  }
}

Task<EngineResult<void>> MySqlConn::free_result(Deadline deadline) {
  if (res_ == nullptr) co_return EngineResult<void>{};
  const int status = mysql_free_result_start(res_);
  if (!co_await finish(Op::FreeResult, status, deadline))
    co_return std::unexpected(EngineError::timeout());
  res_ = nullptr;
  co_return EngineResult<void>{};
}

Task<EngineResult<bool>> MySqlConn::fetch_row(Deadline deadline) {
  if (res_ == nullptr) co_return false;
  if (spent_) co_return std::unexpected(spent_error());
  const int status = mysql_fetch_row_start(&ret_row_, res_);
  // A row at hand (the usual case while a result streams in) is taken
  // without going through finish, until a turn of the executor is due.
  if ((status != 0 || std::chrono::steady_clock::now() >= next_turn_) &&
      !co_await finish(Op::FetchRow, status, deadline))
    co_return std::unexpected(EngineError::timeout());
  if (ret_row_ == nullptr) {
    // The end of the rows, or an error the server sent instead of more.
    std::optional<EngineError> failed;
    if (mysql_errno(mysql_) != 0) failed = last_error();
    auto freed = co_await free_result(deadline);
    if (failed) co_return std::unexpected(std::move(*failed));
    if (!freed) co_return std::unexpected(std::move(freed.error()));
    co_return false;
  }
  load_row(mysql_fetch_lengths(res_), ret_row_);
  co_return true;
}

Task<EngineResult<bool>> MySqlConn::next_result(Deadline deadline) {
  if (!usable()) co_return std::unexpected(spent_error());
  field_count_ = 0;
  if (!mysql_more_results(mysql_)) co_return false;
  const int status = mysql_next_result_start(&ret_int_, mysql_);
  if (!co_await finish(Op::NextResult, status, deadline))
    co_return std::unexpected(EngineError::timeout());
  if (ret_int_ > 0) co_return std::unexpected(last_error());
  if (ret_int_ < 0) co_return false;
  field_count_ = mysql_field_count(mysql_);
  if (field_count_ > 0) {
    res_ = mysql_use_result(mysql_);
    if (res_ == nullptr) co_return std::unexpected(last_error());
  }
  co_return true;
}

Task<EngineResult<void>> MySqlConn::exec(std::string sql, Deadline deadline) {
  auto sent = co_await query(std::move(sql), deadline);
  if (!sent) co_return sent;
  co_return co_await drain(deadline);
}

Task<EngineResult<std::vector<Column>>> MySqlConn::describe(std::string sql, Deadline deadline) {
  if (owed_ > 0 && !(co_await read_owed(deadline))) co_return std::unexpected(spent_error());
  if (!usable()) co_return std::unexpected(spent_error());
  in_force_.clear();
  auto queued = co_await send_queue(deadline);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  stmt_ = mysql_stmt_init(mysql_);
  if (stmt_ == nullptr) co_return std::unexpected(last_error());
  int status = mysql_stmt_prepare_start(&ret_int_, stmt_, sql.data(), sql.size());
  if (!co_await finish(Op::StmtPrepare, status, deadline))
    co_return std::unexpected(EngineError::timeout());
  EngineResult<std::vector<Column>> out;
  if (ret_int_ != 0) {
    out = std::unexpected(driver_error(mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_)));
  } else if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_)) {
    // The metadata came with the preparation: reading it needs no traffic.
    const unsigned n = mysql_num_fields(meta);
    const MYSQL_FIELD* f = mysql_fetch_fields(meta);
    std::vector<MySqlField> fields;
    fields.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      fields.push_back(MySqlField{std::string_view(f[i].name, f[i].name_length),
                                  static_cast<std::uint8_t>(f[i].type), f[i].flags, f[i].length});
    }
    out = mysql_columns(fields);
    mysql_free_result(meta);
  }
  status = mysql_stmt_close_start(&ret_bool_, stmt_);
  const bool closed = co_await finish(Op::StmtClose, status, deadline);
  // A close left half-way must not be repeated: the handle is forgotten
  // either way (at worst its memory stays behind).
  stmt_ = nullptr;
  if (!closed) co_return std::unexpected(EngineError::timeout());
  co_return out;
}

Task<EngineResult<void>> MySqlConn::reset(Deadline deadline) {
  if (owed_ > 0 && !(co_await read_owed(deadline))) co_return std::unexpected(spent_error());
  if (!usable()) co_return std::unexpected(spent_error());
  in_force_.clear();
  // What was queued would be undone by the reset.
  ahead_.clear();
  server_closed_ = false;
  const int status = mysql_reset_connection_start(&ret_int_, mysql_);
  if (!co_await finish(Op::Reset, status, deadline))
    co_return std::unexpected(EngineError::timeout());
  if (ret_int_ != 0) co_return std::unexpected(last_error());
  ++replies_;
  co_return EngineResult<void>{};
}

Task<EngineResult<void>> MySqlConn::reset_then(std::vector<std::string> then, Deadline deadline) {
  // A prepared statement still open would have to be told of the reset,
  // as the library's own reset does.
  if (then.empty() || stmt_ != nullptr || !usable() || owed_ > 0) {
    auto done = co_await reset(deadline);
    for (std::string& sql : then) {
      if (!done) break;
      done = co_await exec(std::move(sql), deadline);
    }
    if (done) in_force_ = std::move(then);
    co_return done;
  }
  auto sent = co_await send_reset_then(std::move(then), deadline);
  if (!sent) co_return sent;
  co_return co_await read_owed(deadline);
}

Task<EngineResult<void>> MySqlConn::send_reset_then(std::vector<std::string> then,
                                                    Deadline deadline) {
  if (stmt_ != nullptr || !usable() || owed_ > 0) co_return std::unexpected(spent_error());
  ahead_.clear();
  in_force_.clear();
  server_closed_ = false;
  // The library has no call that sends the reset without waiting for its
  // reply, so its command goes out through the library's own command
  // writer (TLS and packet numbering included) with the reply left
  // unread. Outside a non-blocking call that writer puts the socket in
  // blocking mode; a command of one byte never waits for room in the send
  // buffer, and the socket is put back at once, since every later wait is
  // the non-blocking calls' own.
  MARIADB_PVIO* pvio = mysql_->net.pvio;
  if (pvio == nullptr || pvio->methods == nullptr || pvio->methods->blocking == nullptr) {
    broken_ = true;
    co_return std::unexpected(spent_error());
  }
  const int wrote =
      mysql_->methods->db_command(mysql_, COM_RESET_CONNECTION, nullptr, 0, 1, nullptr);
  pvio->methods->blocking(pvio, 0, nullptr);
  // A failure from here on leaves replies unread in between.
  if (wrote != 0) {
    broken_ = true;
    co_return std::unexpected(last_error());
  }
  for (const std::string& sql : then) {
    auto sent = co_await send(sql, deadline);
    if (!sent) {
      broken_ = true;
      co_return sent;
    }
  }
  owed_ = 1 + then.size();
  owed_settings_ = std::move(then);
  co_return EngineResult<void>{};
}

Task<EngineResult<void>> MySqlConn::read_owed(Deadline deadline) {
  if (owed_ == 0) co_return EngineResult<void>{};
  const std::size_t settings = owed_ - 1;
  owed_ = 0;
  // The reset answers with a plain OK, which the library reads as the
  // reply of a statement without rows.
  auto read = co_await read_reply(deadline);
  for (std::size_t i = 0; read && i < settings; ++i) {
    read = co_await read_reply(deadline);
    if (read) read = co_await drain(deadline);
  }
  // A reply that failed or was not read: the session is not known to be
  // clean, and the connection is never used again.
  if (!read) {
    broken_ = true;
    owed_settings_.clear();
    co_return read;
  }
  in_force_ = std::exchange(owed_settings_, {});
  co_return read;
}

Task<bool> MySqlConn::end_clean_up() {
  if (owed_ == 0) co_return usable();
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  auto read = co_await read_owed(deadline);
  co_return read&& usable();
}

std::uint32_t MySqlConn::server_status() const {
  unsigned int status = 0;
  mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return status;
}

bool MySqlConn::in_transaction() const { return (server_status() & SERVER_STATUS_IN_TRANS) != 0; }

std::optional<std::string> MySqlConn::current_database() const {
  const char* schema = nullptr;
  if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SCHEMA, &schema) != 0 || schema == nullptr)
    return std::nullopt;
  return std::string(schema);
}

std::string MySqlConn::server_version() const {
  const char* v = mysql_get_server_info(mysql_);
  return v ? v : "";
}

}  // namespace rz
