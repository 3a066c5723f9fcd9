// TLS probe, trust decision, certificate summary, pins, and the checks that
// hold real sessions to the probe's decision.
//
// The probe is written against plain sockets with poll() and OpenSSL in
// non-blocking mode, every wait bounded by the step's deadline; it runs on
// the blocking pool so that it never occupies a reactor thread.
#include "engines/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/c_handle.h"
#include "base/text.h"

namespace rz {

namespace {
#include "engines/builtin_roots.inc"
}  // namespace

using Clock = std::chrono::steady_clock;

// ---- root sets ----

RootSet::RootSet(Key) : store_(X509_STORE_new()) {}
// Drops only this object's reference. A context given the store by tls_client_config holds its
// own, so it may outlive the set.
RootSet::~RootSet() { X509_STORE_free(store_); }

// Loads certificates until the reader finds no further one. An empty bundle gives a usable set
// with no roots, against which no chain verifies, rather than a null pointer.
std::shared_ptr<const RootSet> RootSet::from_pem(std::string_view pem) {
  auto set = std::make_shared<RootSet>(Key{});
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return set;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(set->store_, cert) == 1) ++set->count_;
    // The store took its own reference when the certificate was added, so the one from the reader
    // is released either way.
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the bundle reads as an error
  return set;
}

std::shared_ptr<const RootSet> RootSet::system() {
  auto set = std::make_shared<RootSet>(Key{});
  // Here count_ only marks that the default paths were set; it does not tell how many certificates
  // they hold.
  if (X509_STORE_set_default_paths(set->store_) == 1) set->count_ = 1;
  ERR_clear_error();
  return set;
}

// Built on first use, once even when threads race, and kept for the life of the process. Copies
// share the two stores instead of parsing the roots again.
const TrustAnchors& default_trust_anchors() {
  static const TrustAnchors anchors{RootSet::from_pem(kBuiltinRootsPem), RootSet::system()};
  return anchors;
}

// ---- certificates ----

namespace {

// Measures first, then encodes into a buffer of that size. A certificate that cannot be encoded
// gives an empty string.
std::string der_of(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

using X509Ptr = CHandle<X509, X509_free>;

// d2i_X509 moves the local pointer, not the caller's view. Bytes that do not parse give an empty
// handle, which callers must test.
X509Ptr parse_der(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Reports the oldest queued error and clears the rest, so that a later call on this thread does
// not report it. An empty queue means that the peer closed without a TLS error.
std::string tls_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed during the handshake";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// SHA-256 over the whole DER certificate, as 64 lower-case digits. normalize_pin produces the same
// form, so pins compare as plain strings.
std::string cert_fingerprint(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Reduces a pin to bare lower-case hex: "SHA256:AB:CD" becomes "abcd". Other characters are
// dropped rather than refused, and an empty result is treated by the callers as no pin.
std::string normalize_pin(std::string_view pin) {
  pin = trim_space(pin);
  if (pin.size() >= 7 && (pin.starts_with("sha256:") || pin.starts_with("SHA256:"))) {
    pin.remove_prefix(7);
  }
  std::string out;
  for (char c : pin) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
      out.push_back(c);
    else if (c >= 'A' && c <= 'F')
      out.push_back(static_cast<char>(c + 32));
  }
  return out;
}

namespace {

// One DER element: tag, content. Lengths in short form or long form with
// 1 to 4 length bytes.
struct Der {
  // The bytes not read yet. A successful next() moves past one whole element; a failed one leaves
  // this as it was.
  std::string_view rest;
  bool next(unsigned char& tag, std::string_view& content) {
    if (rest.size() < 2) return false;
    tag = static_cast<unsigned char>(rest[0]);
    std::size_t len = static_cast<unsigned char>(rest[1]);
    std::size_t head = 2;
    // The high bit marks the long form, the low bits the number of length bytes: in 30 82 01 0A
    // two bytes give 0x010A, so 266 content bytes follow a four-byte head. A count of zero, the
    // indefinite form, is refused.
    if (len & 0x80) {
      const std::size_t n = len & 0x7F;
      if (n < 1 || n > 4 || rest.size() < 2 + n) return false;
      len = 0;
      for (std::size_t i = 0; i < n; ++i)
        len = (len << 8) | static_cast<unsigned char>(rest[2 + i]);
      head += n;
    }
    // The head is known to fit by now, so the subtraction cannot wrap, and a length larger than
    // the rest is refused before substr.
    if (rest.size() - head < len) return false;
    content = rest.substr(head, len);
    rest.remove_prefix(head + len);
    return true;
  }
};

// Joins surrogate pairs: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A lone
// surrogate becomes U+FFFD and an odd last byte is ignored.
std::string utf16be_lossy(std::string_view s) {
  std::string out;
  const std::size_t n = s.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>((static_cast<unsigned char>(s[2 * i]) << 8) |
                                 static_cast<unsigned char>(s[2 * i + 1]));
  };
  for (std::size_t i = 0; i < n; ++i) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Maps the last byte of an attribute type under 2.5.4 to its short name; null tells cert_subject
// to leave the attribute out.
const char* attribute_name(unsigned char n) {
  switch (n) {
    case 3:
      return "CN";
    case 6:
      return "C";
    case 7:
      return "L";
    case 8:
      return "ST";
    case 10:
      return "O";
    case 11:
      return "OU";
    default:
      return nullptr;
  }
}

}  // namespace

// Walks the DER fields in their fixed order without building an X509, and any broken element ends
// in the "(unparsable certificate)" answer. The result is for display; the trust decision rests on
// chains and fingerprints.
CertSubject cert_subject(std::string_view der) {
  const CertSubject bad{"(unparsable certificate)", false};
  unsigned char tag;
  std::string_view cert, tbs, el, issuer, subject;
  Der top{der};
  if (!top.next(tag, cert)) return bad;
  Der c{cert};
  if (!c.next(tag, tbs)) return bad;
  Der t{tbs};
  if (!t.next(tag, el)) return bad;
  // The version is optional. When its tag A0 is there, one more step reaches the serial number;
  // otherwise the element just read already was the serial number.
  if (tag == 0xA0 && !t.next(tag, el)) return bad;  // version, then serialNumber
  if (!t.next(tag, el)) return bad;                 // signature algorithm
  if (!t.next(tag, issuer)) return bad;
  if (!t.next(tag, el)) return bad;  // validity
  if (!t.next(tag, subject)) return bad;

  std::vector<std::string> kept;
  Der rdns{subject};
  // A name is a sequence of sets, and a set may hold several attributes; all are put in one flat
  // list in certificate order.
  while (!rdns.rest.empty()) {
    std::string_view set;
    if (!rdns.next(tag, set)) return bad;
    Der attrs{set};
    while (!attrs.rest.empty()) {
      std::string_view attr, oid, value;
      unsigned char vtag;
      if (!attrs.next(tag, attr)) return bad;
      Der a{attr};
      if (!a.next(tag, oid) || !a.next(vtag, value)) return bad;
      // Only three-byte types starting 55 04, that is 2.5.4.x, are considered; 55 04 03 is CN.
      // Others, such as an e-mail address, are skipped without failing the parse.
      if (tag != 0x06 || oid.size() != 3 || oid[0] != 0x55 || oid[1] != 0x04) continue;
      const char* name = attribute_name(static_cast<unsigned char>(oid[2]));
      if (!name) continue;
      // Tag 1E is BMPString, two bytes per character. Other string types are read as UTF-8, with
      // bad bytes replaced.
      kept.push_back(
          fmt::format("{}={}", name, vtag == 0x1E ? utf16be_lossy(value) : utf8_lossy(value)));
    }
  }
  CertSubject out;
  out.subject = kept.empty() ? "(no subject)" : fmt::format("{}", fmt::join(kept, ", "));
  // Compares the encoded names only; no signature is checked.
  out.self_signed = issuer == subject;
  return out;
}

// Sorts a name into address or DNS name, because the two are verified against different
// certificate entries and only a DNS name is sent as SNI. "[::1]" loses its brackets and comes
// back as the address ::1.
EngineResult<TlsServerName> tls_server_name(std::string_view name) {
  std::string_view n = name;
  if (n.starts_with("[")) n.remove_prefix(1);
  if (n.ends_with("]")) n.remove_suffix(1);
  std::string s(n);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return TlsServerName{s, true};
  }
  auto invalid = [&](const char* why) {
    return engine_fail(
        EngineError::connect(fmt::format("invalid TLS server name {}: {}", name, why)));
  };
  std::string_view d = n;
  if (d.ends_with(".")) d.remove_suffix(1);
  if (d.empty()) return invalid("empty name");
  if (d.size() > 253) return invalid("name too long");
  std::size_t start = 0;
  // The bound includes d.size() so that a name still ending in a dot gets one more round: "a.."
  // loses one dot, and the empty label after the other is refused.
  while (start <= d.size()) {
    auto dot = d.find('.', start);
    auto label =
        d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return invalid("bad label length");
    if (label.front() == '-' || label.back() == '-')
      return invalid("label starts or ends with '-'");
    for (char c : label) {
      // The underscore is accepted besides letters, digits and hyphens, so a name such as my_db
      // passes.
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return invalid("character not allowed in a DNS name");
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return TlsServerName{s, false};
}

bool chain_verifies(const RootSet& roots, std::span<const std::string> chain,
                    std::string_view server_name) {
  // An empty chain, a bad name or an unreadable leaf all count as not verified; the caller gets no
  // reason.
  if (chain.empty()) return false;
  auto name = tls_server_name(server_name);
  if (!name) return false;
  X509Ptr leaf = parse_der(chain[0]);
  if (!leaf) return false;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Pushing onto the stack takes no reference and sk_X509_free releases only the stack, so this
  // vector must keep the certificates alive until verification is over.
  std::vector<X509Ptr> held;
  // What the server sent beyond its leaf can only help to build a path; trust still has to end in
  // `roots`. An entry that does not parse is skipped.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (auto c = parse_der(chain[i])) {
      sk_X509_push(untrusted, c.get());
      held.push_back(std::move(c));
    }
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  if (ctx && X509_STORE_CTX_init(ctx, roots.store(), leaf.get(), untrusted) == 1) {
    X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(p, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address and a host name need different setters. If the name could not be set,
    // verification would run without a name check, so `named` must hold before the result counts.
    const bool named = name->ip ? X509_VERIFY_PARAM_set1_ip_asc(p, name->name.c_str()) == 1
                                : X509_VERIFY_PARAM_set1_host(p, name->name.c_str(), 0) == 1;
    ok = named && X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  return ok;
}

// ---- decision ----

TlsMode effective_tls_mode(const ConnectSpec& spec) {
  // A usable pin forces TLS whatever the mode says, even Disable, since falling back to plain text
  // would drop the check the user asked for. A pin without hex digits leaves the mode alone.
  if (spec.pinned_cert && !normalize_pin(*spec.pinned_cert).empty()) return TlsMode::Require;
  return spec.tls_mode;
}

// Turns the probe's findings into one of three answers: a plan, an empty decision meaning plain
// text, or an error. The order counts: built-in roots, system roots, then the pin, so a pin is
// compared only when neither set vouches for the chain.
EngineResult<TlsDecision> decide_tls(const ConnectSpec& spec, const ProbeOutcome& outcome,
                                     const TrustAnchors& anchors) {
  // A probe that saw TLS but delivered no certificate is treated as no TLS, which also keeps
  // chain.front() below from touching an empty vector.
  if (!outcome.tls || outcome.chain.empty()) {
    spdlog::debug("no TLS: {}", outcome.reason);
    if (effective_tls_mode(spec) == TlsMode::Require) {
      return engine_fail(EngineError::tls_required());
    }
    return TlsDecision{};
  }
  const std::string fingerprint = cert_fingerprint(outcome.chain.front());
  auto name = tls_server_name(spec.server_name());
  if (!name) return std::unexpected(name.error());
  if (anchors.builtin && chain_verifies(*anchors.builtin, outcome.chain, name->name)) {
    return TlsDecision(TlsPlan{fingerprint, "ca", true});
  }
  if (anchors.system && chain_verifies(*anchors.system, outcome.chain, name->name)) {
    return TlsDecision(TlsPlan{fingerprint, "ca", false});
  }
  if (spec.pinned_cert) {
    const std::string pin = normalize_pin(*spec.pinned_cert);
    if (!pin.empty()) {
      if (pin == fingerprint) return TlsDecision(TlsPlan{fingerprint, "pinned", false});
      // Carries both fingerprints, so the user can be shown which certificate was expected and
      // which came.
      return engine_fail(EngineError::cert_changed(pin, fingerprint));
    }
  }
  auto subj = cert_subject(outcome.chain.front());
  return engine_fail(
      EngineError::cert_unknown(fingerprint, std::move(subj.subject), subj.self_signed));
}

// ---- sockets ----

namespace {

// Owns one descriptor and closes it on every return path; -1 means that it holds none.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    // Swapping hands the old descriptor to the moved-from object, whose destructor then closes it.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Rounds down, so less than one millisecond left already counts as none. The cap of 1 << 30 keeps
// a far deadline within poll's int.
int ms_left(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

enum class Wait { Ready, TimedOut, Failed };

// Ready also covers an error or hang-up on the descriptor; the caller's next socket call brings
// that to light.
Wait wait_fd(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // Computed afresh in each round, so signals that interrupt poll cannot stretch the wait beyond
    // the deadline.
    int left = ms_left(deadline);
    if (left == 0) return Wait::TimedOut;
    int r = ::poll(&p, 1, left);
    if (r > 0) return Wait::Ready;
    if (r == 0) return Wait::TimedOut;
    if (errno != EINTR) return Wait::Failed;
  }
}

// Connect failures: Timeout when the deadline passed, else Connect.
EngineResult<Socket> connect_tcp(std::string_view host, std::uint16_t port,
                                 Clock::time_point deadline) {
  std::string h(host);
  // getaddrinfo wants a bare address, so "[::1]" is passed as ::1.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(h.c_str(), port_text.c_str(), &hints, &res); rc != 0) {
    return engine_fail(EngineError::connect(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  // Reported only if no address yields an error of its own; otherwise the last failure is the one
  // returned.
  std::error_code last = std::make_error_code(std::errc::host_unreachable);
  for (addrinfo* a = res; a; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (s.fd() < 0) {
      last = std::error_code(errno, std::system_category());
      continue;
    }
    if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = std::error_code(errno, std::system_category());
        continue;
      }
      Wait w = wait_fd(s.fd(), POLLOUT, deadline);
      // The deadline is shared by all addresses, so once it has passed there is no use in trying
      // the next. Other failures go on to the next address.
      if (w == Wait::TimedOut) return engine_fail(EngineError::timeout());
      // A failed connect makes the socket writable too; SO_ERROR tells success from failure.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (w == Wait::Failed || err != 0) {
        last = std::error_code(err ? err : errno, std::system_category());
        continue;
      }
    }
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // failure ignored
    return s;
  }
  return engine_fail(engine_error_from_io(last));
}

enum class Io { Ok, TimedOut, Closed, Failed };

// Sends everything or says why not, continuing after partial sends. MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE.
Io write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Wait w = wait_fd(fd, POLLOUT, deadline);
      if (w == Wait::TimedOut) return Io::TimedOut;
      if (w == Wait::Failed) return Io::Failed;
      continue;
    }
    return Io::Failed;
  }
  return Io::Ok;
}

// Reads until `out` holds `want` bytes.
Io read_until(int fd, std::string& out, std::size_t want, Clock::time_point deadline) {
  char buf[4096];
  // `want` is the total size of `out`, so bytes it already holds count. They also stay there on a
  // timeout, which lets the MySQL probe call again and read only the remainder.
  while (out.size() < want) {
    // Never takes more than was asked for, so bytes that belong to the next step stay in the
    // socket.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Wait w = wait_fd(fd, POLLIN, deadline);
      if (w == Wait::TimedOut) return Io::TimedOut;
      if (w == Wait::Failed) return Io::Failed;
      continue;
    }
    return Io::Failed;
  }
  return Io::Ok;
}

// For Failed the cause is read from errno, so call this right after the failed read or write,
// before anything else can change errno.
EngineError io_failure(Io io) {
  if (io == Io::TimedOut) return EngineError::timeout();
  if (io == Io::Closed) return EngineError::connect("connection closed by server");
  return engine_error_from_io(std::error_code(errno, std::system_category()));
}

using SslPtr = CHandle<SSL, SSL_free>;

// The probe's handshake: certificates are captured, not judged (the
// decision comes after), but the handshake itself still checks the server's
// signatures, so the server must hold the key of what it presents.
struct Handshake {
  // NotTls: the peer's first answer was no TLS record at all (a plain
  // server), as opposed to a TLS handshake that broke.
  enum class Result { Done, Failed, NotTls, TimedOut } result;
  std::string error;
  // DER certificates in the order the server sent them, leaf first; filled only for Done.
  std::vector<std::string> chain;
};

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// server has closed; the signal is held back on this thread for the
// handshake and a pending one is discarded, so a closing server cannot end
// the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE the caller had blocked itself is left pending. Otherwise it must be taken off
    // before the old mask returns, or it would be delivered at that moment; the zero timeout keeps
    // this from waiting.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

// Drives SSL_connect on a non-blocking socket, waiting for whichever direction it asks for. The
// descriptor stays the caller's: freeing the SSL does not close it.
Handshake tls_handshake(int fd, const TlsServerName& name, Clock::time_point deadline) {
  SigpipeGuard no_sigpipe;
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return {Handshake::Result::Failed, tls_error_text(), {}};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Without this a self-signed server would break the handshake, and there would be no certificate
  // to show the user or compare with a pin.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return {Handshake::Result::Failed, tls_error_text(), {}};
  SSL_set_fd(ssl.get(), fd);
  if (!name.ip) SSL_set_tlsext_host_name(ssl.get(), name.name.c_str());
  while (true) {
    // SSL_get_error also looks at this thread's error queue, so an old entry could make a harmless
    // wait look like a failure.
    ERR_clear_error();
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      Wait w = wait_fd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (w == Wait::TimedOut) return {Handshake::Result::TimedOut, {}, {}};
      if (w == Wait::Failed) return {Handshake::Result::Failed, std::strerror(errno), {}};
      continue;
    }
    // Peeks, because tls_error_text empties the queue. OpenSSL gives this reason when the first
    // bytes from the peer are no TLS record, as with a plain HTTP answer.
    const bool plain_answer = ERR_GET_REASON(ERR_peek_error()) == SSL_R_WRONG_VERSION_NUMBER;
    return {
        plain_answer ? Handshake::Result::NotTls : Handshake::Result::Failed, tls_error_text(), {}};
  }
  Handshake h{Handshake::Result::Done, {}, {}};
  // The stack belongs to the SSL, so each certificate is copied out as DER before `ssl` goes away.
  if (STACK_OF(X509)* sk = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(sk); ++i) h.chain.push_back(der_of(sk_X509_value(sk, i)));
  }
  return h;
}

// The reason only reaches the debug log in decide_tls; the user sees either a plain connection or
// TlsRequired.
ProbeOutcome no_tls(std::string reason) { return ProbeOutcome{false, std::move(reason), {}}; }

// PostgreSQL's SSLRequest: length 8, code 80877103.
constexpr char kPgSslRequest[8] = {0, 0, 0, 8, 0x04, static_cast<char>(0xD2), 0x16, 0x2F};

// Takes whatever else has already arrived, without waiting.
void read_available(int fd, std::string& out) {
  char buf[4096];
  // The limit stops a server that keeps sending from holding the probe here.
  while (out.size() < 8192) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// A MySQL or MariaDB server's greeting (protocol version 10) at the start
// of `bytes`: the server's version text, or none.
std::optional<std::string> mysql_greeting_version(std::string_view bytes) {
  // The first three bytes are the packet length, the fourth its sequence number, 0 in a greeting,
  // the fifth the protocol version. The version text starts at the sixth, so six bytes are the
  // least that can match.
  if (bytes.size() < 6 || bytes[3] != 0 || static_cast<unsigned char>(bytes[4]) != 0x0A) {
    return std::nullopt;
  }
  std::string_view version = bytes.substr(5);
  // The text ends at its zero byte. If none has arrived yet, find gives npos and at most 80 bytes
  // are shown.
  version = version.substr(0, std::min<std::size_t>(version.find('\0'), 80));
  // MariaDB puts "5.5.5-" before its own version for old clients.
  if (version.starts_with("5.5.5-")) version.remove_prefix(6);
  return utf8_lossy(version);
}

EngineError other_server(std::string_view found, std::string_view wanted) {
  return EngineError::connect(
      fmt::format("{} answered at this address, not a {} server", found, wanted));
}

EngineError mysql_answered(const std::string& version) {
  const bool maria = version.find("MariaDB") != std::string::npos;
  return other_server(fmt::format("a {} server ({})", maria ? "MariaDB" : "MySQL", version),
                      "PostgreSQL");
}

// How long a MySQL server may keep quiet before the probe asks whether a
// PostgreSQL server, which waits for its client to speak first, is there.
constexpr auto kGreetingWait = std::chrono::seconds(1);

std::string mysql_ssl_request() {
  // Four bytes of packet header and a 32-byte payload; bytes not set below stay zero.
  std::string p(36, '\0');
  p[0] = 32;  // payload length 32, little-endian
  // The server's greeting was packet 0, so the reply has to be packet 1.
  p[3] = 1;   // sequence number
  const std::uint32_t caps = 0x00088A01;
  // Lowest byte first, giving 01 8A 08 00. The 0x08 bit within 8A is the same CLIENT_SSL flag that
  // the probe looks for in the greeting.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>((caps >> (8 * i)) & 0xFF);
  p[8 + 3] = 0x01;  // max packet 0x01000000
  p[12] = 45;       // utf8mb4_general_ci
  return p;
}

}  // namespace

namespace {

// A MySQL server greets first; a server that stays quiet past the short
// wait is asked, as PostgreSQL is, for TLS. A PostgreSQL server answers
// that at once with one byte, and nothing more. A MySQL server that was
// only slow greets instead: its greeting came after our bytes, so the
// probe starts again on a new connection and just waits.
enum class QuietServer { Postgres, SlowMySql, TimedOut, Failed };

// `failure` holds what broke the exchange when it answers Failed.
QuietServer ask_quiet_server(int fd, Clock::time_point deadline, Io& failure) {
  // `failure` is assigned before every return, and on Failed the caller passes it to io_failure
  // while errno still holds the cause.
  failure = write_all(fd, std::string_view(kPgSslRequest, 8), deadline);
  if (failure == Io::TimedOut) return QuietServer::TimedOut;
  if (failure != Io::Ok) return QuietServer::Failed;
  std::string answer;
  failure = read_until(fd, answer, 1, deadline);
  if (failure == Io::TimedOut) return QuietServer::TimedOut;
  if (failure != Io::Ok) return QuietServer::Failed;
  read_available(fd, answer);
  // Exactly one byte is required: a greeting could begin with the same value, as its first byte is
  // a length, but it brings more bytes along.
  if (answer.size() == 1 && (answer[0] == 'S' || answer[0] == 'N')) return QuietServer::Postgres;
  return QuietServer::SlowMySql;
}

EngineResult<ProbeOutcome> probe_tls_as(const ConnectSpec& spec, TlsProbe probe, bool ask_if_quiet);

}  // namespace

EngineResult<ProbeOutcome> probe_tls(const ConnectSpec& spec, TlsProbe probe) {
  return probe_tls_as(spec, probe, true);
}

namespace {

// `ask_if_quiet`: a MySQL probe asks a server that does not greet whether
// it is PostgreSQL.
EngineResult<ProbeOutcome> probe_tls_as(const ConnectSpec& spec, TlsProbe probe,
                                        bool ask_if_quiet) {
  const auto deadline = Clock::now() + spec.time_limit();
  // A probe that runs out of time has not learned that the server goes
  // without TLS, so it answers Timeout, never "no TLS".
  auto timed_out = []() -> EngineResult<ProbeOutcome> {
    return engine_fail(EngineError::timeout());
  };

  // The socket lives until this function returns, and every step below shares the one deadline.
  auto sock = connect_tcp(spec.host, spec.port, deadline);
  if (!sock) return std::unexpected(sock.error());
  const int fd = sock->fd();

  if (probe == TlsProbe::Postgres) {
    if (Io io = write_all(fd, std::string_view(kPgSslRequest, 8), deadline); io != Io::Ok) {
      return io == Io::TimedOut ? timed_out() : engine_fail(io_failure(io));
    }
    std::string answer;
    if (Io io = read_until(fd, answer, 1, deadline); io != Io::Ok) {
      return io == Io::TimedOut ? timed_out() : engine_fail(io_failure(io));
    }
    // A PostgreSQL server answers with one byte and waits; a MySQL server
    // has sent its whole greeting (it speaks first, whatever we sent).
    read_available(fd, answer);
    const bool pg_answer = answer[0] == 'S' || answer[0] == 'N' || answer[0] == 'E';
    // Anything but a lone S, N or E may be the start of a greeting split over packets, so up to
    // 200 ms go into collecting the six bytes that mysql_greeting_version needs. The outcome of
    // that read does not matter.
    if (answer.size() < 6 && !(pg_answer && answer.size() == 1)) {
      std::string more;
      (void)read_until(fd, more, 6 - answer.size(),
                       std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
      answer += more;
    }
    // Must come before the tests on the first byte: a greeting with a 69-byte payload starts with
    // 0x45, which is E.
    if (auto version = mysql_greeting_version(answer)) {
      return engine_fail(mysql_answered(*version));
    }
    const unsigned char a = static_cast<unsigned char>(answer[0]);
    if (answer.size() == 1 && a == 'N') return no_tls("server answered N to SSLRequest");
    if (a == 'E') return engine_fail(EngineError::connect("server rejected SSLRequest"));
    // Bytes that follow the S are refused too, since a PostgreSQL server then waits for the
    // client's handshake.
    if (answer.size() != 1 || a != 'S') {
      return engine_fail(EngineError::connect(fmt::format(
          "the server here is not a PostgreSQL server (it answered {:#x} to SSLRequest)", a)));
    }
  } else if (probe == TlsProbe::MySql) {
    std::string header;
    const auto quiet_by =
        ask_if_quiet ? std::min(deadline, Clock::now() + kGreetingWait) : deadline;
    Io greeted = read_until(fd, header, 4, quiet_by);
    // Only total silence counts as quiet; a partly read header already shows a server that speaks
    // first. If quiet_by equals the deadline, no time is left to ask.
    if (greeted == Io::TimedOut && header.empty() && quiet_by < deadline) {
      Io failure = Io::Ok;
      switch (ask_quiet_server(fd, deadline, failure)) {
        case QuietServer::Postgres:
          return engine_fail(other_server("a PostgreSQL server", "MySQL"));
        case QuietServer::SlowMySql:
          // Connects again because the request sent above has spoiled this exchange. With false,
          // quiet_by equals the deadline and this branch cannot be entered again, so there is at
          // most one repeat.
          return probe_tls_as(spec, probe, false);
        case QuietServer::TimedOut:
          return timed_out();
        case QuietServer::Failed:
          return engine_fail(io_failure(failure));
      }
    }
    // Continues a header cut off by the short wait: with two bytes in hand it reads the other two.
    if (greeted == Io::TimedOut) greeted = read_until(fd, header, 4, deadline);
    if (Io io = greeted; io != Io::Ok) {
      return io == Io::TimedOut ? timed_out() : engine_fail(io_failure(io));
    }
    // Three length bytes, lowest first: 4A 00 00 means 74. The limit below keeps another
    // protocol's bytes from being taken for a huge packet to wait for.
    const std::size_t len = static_cast<unsigned char>(header[0]) |
                            (static_cast<unsigned char>(header[1]) << 8) |
                            (static_cast<unsigned char>(header[2]) << 16);
    if (len > 0x100000) {
      return engine_fail(EngineError::connect("not a MySQL server (bad handshake length)"));
    }
    std::string payload;
    if (Io io = read_until(fd, payload, len, deadline); io != Io::Ok) {
      return io == Io::TimedOut ? timed_out() : engine_fail(io_failure(io));
    }
    const unsigned char first = payload.empty() ? 0 : static_cast<unsigned char>(payload[0]);
    if (payload.empty() || (first != 0x0A && first != 0xFF)) {
      return engine_fail(EngineError::connect("not a MySQL server (unknown protocol version)"));
    }
    if (first == 0xFF) {
      // An error packet has its marker and a two-byte code before the message; a '#' after them
      // adds five characters of SQL state, so the text starts at 3 or 9.
      std::size_t skip = 3;
      if (payload.size() >= 10 && payload[3] == '#') skip = 9;
      return engine_fail(EngineError::connect(
          utf8_lossy(std::string_view(payload).substr(std::min(skip, payload.size())))));
    }
    const auto z = payload.find('\0', 1);
    if (z == std::string::npos) return engine_fail(EngineError::connect("bad MySQL handshake"));
    // After the version's zero byte come 4 bytes of connection id, 8 of salt, one filler and the
    // capabilities, so z + 15 is their second byte and 0x08 in it is CLIENT_SSL. A greeting too
    // short to hold it counts as not offering TLS.
    if (payload.size() < z + 16 || !(static_cast<unsigned char>(payload[z + 15]) & 0x08)) {
      return no_tls("server does not set CLIENT_SSL");
    }
    if (Io io = write_all(fd, mysql_ssl_request(), deadline); io != Io::Ok) {
      return io == Io::TimedOut ? timed_out() : engine_fail(io_failure(io));
    }
  }

  auto name = tls_server_name(spec.server_name());
  if (!name) return std::unexpected(name.error());
  // Past this point the server has agreed to TLS (or is approached with
  // TLS at once): whatever breaks the handshake could be someone on the
  // path who wants the session in plain text, so it is an error.
  Handshake h = tls_handshake(fd, *name, deadline);
  if (h.result == Handshake::Result::TimedOut) return timed_out();
  // An https address is approached with TLS at once: a plain answer there
  // means the server does not speak TLS, and the address asked for it.
  if (h.result == Handshake::Result::NotTls && probe == TlsProbe::Https) {
    return engine_fail(EngineError::tls_required());
  }
  if (h.result != Handshake::Result::Done) {
    return engine_fail(EngineError::connect("TLS handshake failed: " + h.error));
  }
  if (h.chain.empty()) return engine_fail(EngineError::connect("no certificate presented"));
  return ProbeOutcome{true, {}, std::move(h.chain)};
}

}  // namespace

namespace {

// Redis and HTTP: a short plain-text exchange first. Gives true when the
// server answered in plain text; false when it did not, or when the deadline
// passed first (the probe follows either way); an error when the TCP connect
// failed for another reason.
EngineResult<bool> plain_precheck(const ConnectSpec& spec, TlsProbe probe) {
  // Uses a connection and deadline of its own, so probe_tls later starts on a fresh socket that
  // has seen no plain text.
  const auto deadline = Clock::now() + spec.time_limit();
  auto sock = connect_tcp(spec.host, spec.port, deadline);
  if (!sock) {
    if (sock.error().kind == EngineErrorKind::Timeout) return false;
    return std::unexpected(sock.error());
  }
  const bool redis = probe == TlsProbe::Redis;
  const std::string request =
      redis ? std::string("PING\r\n")
            : "HEAD / HTTP/1.1\r\nHost: " + spec.server_name() + "\r\nConnection: close\r\n\r\n";
  std::string got;
  Io io = write_all(sock->fd(), request, deadline);
  // One byte is enough to recognise a Redis reply; HTTP needs the five of "HTTP/".
  if (io == Io::Ok) io = read_until(sock->fd(), got, redis ? 1 : 5, deadline);
  if (io == Io::TimedOut && got.size() < (redis ? 1u : 5u)) return false;
  // Redis status lines start with + and errors with -, so a server that refuses PING for want of a
  // password is still recognised as plain.
  if (redis) return !got.empty() && (got[0] == '+' || got[0] == '-');
  return got.size() >= 5 && got.compare(0, 5, "HTTP/") == 0;
}

}  // namespace

EngineResult<TlsDecision> negotiate_tls_blocking(const ConnectSpec& spec, TlsProbe probe,
                                                 const TrustAnchors& anchors) {
  // Tested before any socket is opened. Since effective_tls_mode is asked, a usable pin overrides
  // Disable here as well.
  if (effective_tls_mode(spec) == TlsMode::Disable) return TlsDecision{};
  if (probe == TlsProbe::Redis || probe == TlsProbe::Http) {
    auto plain = plain_precheck(spec, probe);
    if (!plain) return std::unexpected(plain.error());
    // Goes through decide_tls rather than returning plain at once, so that Require or a pin turns
    // it into TlsRequired.
    if (*plain) return decide_tls(spec, no_tls("server answered in plain text"), anchors);
  }
  auto outcome = probe_tls(spec, probe);
  if (!outcome) return std::unexpected(outcome.error());
  return decide_tls(spec, *outcome, anchors);
}

Task<EngineResult<TlsDecision>> negotiate_tls(Executor blocking, ConnectSpec spec, TlsProbe probe,
                                              TrustAnchors anchors) {
  // Spec and anchors are moved into the closure because it runs on the blocking pool and must not
  // depend on the caller's objects.
  auto work = [spec = std::move(spec), probe, anchors = std::move(anchors)] {
    return negotiate_tls_blocking(spec, probe, anchors);
  };
  co_return co_await run_blocking(blocking, std::move(work));
}

// ---- real sessions ----

EngineResult<SessionTrust> session_trust(const ConnectSpec& spec, const TlsPlan& plan,
                                         const TrustAnchors& anchors) {
  auto name = tls_server_name(spec.server_name());
  if (!name) return std::unexpected(name.error());
  SessionTrust t;
  // A set pin switches the later checks to an exact fingerprint match; for "ca" it stays empty and
  // chain and name are verified.
  if (plan.trust == "pinned") t.pinned = plan.fingerprint;
  t.server_name = std::move(*name);
  t.roots = anchors.system;
  return t;
}

namespace {

// OpenSSL calls this when a context is freed, also for one that never got a trust object; the
// pointer is then null and nothing is deleted.
void free_trust(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<SessionTrust> owned(static_cast<SessionTrust*>(ptr));
}

// Registered once per process. Writer and reader must use the same index, or the callback would
// find no trust and refuse every connection.
int trust_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_trust);
  return index;
}

}  // namespace

// OpenSSL calls this for the certificates of a chain and for errors found on the way; returning 0
// ends the handshake. The decision is looked up through the SSL's context, where tls_client_config
// put it.
int strict_verify_callback(int preverify_ok, X509_STORE_CTX* store_ctx) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return 0;
  const auto* trust =
      static_cast<const SessionTrust*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), trust_index()));
  if (!trust) return 0;  // a context without a decision trusts nothing
  if (trust->pinned) {
    // The pinned leaf is the whole check: name, dates and chain are what
    // the user accepted when trusting this exact certificate.
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    return leaf && cert_fingerprint(der_of(leaf)) == *trust->pinned ? 1 : 0;
  }
  // Without a pin OpenSSL's own verdict stands, including the name check set up in
  // tls_client_config.
  return preverify_ok;
}

// Builds a context that enforces the plan during the handshake itself. The caller still has to run
// configure_ssl on each SSL, because SNI is set per connection.
EngineResult<SslCtxPtr> tls_client_config(const ConnectSpec& spec, const TlsPlan& plan, bool http,
                                          const TrustAnchors& anchors) {
  auto trust = session_trust(spec, plan, anchors);
  if (!trust) return std::unexpected(trust.error());
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return engine_fail(EngineError::connect("TLS setup: " + tls_error_text()));
  }
  // The context takes its own reference to the store. Roots are required even for a pinned plan,
  // although the callback then ignores the chain result.
  if (!trust->roots || SSL_CTX_set1_verify_cert_store(ctx.get(), trust->roots->store()) != 1) {
    return engine_fail(EngineError::connect("TLS setup: no root certificates"));
  }
  // A pinned certificate may carry another name, so no name is set for it; in the other case
  // failing to set one is an error, as the session would otherwise accept any name.
  if (!trust->pinned) {
    X509_VERIFY_PARAM* p = SSL_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool named =
        trust->server_name.ip
            ? X509_VERIFY_PARAM_set1_ip_asc(p, trust->server_name.name.c_str()) == 1
            : X509_VERIFY_PARAM_set1_host(p, trust->server_name.name.c_str(), 0) == 1;
    if (!named) return engine_fail(EngineError::connect("TLS setup: " + tls_error_text()));
  }
  if (http) {
    // ALPN entries are prefixed with their length: 8 for the characters of http/1.1, the only
    // protocol offered.
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  }
  // Until the context has accepted the pointer, the unique_ptr still frees it on failure;
  // release() may only follow success, or it would be freed twice.
  auto owned = std::make_unique<SessionTrust>(std::move(*trust));
  if (SSL_CTX_set_ex_data(ctx.get(), trust_index(), owned.get()) != 1) {
    return engine_fail(EngineError::connect("TLS setup: " + tls_error_text()));
  }
  owned.release();  // owned by the context now; freed by free_trust
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, strict_verify_callback);
  return ctx;
}

// Call before the handshake starts, as the name goes out in the client's first message. Addresses
// are not sent as SNI.
void configure_ssl(SSL* ssl, const SessionTrust& trust) {
  if (!trust.server_name.ip) SSL_set_tlsext_host_name(ssl, trust.server_name.name.c_str());
}

// The same rule as the callback, for chains obtained after a handshake: the pin alone if there is
// one, else roots and name. Errors match those of decide_tls, so a changed or unknown certificate
// is reported alike.
EngineResult<void> check_peer_chain(const SessionTrust& trust, std::span<const std::string> chain) {
  if (chain.empty()) return engine_fail(EngineError::connect("no certificate presented"));
  const std::string fingerprint = cert_fingerprint(chain.front());
  if (trust.pinned) {
    if (fingerprint == *trust.pinned) return {};
    return engine_fail(EngineError::cert_changed(*trust.pinned, fingerprint));
  }
  if (trust.roots && chain_verifies(*trust.roots, chain, trust.server_name.name)) return {};
  auto subj = cert_subject(chain.front());
  return engine_fail(
      EngineError::cert_unknown(fingerprint, std::move(subj.subject), subj.self_signed));
}

EngineResult<void> check_peer_ssl(const SessionTrust& trust, const SSL* ssl) {
  std::vector<std::string> chain;
  // On the client side this stack includes the leaf first, as check_peer_chain expects. No
  // certificate gives a null stack, hence an empty chain and an error.
  if (STACK_OF(X509)* sk = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(sk); ++i) chain.push_back(der_of(sk_X509_value(sk, i)));
  }
  return check_peer_chain(trust, chain);
}

}  // namespace rz
