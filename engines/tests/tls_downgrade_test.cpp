// Servers on the path that try to talk a client out of TLS: a PostgreSQL
// server that answers N to SSLRequest, one that accepts it and then breaks
// the handshake, and MySQL greetings without CLIENT_SSL or with a broken
// handshake behind it. Each fake then asks for the password in clear text
// (PostgreSQL AuthenticationCleartextPassword, MySQL's switch to
// mysql_clear_password) and records what the client sent, so a test can
// tell whether the password left the process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engines/mysql/mysql_connect.h"
#include "engines/postgres/pg_connect.h"
#include "engines/tests/peers.h"
#include "tests/support/block_on.h"
#include "tests/support/loopback.h"

namespace rz {
namespace {

constexpr const char* kPassword = "downgrade-secret-42";
constexpr const char* kAnyPin = "5f0c6ae1b2d3c4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d";

// A loopback server that hands every accepted connection to `handle` on
// its own thread, one at a time, and keeps every byte the clients sent.
class FakeServer {
 public:
  using Handler = std::function<void(FakeServer&, int fd)>;

  explicit FakeServer(Handler handle) : handle_(std::move(handle)) {
    ::signal(SIGPIPE, SIG_IGN);  // clients hang up mid-exchange
    const auto listener = testing::listen_loopback();
    listen_fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
      while (true) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        handle_(*this, fd);
        ::close(fd);
      }
    });
  }
  ~FakeServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  bool password_arrived() {
    std::lock_guard lock(mutex_);
    return received_.find(kPassword) != std::string::npos;
  }

  // Exactly n bytes from the client, recorded; false when it stopped first.
  bool read(int fd, std::string& out, std::size_t n) {
    out.assign(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) {
        out.resize(got);
        record(out);
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    record(out);
    return true;
  }
  static void send(int fd, std::string_view data) {
    (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  }

 private:
  void record(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    received_.append(bytes);
  }

  Handler handle_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::string be32_bytes(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Bytes a TLS client cannot take for a ServerHello.
constexpr std::string_view kNotTls = "HTTP/1.1 400 Bad Request\r\n\r\n";

// A PostgreSQL server that answers SSLRequest with `answer` ('N', or 'S'
// followed by bytes that break the handshake) and then asks for the
// password in clear text.
FakeServer::Handler pg_downgrader(char answer) {
  return [answer](FakeServer& s, int fd) {
    while (true) {
      std::string head, body;
      if (!s.read(fd, head, 4)) return;
      const std::uint32_t len = be32(head, 0);
      if (len < 8 || len > 10000 || !s.read(fd, body, len - 4)) return;
      const std::uint32_t code = be32(body, 0);
      if (code == 80877103) {  // SSLRequest
        s.send(fd, std::string_view(&answer, 1));
        if (answer == 'S') {
          s.send(fd, kNotTls);
          return;
        }
        continue;
      }
      if (code != 196608) return;                                    // not a startup message
      s.send(fd, std::string("R") + be32_bytes(8) + be32_bytes(3));  // cleartext password
      std::string type, plen, password;
      if (!s.read(fd, type, 1) || !s.read(fd, plen, 4)) return;
      const std::uint32_t n = be32(plen, 0);
      if (n >= 4 && n < 10000) s.read(fd, password, n - 4);
      const std::string fields = std::string("SFATAL") + '\0' + "C28P01" + '\0' +
                                 "Mpassword authentication failed" + '\0' + '\0';
      s.send(fd, "E" + be32_bytes(static_cast<std::uint32_t>(4 + fields.size())) + fields);
      return;
    }
  };
}

std::string mysql_packet(std::uint8_t seq, std::string_view payload) {
  const auto n = payload.size();
  std::string p{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                static_cast<char>((n >> 16) & 0xFF), static_cast<char>(seq)};
  return p.append(payload);
}

std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A MySQL server whose greeting sets CLIENT_SSL only when `offer_tls`;
// an SSL request is answered with bytes that break the handshake, a login
// with a switch to mysql_clear_password.
FakeServer::Handler mysql_downgrader(bool offer_tls) {
  return [offer_tls](FakeServer& s, int fd) {
    std::uint32_t caps = 0x00000001 | 0x00000200 | 0x00002000 | 0x00008000 | 0x00020000 |
                         0x00080000;  // long password, 4.1, transactions, secure, results, plugin
    if (offer_tls) caps |= 0x00000800;
    std::string greeting =
        "\x0a"
        "5.7.99-fake";
    greeting += '\0';
    greeting += le(7, 4) + "abcdefgh" + '\0';
    greeting += le(caps & 0xFFFF, 2) + '\x2d' + le(0x0002, 2) + le(caps >> 16, 2);
    greeting += static_cast<char>(21);
    greeting += std::string(10, '\0');
    greeting += "ijklmnopqrst";
    greeting += '\0';
    greeting += "mysql_native_password";
    greeting += '\0';
    s.send(fd, mysql_packet(0, greeting));

    auto read_packet = [&](std::string& payload, std::uint8_t& seq) {
      std::string head;
      if (!s.read(fd, head, 4)) return false;
      const std::size_t n = static_cast<unsigned char>(head[0]) |
                            (static_cast<unsigned char>(head[1]) << 8) |
                            (static_cast<unsigned char>(head[2]) << 16);
      seq = static_cast<std::uint8_t>(head[3]);
      return n < 100000 && s.read(fd, payload, n);
    };
    std::string login;
    std::uint8_t seq = 0;
    if (!read_packet(login, seq)) return;
    if (login.size() == 32) {  // the SSL request
      s.send(fd, kNotTls);
      return;
    }
    std::string plugin_switch =
        "\xfe"
        "mysql_clear_password";
    plugin_switch += '\0';
    plugin_switch += "abcdefghijklmnopqrst";
    plugin_switch += '\0';
    s.send(fd, mysql_packet(seq + 1, plugin_switch));
    std::string answer;
    if (!read_packet(answer, seq)) return;
    s.send(fd, mysql_packet(seq + 1, "\xff\x15\x04#28000Access denied"));
  };
}

ConnectSpec fake_spec(EngineKind kind, std::uint16_t port, TlsMode mode, bool pinned) {
  ConnectSpec spec;
  spec.kind = kind;
  spec.host = "127.0.0.1";
  spec.port = port;
  spec.user = "alice";
  spec.password = kPassword;
  spec.database = "shop";
  spec.timeout_ms = 5000;
  spec.tls_mode = mode;
  if (pinned) spec.pinned_cert = kAnyPin;
  return spec;
}

class TlsDowngrade : public ::testing::Test {
 protected:
  EngineResult<EnginePtr> connect(const ConnectSpec& spec) {
    const TrustAnchors nothing{RootSet::from_pem(""), RootSet::from_pem("")};
    auto task = spec.kind == EngineKind::Postgres
                    ? pg_connect(spec, rt_.blocking_executor(), nothing)
                    : mysql_connect(spec, rt_.blocking_executor(), nothing);
    return testing::block_on(rt_.executor(), std::move(task));
  }

  Runtime rt_{2, 2};
};

struct DowngradeCase {
  const char* name;
  EngineKind kind;
  char pg_answer;  // PostgreSQL: the SSLRequest answer
  bool offer_tls;  // MySQL: CLIENT_SSL in the greeting
  TlsMode mode;
  bool pinned;
  EngineErrorKind error;
};

TEST_F(TlsDowngrade, PasswordNeverReachesAServerThatTalksTheClientOutOfTls) {
  const DowngradeCase cases[] = {
      // A pin is a trust decision: whatever the mode says, no TLS is an error.
      {"pg: N with a pin", EngineKind::Postgres, 'N', false, TlsMode::Prefer, true,
       EngineErrorKind::TlsRequired},
      {"pg: N with a pin under disable", EngineKind::Postgres, 'N', false, TlsMode::Disable, true,
       EngineErrorKind::TlsRequired},
      // A handshake that starts and fails is never read as "no TLS".
      {"pg: S then a broken handshake", EngineKind::Postgres, 'S', false, TlsMode::Prefer, false,
       EngineErrorKind::Connect},
      {"pg: S then a broken handshake, pinned", EngineKind::Postgres, 'S', false, TlsMode::Prefer,
       true, EngineErrorKind::Connect},
      {"mysql: no CLIENT_SSL with a pin", EngineKind::MySql, 0, false, TlsMode::Prefer, true,
       EngineErrorKind::TlsRequired},
      {"mysql: CLIENT_SSL then a broken handshake", EngineKind::MySql, 0, true, TlsMode::Prefer,
       false, EngineErrorKind::Connect},
      // Plain under prefer goes ahead, but never with the clear-text plugin.
      {"mysql: no CLIENT_SSL, then the clear-text plugin", EngineKind::MySql, 0, false,
       TlsMode::Prefer, false, EngineErrorKind::Connect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.kind == EngineKind::Postgres ? pg_downgrader(c.pg_answer)
                                                     : mysql_downgrader(c.offer_tls));
    auto engine = connect(fake_spec(c.kind, server.port(), c.mode, c.pinned));
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().kind, c.error) << engine.error();
    EXPECT_FALSE(server.password_arrived());
  }
}

TEST_F(TlsDowngrade, PreferOnAServerWithoutTlsRunsPlainAndSaysSo) {
  RZ_REQUIRE_PEERS(peers);
  for (const auto kind : {EngineKind::Postgres, EngineKind::MySql}) {
    const bool pg = kind == EngineKind::Postgres;
    ConnectSpec spec;
    spec.kind = kind;
    spec.host = peers->at(pg ? "RZ_PG_HOST" : "RZ_MYSQL_HOST");
    spec.port =
        static_cast<std::uint16_t>(std::stoi(peers->at(pg ? "RZ_PG_PORT" : "RZ_MYSQL_PORT")));
    spec.user = peers->at(pg ? "RZ_PG_USER" : "RZ_MYSQL_USER");
    spec.password = peers->at(pg ? "RZ_PG_PASSWORD" : "RZ_MYSQL_PASSWORD");
    spec.database = peers->at(pg ? "RZ_PG_DATABASE" : "RZ_MYSQL_DATABASE");
    spec.timeout_ms = 10000;
    spec.tls_mode = TlsMode::Prefer;
    auto engine = connect(spec);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    const Json tls = (*engine)->info.tls.to_json();
    EXPECT_EQ(tls["encrypted"], false);
    EXPECT_EQ(tls["verified"], "none");
    // The sentence itself, in both languages, is the summary's own test.
    EXPECT_TRUE(tls.contains("note") && tls["note"].is_string());
  }
}

}  // namespace
}  // namespace rz
