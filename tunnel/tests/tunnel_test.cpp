// Sessions, forwards and proxies against the real sshd of scripts/peers
// and the database servers behind it.
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tunnel/key_file.h"
#include "tunnel/tests/ssh_peers.h"

namespace rz::tunnel {
namespace {

using testing::Client;
using testing::Env;
using testing::run;

SshSettings password_settings(const Env& env) {
  SshSettings s;
  s.host = env.at("RZ_SSH_HOST");
  s.port = static_cast<std::uint16_t>(std::stoi(env.at("RZ_SSH_PORT")));
  s.user = env.at("RZ_SSH_PASSWORD_USER");
  s.credential = PasswordAuth{env.at("RZ_SSH_PASSWORD")};
  s.expected_host_key = env.at("RZ_SSH_HOST_KEY");
  return s;
}

SshSettings key_settings(const Env& env, const std::string& name) {
  SshSettings s = password_settings(env);
  s.user = env.at("RZ_SSH_KEY_USER");
  KeyAuth k{testing::file_text(env.at("RZ_SSH_KEY_DIR") + "/" + name), std::nullopt};
  if (name.ends_with("-pass")) k.passphrase = env.at("RZ_SSH_KEY_PASSPHRASE");
  s.credential = std::move(k);
  return s;
}

std::uint16_t port_of(const Env& env, const char* key) {
  return static_cast<std::uint16_t>(std::stoi(env.at(key)));
}

std::shared_ptr<Tunnel> open_ok(SshSettings s) {
  auto t = run(test_ssh_session(std::move(s)));
  EXPECT_TRUE(t) << t.error();
  return t ? *t : nullptr;
}

TunnelError open_error(SshSettings s) {
  auto t = run(test_ssh_session(std::move(s)));
  EXPECT_FALSE(t);
  if (t) {
    run((*t)->close());
    return TunnelError::connect("it opened");
  }
  return t.error();
}

// A PostgreSQL sign-in and one query through 127.0.0.1:port.
std::string pg_select(const Env& env, std::uint16_t port) {
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) +
                               " user=" + env.at("RZ_PG_USER") +
                               " password=" + env.at("RZ_PG_PASSWORD") +
                               " dbname=postgres sslmode=disable connect_timeout=10";
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::string out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, "SELECT 40 + 2");
    if (PQresultStatus(r) == PGRES_TUPLES_OK) out = PQgetvalue(r, 0, 0);
    PQclear(r);
  } else {
    out = std::string("error: ") + PQerrorMessage(c);
  }
  PQfinish(c);
  return out;
}

class Sshd : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::ssh_peers();
    if (!env_) RZ_MISSING_PEER(RZ_NO_SSHD_TEXT);
  }
  const Env& env() const { return *env_; }

  testing::SshdLock lock_{false};
  std::optional<Env> env_;
};

TEST_F(Sshd, ForwardsReachPostgresMariadbAndRedis) {
  auto t = open_ok(password_settings(env()));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->accepted_host_key(), env().at("RZ_SSH_HOST_KEY"));

  auto pg = run(t->forward("127.0.0.1", port_of(env(), "RZ_PG_PORT")));
  ASSERT_TRUE(pg) << pg.error();
  EXPECT_EQ(pg_select(env(), *pg), "42");
  EXPECT_EQ(pg_select(env(), *pg), "42");  // a second connection, on a channel of its own
  // Bound to 127.0.0.1 alone: another loopback address finds nobody.
  EXPECT_FALSE(Client(*pg, "127.0.0.2").connected());
  auto again = run(t->forward("127.0.0.1", port_of(env(), "RZ_PG_PORT")));
  EXPECT_EQ(again.value_or(0), *pg);

  // MariaDB speaks first: its greeting starts with protocol version 10.
  auto my = run(t->forward("127.0.0.1", port_of(env(), "RZ_MYSQL_PORT")));
  ASSERT_TRUE(my) << my.error();
  {
    Client c(*my);
    ASSERT_TRUE(c.connected());
    const std::string hello = c.recv_n(5);
    ASSERT_EQ(hello.size(), 5u);
    EXPECT_EQ(hello[4], 10);
  }

  auto rd = run(t->forward("127.0.0.1", port_of(env(), "RZ_REDIS_PORT")));
  ASSERT_TRUE(rd) << rd.error();
  Client open_client(*rd);
  {
    Client c(*rd);
    const std::string pass = env().at("RZ_REDIS_PASSWORD");
    ASSERT_TRUE(c.send_all("AUTH " + pass + "\r\nPING\r\n"));
    EXPECT_EQ(c.recv_n(12), "+OK\r\n+PONG\r\n");
  }
  run(t->close());
  EXPECT_EQ(open_client.recv_some(), "") << "a connection outlived its tunnel";
  EXPECT_TRUE(t->closed());
  run(t->close());  // a second close returns at once
  EXPECT_FALSE(Client(*pg).connected()) << "the forward still listens after close";
  auto after = run(t->forward("127.0.0.1", port_of(env(), "RZ_PG_PORT")));
  EXPECT_FALSE(after);
}

TEST_F(Sshd, SignsInWithEveryKeyForm) {
  for (const char* t : {"ed25519", "rsa", "ecdsa"}) {
    std::vector<std::string> forms = {"openssh", "pkcs8", "ppk2", "ppk3"};
    if (std::string(t) != "ed25519") forms.push_back("pem");
    for (const auto& f : forms) {
      for (const char* pass : {"", "-pass"}) {
        const std::string name = std::string(t) + "-" + f + pass;
        auto tunnel = run(test_ssh_session(key_settings(env(), name)));
        ASSERT_TRUE(tunnel) << name << ": " << tunnel.error();
        run((*tunnel)->close());
      }
    }
  }
}

TEST_F(Sshd, SignInFailures) {
  SshSettings wrong_password = password_settings(env());
  wrong_password.credential = PasswordAuth{"not the password"};
  const TunnelError e1 = open_error(wrong_password);
  EXPECT_EQ(e1.kind, TunnelError::Kind::Auth) << e1;

  SshSettings wrong_passphrase = key_settings(env(), "ed25519-openssh-pass");
  std::get<KeyAuth>(wrong_passphrase.credential).passphrase = "not the passphrase";
  EXPECT_EQ(open_error(wrong_passphrase), TunnelError::auth(std::string(kWrongPassphrase)));

  SshSettings wrong_passphrase_ppk = key_settings(env(), "rsa-ppk3-pass");
  std::get<KeyAuth>(wrong_passphrase_ppk.credential).passphrase = "not the passphrase";
  EXPECT_EQ(open_error(wrong_passphrase_ppk), TunnelError::auth(std::string(kWrongPassphrase)));

  // The key user's key, offered for the password user.
  SshSettings other_user = key_settings(env(), "ed25519-openssh");
  other_user.user = env().at("RZ_SSH_PASSWORD_USER");
  EXPECT_EQ(open_error(other_user).kind, TunnelError::Kind::Auth);

  SshSettings nobody = password_settings(env());
  nobody.port = port_of(env(), "RZ_PG_PORT");  // not an SSH server
  EXPECT_EQ(open_error(nobody).kind, TunnelError::Kind::Connect);
}

TEST_F(Sshd, HostKeyTrust) {
  const std::string fp = env().at("RZ_SSH_HOST_KEY");

  SshSettings first = password_settings(env());
  first.expected_host_key.reset();
  EXPECT_EQ(open_error(first), TunnelError::host_key_unknown(fp));
  first.expected_host_key = "MD5:" + fp.substr(7);  // another digest: no expected key
  EXPECT_EQ(open_error(first), TunnelError::host_key_unknown(fp));

  // The stored text may differ from the server's form and still match.
  for (const std::string& stored : {"  sha256:" + fp.substr(7) + "=  ", fp.substr(7), fp + "=="}) {
    SshSettings s = password_settings(env());
    s.expected_host_key = stored;
    auto t = open_ok(s);
    ASSERT_TRUE(t) << stored;
    EXPECT_EQ(t->accepted_host_key(), fp);
    run(t->close());
  }

  // The other sshd has a key of its own: refused with both fingerprints.
  SshSettings changed = password_settings(env());
  changed.port = port_of(env(), "RZ_SSH_OTHER_PORT");
  EXPECT_EQ(open_error(changed),
            TunnelError::host_key_changed(fp, env().at("RZ_SSH_OTHER_HOST_KEY")));
  changed.expected_host_key = fp.substr(0, 20);  // a shortened fingerprint never matches
  EXPECT_EQ(open_error(changed).kind, TunnelError::Kind::HostKeyChanged);
}

TEST_F(Sshd, ManyConnectionsAndLargeValuesKeepTheirBytes) {
  auto t = open_ok(password_settings(env()));
  ASSERT_TRUE(t);
  // Two callers asking for one target at once share one forward.
  const std::uint16_t pg_target = port_of(env(), "RZ_PG_PORT");
  auto ex = rz::testing::test_runtime().executor();
  auto first = spawn(ex, t->forward("127.0.0.1", pg_target));
  auto second = spawn(ex, t->forward("127.0.0.1", pg_target));
  auto pg = run(first.join());
  auto pg2 = run(second.join());
  ASSERT_TRUE(pg && *pg && pg2 && *pg2);
  EXPECT_EQ(**pg, **pg2);
  auto rd = run(t->forward("127.0.0.1", port_of(env(), "RZ_REDIS_PORT")));
  ASSERT_TRUE(rd);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (pg_select(env(), **pg) == "42") ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8);

  // Several megabytes each way: more than the channel windows hold, so
  // both directions must wait for the other side and lose nothing.
  std::string value(6 << 20, '\0');
  for (std::size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<char>('a' + (i * 7919) % 26);
  Client c(*rd);
  const std::string pass = env().at("RZ_REDIS_PASSWORD");
  const std::string set = "AUTH " + pass + "\r\n*3\r\n$3\r\nSET\r\n$9\r\nrz:tunnel\r\n$" +
                          std::to_string(value.size()) + "\r\n" + value + "\r\n";
  ASSERT_TRUE(c.send_all(set));
  ASSERT_EQ(c.recv_n(10), "+OK\r\n+OK\r\n");
  ASSERT_TRUE(c.send_all("GET rz:tunnel\r\nDEL rz:tunnel\r\n"));
  const std::string head = "$" + std::to_string(value.size()) + "\r\n";
  const std::string got = c.recv_n(head.size() + value.size() + 2 + 4);
  ASSERT_EQ(got.size(), head.size() + value.size() + 6);
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_TRUE(got.compare(head.size(), value.size(), value) == 0) << "the value came back changed";
  EXPECT_EQ(got.substr(got.size() - 4), ":1\r\n");
  run(t->close());
}

TEST_F(Sshd, ForwardToAClosedPortFails) {
  auto t = open_ok(password_settings(env()));
  ASSERT_TRUE(t);
  // A port nobody listens on: the SSH server's own port plus one is not
  // certain, so take one the kernel just gave and gave back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t closed = ntohs(a.sin_port);
  ::close(fd);
  auto f = run(t->forward("127.0.0.1", closed));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, TunnelError::Kind::Forward) << f.error();
  // The session is still good for other targets.
  auto pg = run(t->forward("127.0.0.1", port_of(env(), "RZ_PG_PORT")));
  ASSERT_TRUE(pg) << pg.error();
  EXPECT_EQ(pg_select(env(), *pg), "42");
  run(t->close());
}

// A process on its way out closes the tunnels still open and waits for
// their threads, whoever still holds them.
TEST_F(Sshd, TheWayOutClosesOpenTunnelsAndWaitsForTheirThreads) {
  auto t = open_ok(password_settings(env()));
  ASSERT_TRUE(t);
  auto pg = run(t->forward("127.0.0.1", port_of(env(), "RZ_PG_PORT")));
  ASSERT_TRUE(pg) << pg.error();
  EXPECT_TRUE(background::end_all(std::chrono::seconds(10)));
  EXPECT_TRUE(t->closed());
  auto after = run(t->forward("127.0.0.1", port_of(env(), "RZ_REDIS_PORT")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "the tunnel is closed");
  // The thread of a session that never opened counts itself out too, just
  // after its opener hears of the failure.
  SshSettings wrong = password_settings(env());
  wrong.credential = PasswordAuth{"not the password"};
  open_error(std::move(wrong));
  EXPECT_TRUE(background::end_all(std::chrono::seconds(10)));
}

// A SOCKS5 CONNECT through the proxy; answers the reply code (or -1).
int socks_connect(Client& c, const SocksProxy& p, const std::string& host, std::uint16_t port) {
  std::string req = std::string("\x05\x01\x02", 3);
  req += '\x01';
  req += static_cast<char>(p.user.size());
  req += p.user;
  req += static_cast<char>(p.password.size());
  req += p.password;
  req += std::string("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (!c.send_all(req)) return -1;
  const std::string got = c.recv_n(2 + 2 + 10);
  if (got.size() != 14 || got.substr(0, 4) != std::string("\x05\x02\x01\x00", 4)) return -1;
  return static_cast<unsigned char>(got[5]);
}

TEST_F(Sshd, SocksProxyCarriesItsTargetsOnly) {
  auto t = open_ok(password_settings(env()));
  ASSERT_TRUE(t);
  const std::uint16_t pg = port_of(env(), "RZ_PG_PORT");
  const std::uint16_t rd = port_of(env(), "RZ_REDIS_PORT");
  const std::uint16_t my = port_of(env(), "RZ_MYSQL_PORT");
  auto proxy = run(t->socks_proxy({{"127.0.0.1", pg}, {"localhost", rd}}));
  ASSERT_TRUE(proxy) << proxy.error();
  EXPECT_FALSE(Client(proxy->port, "127.0.0.2").connected());
  EXPECT_EQ(proxy->host, "127.0.0.1");
  EXPECT_FALSE(proxy->user.empty());
  EXPECT_FALSE(proxy->password.empty());
  auto same = run(t->socks_proxy({{"LOCALHOST", rd}, {"127.0.0.1", pg}}));
  EXPECT_EQ(same.value_or(SocksProxy{}).port, proxy->port);

  {
    // PostgreSQL answers an SSL request on a plain server with "N".
    Client c(proxy->port);
    ASSERT_EQ(socks_connect(c, *proxy, "127.0.0.1", pg), 0);
    ASSERT_TRUE(c.send_all(std::string("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8)));
    EXPECT_EQ(c.recv_n(1), "N");
  }
  {
    Client c(proxy->port);
    ASSERT_EQ(socks_connect(c, *proxy, "localhost", rd), 0);
    ASSERT_TRUE(c.send_all("AUTH " + env().at("RZ_REDIS_PASSWORD") + "\r\nPING\r\n"));
    EXPECT_EQ(c.recv_n(12), "+OK\r\n+PONG\r\n");
  }
  {
    // A third target, even on the same host: not allowed by the rules.
    Client c(proxy->port);
    EXPECT_EQ(socks_connect(c, *proxy, "127.0.0.1", my), 2);
    EXPECT_EQ(c.recv_some(), "");
  }
  {
    SocksProxy wrong = *proxy;
    wrong.password = "guess";
    Client c(proxy->port);
    EXPECT_EQ(socks_connect(c, wrong, "127.0.0.1", pg), -1);
  }
  run(t->close());
}

TEST(SshdRestart, TheTunnelReconnectsWithTheSameHostKey) {
  testing::SshdLock lock(true);
  RZ_REQUIRE_SSHD(env);
  auto t = open_ok(password_settings(env));
  ASSERT_TRUE(t);
  auto pg = run(t->forward("127.0.0.1", port_of(env, "RZ_PG_PORT")));
  ASSERT_TRUE(pg) << pg.error();
  EXPECT_EQ(pg_select(env, *pg), "42");

  ASSERT_EQ(std::system(env.at("RZ_SSH_RESTART").c_str()), 0);
  EXPECT_EQ(pg_select(env, *pg), "42");
  EXPECT_EQ(t->reconnects(), 1u);
  EXPECT_EQ(pg_select(env, *pg), "42");
  EXPECT_EQ(t->reconnects(), 1u);
  run(t->close());
}

TEST(SshdRestart, AReconnectionRefusesAChangedHostKey) {
  testing::SshdLock lock(true);
  RZ_REQUIRE_SSHD(env);
  auto t = open_ok(password_settings(env));
  ASSERT_TRUE(t);
  auto pg = run(t->forward("127.0.0.1", port_of(env, "RZ_PG_PORT")));
  ASSERT_TRUE(pg) << pg.error();
  {
    testing::SwappedHostKey swapped(env);
    ASSERT_TRUE(swapped.ok());
    EXPECT_NE(pg_select(env, *pg), "42");
    EXPECT_EQ(t->reconnects(), 0u);
    const auto e = t->session_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, TunnelError::host_key_changed(env.at("RZ_SSH_HOST_KEY"),
                                                env.at("RZ_SSH_OTHER_HOST_KEY")));
  }
  // The server's own key is back: the same tunnel goes on.
  EXPECT_EQ(pg_select(env, *pg), "42");
  EXPECT_EQ(t->reconnects(), 1u);
  EXPECT_FALSE(t->session_error());
  run(t->close());
}

TEST(SshdRestart, AnEndedSessionIsToldAtOnceAndAForwardWaitsForANewOne) {
  testing::SshdLock lock(true);
  RZ_REQUIRE_SSHD(env);
  struct Restart {
    const Env& env;
    ~Restart() { [[maybe_unused]] int rc = std::system(env.at("RZ_SSH_RESTART").c_str()); }
  } restart{env};
  auto t = open_ok(password_settings(env));
  ASSERT_TRUE(t);
  std::mutex m;
  std::vector<std::optional<TunnelError>> told;
  t->on_session_change([&](const std::optional<TunnelError>& e) {
    std::lock_guard l(m);
    told.push_back(e);
  });
  auto told_count = [&] {
    std::lock_guard l(m);
    return told.size();
  };
  auto pg = run(t->forward("127.0.0.1", port_of(env, "RZ_PG_PORT")));
  ASSERT_TRUE(pg) << pg.error();

  // sshd ends the session and goes: the tunnel's thread hears of it with
  // no client trying the forward.
  ASSERT_GT(testing::end_sshd_sessions(env, true), 1);
  for (int i = 0; i < 100 && told_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard l(m);
    ASSERT_EQ(told.size(), 1u);
    ASSERT_TRUE(told[0]);
    EXPECT_EQ(told[0]->kind, TunnelError::Kind::Dropped) << *told[0];
  }
  EXPECT_EQ(t->session_error(), told[0]);
  // Asking for the same forward again answers why there is no session,
  // not the port of one that is gone.
  auto again = run(t->forward("127.0.0.1", port_of(env, "RZ_PG_PORT")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, TunnelError::Kind::Connect) << again.error();

  ASSERT_EQ(std::system(env.at("RZ_SSH_RESTART").c_str()), 0);
  auto back = run(t->forward("127.0.0.1", port_of(env, "RZ_PG_PORT")));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *pg);
  EXPECT_EQ(pg_select(env, *back), "42");
  EXPECT_FALSE(t->session_error());
  {
    std::lock_guard l(m);
    ASSERT_GE(told.size(), 3u);
    EXPECT_FALSE(told.back());
  }
  run(t->close());
}

}  // namespace
}  // namespace rz::tunnel
