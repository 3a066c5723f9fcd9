/*
 * Opens the connections the MongoDB driver asks for and moves its bytes over them, with optional
 * SOCKS5 proxy and TLS. The driver calls mongo_stream_initiator, which connects, passes through
 * the proxy, runs the handshake, checks the peer and hands back an RzStream whose function table
 * leads into the code here. Reads and writes then go through transfer, which waits with poll on a
 * non-blocking socket and lets the MongoLink's deadline cut the driver's own time-out short. When
 * TLS is on, prepare_transport has to fill the context before the first connection, because the
 * initiator makes its SSL object from it. A separate probe, mongo_answers_plain, speaks the wire
 * protocol directly to learn whether a server answers without TLS.
 */
#include "engines/mongo/mongo_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace rz {

namespace {

using Clock = MongoLink::Clock;

// Far enough to stand for "no limit" in the arithmetic below.
constexpr auto kNever = Clock::time_point::max();

// The driver's time-out argument (negative: none, 0: do not wait) clamped
// by the client's deadline.
Clock::time_point expiry(const MongoLink* link, std::int32_t timeout_msec) {
  // With a time-out of 5000 ms and a link deadline 2 s away, the result is the deadline; with a
  // negative time-out and no deadline it is kNever.
  auto at = timeout_msec < 0 ? kNever : Clock::now() + std::chrono::milliseconds(timeout_msec);
  if (link) {
    if (auto d = link->deadline()) at = std::min(at, *d);
  }
  return at;
}

// Turns a point in time into poll's argument: -1 waits without end, a time already past gives 0.
// Rounding up keeps the last 0.4 ms from becoming 0, which would make wait_fd spin; the upper
// clamp keeps a distant time within an int.
int poll_ms(Clock::time_point at) {
  if (at == kNever) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// Waits for `events` on fd until `at`; false when the time is up or poll fails.
bool wait_fd(int fd, short events, Clock::time_point at) {
  // The remaining time is worked out anew on each pass, so a signal or an early wake does not
  // lengthen the wait. True also covers a socket in error or hung up, since poll reports those as
  // events too; the caller's next call on the socket brings the failure out.
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, poll_ms(at));
    if (rc > 0) return true;
    // poll counts whole milliseconds and may wake a little early; a wait
    // that gives up has reached its time, so that the caller can tell a
    // deadline from a failure.
    if (rc == 0 && Clock::now() < at) continue;
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// The text goes through "%s" because it may hold percent signs, which must not be read as a
// format.
void set_error(bson_error_t* error, std::uint32_t code, const std::string& text) {
  bson_set_error(error, MONGOC_ERROR_STREAM, code, "%s", text.c_str());
}

// ---- the stream ----

struct RzStream {
  mongoc_stream_t vtable;  // first: the driver casts between the two
  // The stream owns fd and ssl and releases both in stream_close. The link is borrowed and has to
  // outlive the stream.
  int fd = -1;
  SSL* ssl = nullptr;
  MongoLink* link = nullptr;
  // Outcome of the latest transfer, 0 when nothing stopped it; stream_timed_out and
  // stream_should_retry answer from it.
  int last_errno = 0;
};

RzStream* self(mongoc_stream_t* s) { return reinterpret_cast<RzStream*>(s); }

// Clears what it releases, so closing twice, or closing and then destroying, does nothing the
// second time. SSL goes first, while its descriptor is still open.
int stream_close(mongoc_stream_t* s) {
  RzStream* r = self(s);
  if (r->ssl) {
    SSL_free(r->ssl);
    r->ssl = nullptr;
  }
  if (r->fd >= 0) {
    ::close(r->fd);
    r->fd = -1;
  }
  return 0;
}

void stream_destroy(mongoc_stream_t* s) {
  stream_close(s);
  delete self(s);
}

// Nothing is buffered in the stream itself, so there is nothing to push out.
int stream_flush(mongoc_stream_t*) { return 0; }

// One read or write of at most `len` bytes; >0 bytes moved, 0 closed,
// -1 with errno (EAGAIN: try again after waiting for `want`).
ssize_t io_once(RzStream* r, void* buf, std::size_t len, bool write, short& want) {
  if (r->ssl) {
    // SSL_get_error also looks at the thread's error queue; an entry left by an earlier call would
    // turn a plain "try again" into a failure.
    ERR_clear_error();
    const int n =
        write ? SSL_write(r->ssl, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)))
              : SSL_read(r->ssl, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
    if (n > 0) return n;
    switch (SSL_get_error(r->ssl, n)) {
      case SSL_ERROR_WANT_READ:
        // The direction to wait for comes from TLS, not from the call: a read may first have to
        // send protocol data, and a write may first have to receive some.
        want = POLLIN;
        errno = EAGAIN;
        return -1;
      case SSL_ERROR_WANT_WRITE:
        want = POLLOUT;
        errno = EAGAIN;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        // transfer takes EAGAIN as a reason to wait, so a hard TLS failure must not leave that
        // value, or 0, in errno.
        if (errno == 0 || errno == EAGAIN) errno = ECONNRESET;
        return -1;
    }
  }
  want = write ? POLLOUT : POLLIN;
  const ssize_t n = write ? ::send(r->fd, buf, len, MSG_NOSIGNAL) : ::recv(r->fd, buf, len, 0);
  if (n < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
  return n;
}

// Walks the buffers with cur (which one) and off (how far into it). With buffers of 16 and 100
// bytes, a first call moves 16, the walk steps to the second buffer, and if 60 bytes go next the
// following call starts at its byte 60 with 40 left. A write goes on until all is sent; a read
// stops once min_bytes are in.
ssize_t transfer(RzStream* r, mongoc_iovec_t* iov, std::size_t iovcnt, std::size_t min_bytes,
                 bool write, std::int32_t timeout_msec) {
  const auto at = expiry(r->link, timeout_msec);
  std::size_t total = 0;
  std::size_t want_total = 0;
  for (std::size_t i = 0; i < iovcnt; ++i) want_total += iov[i].iov_len;
  if (write) min_bytes = want_total;
  std::size_t cur = 0;
  std::size_t off = 0;
  r->last_errno = 0;
  while (cur < iovcnt && total < want_total) {
    // Steps past a finished buffer and also past an empty one, so that io_once is not called with
    // length 0, whose result of 0 would look like a closed connection.
    if (iov[cur].iov_len == off) {
      ++cur;
      off = 0;
      continue;
    }
    short want = 0;
    const ssize_t n = io_once(r, static_cast<char*>(iov[cur].iov_base) + off,
                              iov[cur].iov_len - off, write, want);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      off += static_cast<std::size_t>(n);
      if (!write && total >= min_bytes) break;
      continue;
    }
    // The peer has closed. Bytes already moved may still be returned below, but last_errno keeps
    // the reason.
    if (n == 0) {
      r->last_errno = ECONNRESET;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      r->last_errno = errno;
      break;
    }
    // A time-out of 0 asks for what can be moved without waiting.
    if (timeout_msec == 0) {
      r->last_errno = EAGAIN;
      break;
    }
    if (!wait_fd(r->fd, want, at)) {
      r->last_errno = errno;
      break;
    }
  }
  if (want_total == 0) return 0;
  // A write cut short reports the bytes that did go out. A read that got fewer than min_bytes is a
  // failure even though those bytes have left the socket, so the stream cannot simply be read
  // again from the same place.
  if (total > 0 && (write || total >= min_bytes)) return static_cast<ssize_t>(total);
  errno = r->last_errno ? r->last_errno : ECONNRESET;
  return -1;
}

ssize_t stream_writev(mongoc_stream_t* s, mongoc_iovec_t* iov, std::size_t iovcnt,
                      std::int32_t timeout_msec) {
  return transfer(self(s), iov, iovcnt, 0, true, timeout_msec);
}

ssize_t stream_readv(mongoc_stream_t* s, mongoc_iovec_t* iov, std::size_t iovcnt,
                     std::size_t min_bytes, std::int32_t timeout_msec) {
  return transfer(self(s), iov, iovcnt, min_bytes, false, timeout_msec);
}

int stream_setsockopt(mongoc_stream_t* s, int level, int optname, void* optval,
                      mongoc_socklen_t optlen) {
  return ::setsockopt(self(s)->fd, level, optname, optval, optlen);
}

// Asks without waiting. A readable socket may hold data or the end of the connection, so one byte
// is peeked at: 0 means closed, and MSG_PEEK leaves real data for the next read.
bool stream_check_closed(mongoc_stream_t* s) {
  RzStream* r = self(s);
  if (r->fd < 0) return true;
  pollfd p{r->fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  const ssize_t n = ::recv(r->fd, &c, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Casts each entry to RzStream, so the streams given must be ones made by new_stream.
ssize_t stream_poll(mongoc_stream_poll_t* streams, std::size_t n, std::int32_t timeout) {
  std::vector<pollfd> fds(n);
  ssize_t ready = 0;
  for (std::size_t i = 0; i < n; ++i) {
    RzStream* r = self(streams[i].stream);
    fds[i] = {r->fd, static_cast<short>(streams[i].events), 0};
    streams[i].revents = 0;
    // Bytes TLS already holds are readable whatever the socket says.
    if (r->ssl && (streams[i].events & POLLIN) && SSL_pending(r->ssl) > 0) {
      streams[i].revents = POLLIN;
      ++ready;
    }
  }
  // Data held by TLS is reported at once, without polling: the socket may stay silent although a
  // read would succeed, and waiting could use up the whole time-out.
  if (ready > 0) return ready;
  const int rc = ::poll(fds.data(), fds.size(), timeout);
  if (rc > 0) {
    for (std::size_t i = 0; i < n; ++i) streams[i].revents = fds[i].revents;
  }
  return rc;
}

// Frees the stream, so it must not be touched after this call.
void stream_failed(mongoc_stream_t* s) { stream_destroy(s); }

bool stream_timed_out(mongoc_stream_t* s) { return self(s)->last_errno == ETIMEDOUT; }

bool stream_should_retry(mongoc_stream_t* s) { return self(s)->last_errno == EAGAIN; }

constexpr int kRzStreamType = 0x525a;

// Takes over fd. The braces zero the whole function table first, so entries not set here are null.
RzStream* new_stream(int fd, MongoLink* link) {
  auto* r = new RzStream{};
  r->vtable.type = kRzStreamType;
  r->vtable.destroy = stream_destroy;
  r->vtable.close = stream_close;
  r->vtable.flush = stream_flush;
  r->vtable.writev = stream_writev;
  r->vtable.readv = stream_readv;
  r->vtable.setsockopt = stream_setsockopt;
  // No base stream: the driver walks get_base_stream until it is unset to
  // find the stream it polls, so ours must leave it unset.
  r->vtable.get_base_stream = nullptr;
  r->vtable.check_closed = stream_check_closed;
  r->vtable.poll = stream_poll;
  r->vtable.failed = stream_failed;
  r->vtable.timed_out = stream_timed_out;
  r->vtable.should_retry = stream_should_retry;
  r->fd = fd;
  r->link = link;
  return r;
}

// ---- opening ----

// A non-blocking TCP connection to host:port by `at`.
bool tcp_connect(const std::string& host, std::uint16_t port, Clock::time_point at, UniqueFd& out,
                 std::string& why) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are tried, in the order the resolver gives them. All share the
  // one time limit, and `why` ends up with the last failure recorded.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    why = host + ":" + service + ": cannot resolve the name: " + gai_strerror(rc);
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  why = host + ":" + service + ": no address to connect to";
  for (addrinfo* a = res; a; a = a->ai_next) {
    UniqueFd s{
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
    if (!s.valid()) continue;
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = host + ":" + service + ": " + errno_text(errno);
        continue;
      }
      if (!wait_fd(s.get(), POLLOUT, at)) {
        why = host + ":" + service + ": " + errno_text(errno);
        continue;
      }
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        why = host + ":" + service + ": " + errno_text(err);
        continue;
      }
    }
    // Sends small messages at once instead of holding them back to be joined with later ones.
    int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // `out` is set only on success; on the other paths the socket is closed as `s` goes out of
    // scope.
    out.reset(s.release());
    return true;
  }
  return false;
}

// Works on the bare socket, before TLS or the driver's stream exists. A partial send drops the
// sent part from the view and continues with the rest.
bool send_all(int fd, std::string_view bytes, Clock::time_point at) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_fd(fd, POLLOUT, at)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Never asks for more than is still missing. Bytes beyond `len` belong to whoever reads the socket
// next, TLS or the driver, and would be lost to them if taken here.
bool recv_exact(int fd, std::size_t len, std::string& out, Clock::time_point at) {
  out.clear();
  char buf[512];
  while (out.size() < len) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, len - out.size()), 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_fd(fd, POLLIN, at)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::string socks_reply_text(unsigned char code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "error " + std::to_string(code);
  }
}

// The SOCKS5 exchange (RFC 1928, with RFC 1929 user and password) asking
// the proxy for host:port by name.
bool socks5_connect(int fd, const SocksProxy& proxy, const std::string& host, std::uint16_t port,
                    Clock::time_point at, std::string& why) {
  const bool creds = !proxy.user.empty() || !proxy.password.empty();
  // The protocol gives each of these lengths a single byte, so a longer one would be cut by the
  // casts below.
  if (host.size() > 255 || proxy.user.size() > 255 || proxy.password.size() > 255) {
    why = "SOCKS5 proxy: name or credentials longer than 255 bytes";
    return false;
  }
  // Version 5 and one offered method: 2 for user and password, 0 for none. The explicit lengths
  // matter because a zero byte would otherwise end the string.
  std::string hello = creds ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  std::string got;
  if (!send_all(fd, hello, at) || !recv_exact(fd, 2, got, at)) {
    why = "SOCKS5 proxy: " + errno_text(errno ? errno : ECONNRESET);
    return false;
  }
  if (got[0] != 0x05) {
    why = "SOCKS5 proxy: not a SOCKS5 server";
    return false;
  }
  const auto method = static_cast<unsigned char>(got[1]);
  if (method == 0x02 && creds) {
    // Version 1, then each value behind its length: user "ab" and password "xyz" become 01 02 a b
    // 03 x y z.
    std::string auth("\x01", 1);
    auth += static_cast<char>(proxy.user.size());
    auth += proxy.user;
    auth += static_cast<char>(proxy.password.size());
    auth += proxy.password;
    if (!send_all(fd, auth, at) || !recv_exact(fd, 2, got, at)) {
      why = "SOCKS5 proxy: " + errno_text(errno ? errno : ECONNRESET);
      return false;
    }
    if (got[1] != 0) {
      why = "SOCKS5 proxy refused the user name or password";
      return false;
    }
  } else if (method != 0x00) {
    why = "SOCKS5 proxy accepts none of the offered sign-in methods";
    return false;
  }
  // Version 5, connect, a reserved zero, and address type 3 for a name, which leaves the lookup to
  // the proxy. The port goes high byte first: 27017 is sent as 69 89 in hex.
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (!send_all(fd, req, at) || !recv_exact(fd, 4, got, at)) {
    why = "SOCKS5 proxy: " + errno_text(errno ? errno : ECONNRESET);
    return false;
  }
  if (got[1] != 0) {
    why = "SOCKS5 proxy: " + socks_reply_text(static_cast<unsigned char>(got[1])) + " reaching " +
          host + ":" + std::to_string(port);
    return false;
  }
  // The reply ends with the proxy's bound address and a two-byte port. Nobody needs them, but they
  // have to be read off, or they would be taken for the first bytes from the MongoDB server.
  std::size_t rest = 0;
  std::string len;
  switch (got[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03:
      if (!recv_exact(fd, 1, len, at)) {
        why = "SOCKS5 proxy: " + errno_text(errno ? errno : ECONNRESET);
        return false;
      }
      // A name comes behind its own length byte; the unsigned cast keeps a length such as 200 from
      // turning negative.
      rest = static_cast<unsigned char>(len[0]) + 2u;
      break;
    default:
      why = "SOCKS5 proxy: bad reply";
      return false;
  }
  if (!recv_exact(fd, rest, got, at)) {
    why = "SOCKS5 proxy: " + errno_text(errno ? errno : ECONNRESET);
    return false;
  }
  return true;
}

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE when the
// server has gone; ours sends with MSG_NOSIGNAL so a closing server cannot
// end the process.
int bio_write(BIO* b, const char* data, int len) {
  // The retry flag is how OpenSSL tells "not now" from a failure. It must be cleared before each
  // call and set only for a passing condition; SSL_get_error then reports WANT_WRITE and the
  // callers wait with poll.
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data,
                           static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(b);
  }
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n =
      ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(b);
  }
  return static_cast<int>(n);
}

const BIO_METHOD* nosignal_method() {
  // Built once, on first use, and kept for the life of the process, since BIOs made from it point
  // to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "rz socket");
    const BIO_METHOD* base = BIO_s_socket();
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    // Control, create and destroy are borrowed from the standard socket BIO, so BIO_set_fd and
    // BIO_get_fd work as usual and only the transfer of bytes differs.
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

std::string ssl_error_text() {
  // Takes the oldest entry off the thread's queue; an empty queue means TLS had no error of its
  // own to report.
  const unsigned long e = ERR_get_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// Sends an unencrypted hello and judges the reply by its 16-byte header alone. Failing to connect
// is an error; a server that closes, stays silent until the limit or answers with something else
// gives false. The limit covers connecting and the exchange together.
EngineResult<bool> mongo_answers_plain(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds limit) {
  const auto at = Clock::now() + limit;
  UniqueFd fd;
  std::string why;
  if (!tcp_connect(host, port, at, fd, why)) {
    // Depends on errno still being as wait_fd left it, so no call that may change errno belongs
    // between tcp_connect and this test.
    if (errno == ETIMEDOUT) return engine_fail(EngineError::timeout());
    return engine_fail(EngineError::connect(why));
  }
  bson_t doc = BSON_INITIALIZER;
  BSON_APPEND_INT32(&doc, "hello", 1);
  BSON_APPEND_UTF8(&doc, "$db", "admin");
  // Room for the 16-byte header, four bytes of flags and the section kind, where zero means a
  // single document follows.
  std::string msg(16 + 4 + 1, '\0');
  msg.append(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
  bson_destroy(&doc);
  auto put32 = [&msg](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) msg[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // Filled in last, because the length counts the document too: 21 bytes in front and 31 of BSON
  // give 52, written low byte first as 34 00 00 00 in hex.
  put32(0, static_cast<std::uint32_t>(msg.size()));
  // The request's number; a genuine reply repeats it at offset 8, which the last check relies on.
  put32(4, 1);
  put32(12, 2013);  // OP_MSG
  std::string header;
  if (!send_all(fd.get(), msg, at) || !recv_exact(fd.get(), 16, header, at)) return false;
  auto get32 = [&header](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[at + i])) << (8 * i);
    return v;
  };
  const std::uint32_t length = get32(0);
  const std::uint32_t op = get32(12);
  // All must hold: a length no smaller than the header and no larger than 48 MiB, an answer to
  // request 1, and an opcode of OP_MSG or the older OP_REPLY.
  return length >= 16 && length <= (48u << 20) && get32(8) == 1 && (op == 2013 || op == 1);
}

EngineResult<void> prepare_transport(MongoTransport& t) {
  // Without TLS the context stays as it is, and the initiator does not use it.
  if (!t.tls) return {};
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    return engine_fail(EngineError::connect("TLS setup: " + ssl_error_text()));
  }
  // The handshake accepts what it sees; the check after it decides, with
  // the member's own name (SSL_VERIFY_NONE leaves the chain to us).
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The driver retries a write that could not go at once from a buffer it
  // may have rebuilt, and counts partial writes itself.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  t.ctx.reset(ctx, SSL_CTX_free);
  return {};
}

void MongoLink::set_deadline(std::optional<Clock::time_point> deadline) {
  // One number holds both cases, with 0 meaning no deadline. A real deadline is raised to at least
  // 1, so one at or before the clock's epoch is not mistaken for none.
  deadline_.store(deadline ? std::max<Clock::rep>(deadline->time_since_epoch().count(), 1) : 0);
}

std::optional<MongoLink::Clock::time_point> MongoLink::deadline() const {
  const auto v = deadline_.load();
  if (v == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(v));
}

bool MongoLink::past_deadline() const {
  const auto d = deadline();
  return d && Clock::now() >= *d;
}

// Hands the refusal out once: the exchange empties the slot under the lock, so a second call gets
// nothing until note_refusal stores another.
std::optional<EngineError> MongoLink::take_refusal() {
  std::lock_guard lock(m_);
  return std::exchange(refusal_, std::nullopt);
}

void MongoLink::note_refusal(EngineError e) {
  std::lock_guard lock(m_);
  // A newer refusal replaces one not yet taken.
  refusal_ = std::move(e);
}

// The driver's callback for opening a connection; user_data must be the MongoLink. Returns a
// stream the driver then owns, or null with `error` filled in.
mongoc_stream_t* mongo_stream_initiator(const mongoc_uri_t*, const mongoc_host_list_t* host,
                                        void* user_data, bson_error_t* error) {
  auto* link = static_cast<MongoLink*>(user_data);
  const MongoTransport& t = link->transport();
  auto at = Clock::now() + t.connect_timeout;
  // One time limit for all the steps: TCP, the proxy exchange and the TLS handshake share it
  // rather than each getting its own.
  if (auto d = link->deadline()) at = std::min(at, *d);
  const std::string name(host->host);
  UniqueFd fd;
  std::string why;
  if (t.proxy) {
    if (!tcp_connect(t.proxy->host, t.proxy->port, at, fd, why)) {
      set_error(error, MONGOC_ERROR_STREAM_CONNECT, "SOCKS5 proxy: " + why);
      return nullptr;
    }
    if (!socks5_connect(fd.get(), *t.proxy, name, host->port, at, why)) {
      set_error(error, MONGOC_ERROR_STREAM_CONNECT, why);
      return nullptr;
    }
  } else if (!tcp_connect(name, host->port, at, fd, why)) {
    set_error(error, MONGOC_ERROR_STREAM_CONNECT, why);
    return nullptr;
  }
  if (!t.tls) return &new_stream(fd.release(), link)->vtable;

  // The seed host is checked under seed_name, which may differ from the address dialled; other
  // members are checked under the name the driver gives.
  const std::string& expected = name == t.seed_host ? t.seed_name : name;
  auto server_name = tls_server_name(expected);
  if (!server_name) {
    set_error(error, MONGOC_ERROR_STREAM_CONNECT, server_name.error().fmt());
    return nullptr;
  }
  SSL* ssl = SSL_new(t.ctx.get());
  if (!ssl) {
    set_error(error, MONGOC_ERROR_STREAM_CONNECT, "TLS setup: " + ssl_error_text());
    return nullptr;
  }
  // From here the stream owns the socket, and ssl one line later, so the failure paths below
  // release both through stream_destroy.
  RzStream* stream = new_stream(fd.release(), link);
  stream->ssl = ssl;
  BIO* bio = BIO_new(nosignal_method());
  if (!bio) {
    stream_destroy(&stream->vtable);
    set_error(error, MONGOC_ERROR_STREAM_CONNECT, "TLS setup: " + ssl_error_text());
    return nullptr;
  }
  // BIO_NOCLOSE leaves the descriptor to stream_close; otherwise it would be closed twice.
  BIO_set_fd(bio, stream->fd, BIO_NOCLOSE);
  // The SSL object takes over the BIO, for reading and writing alike, and SSL_free releases it.
  SSL_set_bio(ssl, bio, bio);
  // The server name extension carries host names only, so an IP address is not sent.
  if (!server_name->ip) SSL_set_tlsext_host_name(ssl, server_name->name.c_str());
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int e = SSL_get_error(ssl, rc);
    const short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (want == 0 || !wait_fd(stream->fd, want, at)) {
      // The text is taken before stream_destroy, whose calls may change errno and the error queue.
      const std::string text = want == 0 ? ssl_error_text() : errno_text(errno);
      stream_destroy(&stream->vtable);
      set_error(
          error, MONGOC_ERROR_STREAM_CONNECT,
          "TLS handshake with " + name + ":" + std::to_string(host->port) + " failed: " + text);
      return nullptr;
    }
  }
  SessionTrust trust;
  trust.pinned = t.pinned;
  trust.server_name = *server_name;
  trust.roots = t.roots;
  // Runs before the driver gets the stream, so no command or credential is sent to a peer that
  // fails the check.
  if (auto ok = check_peer_ssl(trust, ssl); !ok) {
    stream_destroy(&stream->vtable);
    set_error(error, MONGOC_ERROR_STREAM_CONNECT,
              name + ":" + std::to_string(host->port) + ": " + ok.error().fmt());
    // The driver's error carries only codes and text; the link keeps the whole EngineError for
    // take_refusal.
    link->note_refusal(ok.error());
    return nullptr;
  }
  return &stream->vtable;
}

}  // namespace rz
