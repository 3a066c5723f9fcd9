// Opening a Redis connection and the exchanges on it.
#include "engines/redis/conn.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "engines/redis/resp.h"

namespace rz {

namespace {

// Size of the read buffer, and the unit for how much write buffer a connection keeps: flush asks
// to release it above 16 times this, 128 KiB.
constexpr std::size_t kBufferBytes = 8 * 1024;

EngineError io_error(const boost::system::error_code& ec) {
  return engine_error_from_io(static_cast<std::error_code>(ec));
}

// Turns "[::1]" into "::1", since the resolver takes an IPv6 address without its brackets.
std::string_view bare_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

// The host is taken by value because the task outlives the caller's expression while it waits.
// When the name has several addresses they are tried in turn until one connects.
Task<EngineResult<RespConn::Tcp>> open_tcp(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(ex);
  auto found = co_await resolver.async_resolve(host, std::to_string(port),
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return engine_fail(io_error(ec));
  RespConn::Tcp sock(ex);
  co_await asio::async_connect(sock, found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return engine_fail(io_error(ec));
  sock.set_option(asio::ip::tcp::no_delay(true), ec);  // a failure only costs latency
  co_return std::move(sock);
}

Task<EngineResult<std::unique_ptr<RespConn::Tls>>> open_tls(RespConn::Tcp tcp, RedisTls tls) {
  auto stream = std::make_unique<RespConn::Tls>(std::move(tcp), *tls.context);
  // The server name travels in the first handshake message, so it has to be set before
  // async_handshake. TLS allows only host names there, so an IP address is left out.
  if (!tls.server_name_is_ip) {
    SSL_set_tlsext_host_name(stream->native_handle(), tls.server_name.c_str());
  }
  boost::system::error_code ec;
  co_await stream->async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return engine_fail(EngineError::connect("TLS: " + ec.message()));
  co_return std::move(stream);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// A missing, empty or "default" user gives the one-argument AUTH, and only when there is a
// password. A named user is always sent, so user "app" without a password gives AUTH app and an
// empty string. No value means that no AUTH is needed.
std::optional<std::vector<std::string>> redis_auth_command(const RedisParams& params) {
  const bool named_user = params.user && !params.user->empty() && *params.user != "default";
  const bool password = params.password && !params.password->empty();
  if (named_user)
    return std::vector<std::string>{"AUTH", *params.user, params.password.value_or("")};
  if (password) return std::vector<std::string>{"AUTH", *params.password};
  return std::nullopt;
}

// Each constructor sets one of the two streams, and the methods choose by testing tls_ first.
RespConn::RespConn(Tcp tcp) : tcp_(std::move(tcp)), in_(kBufferBytes) {}
RespConn::RespConn(std::unique_ptr<Tls> tls) : tls_(std::move(tls)), in_(kBufferBytes) {}

// Closes the socket directly, with no TLS closing exchange, because a destructor cannot wait for
// one. Errors are dropped as there is nobody to report them to.
RespConn::~RespConn() {
  boost::system::error_code ignored;
  if (tls_) {
    tls_->lowest_layer().close(ignored);
  } else if (tcp_) {
    tcp_->close(ignored);
  }
}

Task<EngineResult<void>> RespConn::flush() {
  boost::system::error_code ec;
  if (tls_) {
    co_await asio::async_write(*tls_, asio::buffer(out_),
                               asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(*tcp_, asio::buffer(out_),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  // Cleared before the error is looked at, so a failed write leaves no old bytes to go out ahead
  // of a later command.
  out_.clear();
  if (out_.capacity() > 16 * kBufferBytes) out_.shrink_to_fit();
  if (ec) co_return engine_fail(io_error(ec));
  co_return EngineResult<void>{};
}

// Has three outcomes: no value when more bytes are needed, an error when the reader refuses the
// bytes, or one complete reply. It never waits.
std::optional<EngineResult<RespReply>> RespConn::buffered_reply() {
  if (in_begin_ >= in_end_) return std::nullopt;
  std::string_view view(in_.data() + in_begin_, in_end_ - in_begin_);
  const std::size_t before = view.size();
  RespReply reply;
  auto r = reader_.feed(view, reply);
  // The reader shortens the view by what it used: with 30 bytes before and 20 left, the start
  // moves by 10. It moves for an unfinished reply too, so the part already read lives in reader_
  // and not in this buffer.
  in_begin_ += before - view.size();
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r) return reply;
  return std::nullopt;
}

Task<EngineResult<void>> RespConn::fill() {
  for (;;) {
    // The new bytes overwrite the buffer from its start, so fill may run only once the reader has
    // used everything in it; unread bytes would be lost.
    in_begin_ = in_end_ = 0;
    boost::system::error_code ec;
    std::size_t n;
    if (tls_) {
      n = co_await tls_->async_read_some(asio::buffer(in_),
                                         asio::redirect_error(asio::use_awaitable, ec));
    } else {
      n = co_await tcp_->async_read_some(asio::buffer(in_),
                                         asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::interrupted) continue;
    // A TLS peer that closes without the closing message gives stream_truncated, treated here like
    // a plain end of stream. The reader supplies the error for both.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return engine_fail(reader_.end_of_stream());
    }
    if (ec) co_return engine_fail(io_error(ec));
    in_end_ = n;
    co_return EngineResult<void>{};
  }
}

Task<EngineResult<RespReply>> RespConn::read_reply() {
  for (;;) {
    // The buffer is tried first, because one read may have brought several replies and waiting for
    // more bytes could then block for nothing.
    if (auto r = buffered_reply()) co_return std::move(*r);
    auto filled = co_await fill();
    if (!filled) co_return std::unexpected(std::move(filled.error()));
  }
}

// Replies carry no mark of their command and are matched by order alone. A call abandoned before
// its reply is read, as by a time limit, leaves that reply to be taken for the next command's, so
// such a connection must not be used again.
Task<EngineResult<RespReply>> RespConn::roundtrip(std::vector<std::string> args) {
  encode_resp_command(out_, args);
  auto sent = co_await flush();
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await read_reply();
}

Task<EngineResult<RespConn::BudgetedReply>> RespConn::roundtrip_within(
    std::vector<std::string> args, ReplyBudget budget) {
  // The default budget is put back whether or not the exchange succeeded, so later commands are
  // not held to this one's limits.
  const ReplyBudget usual;
  reader_.set_budget(budget);
  auto reply = co_await roundtrip(std::move(args));
  reader_.set_budget(usual);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return BudgetedReply{std::move(*reply), reader_.budget().truncated};
}

Task<EngineResult<RespReply>> RespConn::call(std::vector<std::string_view> args) {
  // Copies the arguments so the task owns them while it waits; the viewed text must stay valid
  // until this line has run.
  std::vector<std::string> owned(args.begin(), args.end());
  co_return co_await roundtrip(std::move(owned));
}

// Encodes all the commands into one buffer so they go out in one write instead of waiting for a
// reply after each.
Task<EngineResult<std::vector<RespReply>>> RespConn::pipeline(
    std::vector<std::vector<std::string>> cmds) {
  std::string encoded;
  for (const auto& c : cmds) encode_resp_command(encoded, c);
  co_return co_await pipeline_encoded(std::move(encoded), cmds.size());
}

// The count must equal the number of commands encoded. Too high, and the loop waits for a reply
// that is not coming; too low, and the surplus replies are left for the next call.
Task<EngineResult<std::vector<RespReply>>> RespConn::pipeline_encoded(std::string commands,
                                                                      std::size_t count) {
  if (out_.empty())
    out_ = std::move(commands);
  else
    out_ += commands;
  auto sent = co_await flush();
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  std::vector<RespReply> replies;
  replies.reserve(count);
  // The replies already read are taken from the buffer in this loop; the
  // task waits only when the buffer runs dry.
  while (replies.size() < count) {
    if (auto r = buffered_reply()) {
      // A failure of the connection or the reader discards the replies gathered so far. An error
      // reply from the server is not such a failure: it takes its place in the list, and the
      // caller has to check its kind.
      if (!*r) co_return std::unexpected(std::move(r->error()));
      replies.push_back(std::move(**r));
      continue;
    }
    auto filled = co_await fill();
    if (!filled) co_return std::unexpected(std::move(filled.error()));
  }
  co_return replies;
}

// Skips the exchange when the database is already the selected one. db_ changes only after the
// server accepts, so a refused SELECT leaves it matching the server. A SELECT sent through
// roundtrip is not noticed here.
Task<EngineResult<void>> RespConn::select_db(std::int32_t db) {
  if (db == db_) co_return EngineResult<void>{};
  std::vector<std::string> select{"SELECT", std::to_string(db)};
  auto r = co_await roundtrip(std::move(select));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->kind == RespReply::Kind::Error) co_return engine_fail(EngineError::query(r->text));
  db_ = db;
  co_return EngineResult<void>{};
}

Task<EngineResult<std::unique_ptr<RespConn>>> redis_connect(RedisParams params,
                                                            RedisConnectCheck check) {
  // The time limit applies to each step and not to the whole: with a limit of 5 seconds, TCP, TLS,
  // AUTH and PING together may take up to 20.
  auto tcp = co_await with_time_limit(params.timeout,
                                      open_tcp(std::string(bare_host(params.host)), params.port));
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  std::unique_ptr<RespConn> conn;
  if (params.tls) {
    auto tls = co_await with_time_limit(params.timeout, open_tls(std::move(*tcp), *params.tls));
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    conn = std::make_unique<RespConn>(std::move(*tls));
  } else {
    conn = std::make_unique<RespConn>(std::move(*tcp));
  }

  // Goes before the PING, since a server that requires a password would refuse that. An early
  // return destroys conn, which closes the socket.
  if (auto auth = redis_auth_command(params)) {
    auto r = co_await with_time_limit(params.timeout, conn->roundtrip(std::move(*auth)));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->kind == RespReply::Kind::Error) co_return engine_fail(EngineError::auth(r->text));
  }
  // Without the PING, a server that wants a password nobody gave is first noticed by the caller's
  // own command.
  if (check == RedisConnectCheck::no_ping) co_return std::move(conn);
  std::vector<std::string> ping{"PING"};
  auto pong = co_await with_time_limit(params.timeout, conn->roundtrip(std::move(ping)));
  if (!pong) co_return std::unexpected(std::move(pong.error()));
  if (pong->kind == RespReply::Kind::Error) {
    const std::string& m = pong->text;
    // These replies mean that credentials are missing or wrong and become an authentication error;
    // any other error reply to PING is reported as a failed connection.
    if (starts_with(m, "NOAUTH") || m.find("WRONGPASS") != std::string::npos) {
      co_return engine_fail(EngineError::auth(m));
    }
    co_return engine_fail(EngineError::connect(m));
  }
  co_return std::move(conn);
}

}  // namespace rz
