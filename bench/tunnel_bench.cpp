// SSH forwards: the throughput of a local forward (200 MB to a loopback
// sink that acknowledges the last byte) and the time to open a PostgreSQL
// connection through one, each beside `ssh -L` from openssh-client on the
// same sshd, with the same key, in the same run. The cold opens are also
// measured through the connection pool (saved tunnel and connection, the
// pooled session, the forward and a connected engine).
//
// Needs the peers: scripts/peers start (as root, for its sshd), then
// RZ_PEERS_DIR pointing at their folder. Without them every case skips.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bench/child.h"
#include "bench_support.h"
#include "core/workspace/pool.h"
#include "tests/support/block_on.h"
#include "tests/support/loopback.h"
#include "tests/support/peers_env.h"
#include "tunnel/tunnel.h"

namespace rz::bench {
namespace {

constexpr std::size_t kTransfer = 200u << 20;

using Env = rz::testing::Peers;

const std::optional<Env>& peers() {
  static const std::optional<Env> loaded = []() -> std::optional<Env> {
    auto env = rz::testing::load_peers();
    if (!env || !env->contains("RZ_SSH_PORT")) return std::nullopt;
    return env;
  }();
  return loaded;
}

std::string key_path() { return peers()->at("RZ_SSH_KEY_DIR") + "/ed25519-openssh"; }

// Reads kTransfer bytes from every connection, then answers one byte.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::string buf(1 << 20, '\0');
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::size_t got = 0;
        while (got < kTransfer) {
          const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        ::send(c, "k", 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

Sink& sink() {
  static Sink s;
  return s;
}

// One 200 MB transfer through 127.0.0.1:port; false when it broke.
bool transfer(std::uint16_t port) {
  static const std::string chunk(1 << 20, 'x');
  const int fd = testing::connect_loopback(port).release();
  if (fd < 0) return false;
  std::size_t sent = 0;
  while (sent < kTransfer) {
    const ssize_t n =
        ::send(fd, chunk.data(), std::min(chunk.size(), kTransfer - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char ack = 0;
  const bool ok = sent == kTransfer && ::recv(fd, &ack, 1, 0) == 1 && ack == 'k';
  ::close(fd);
  return ok;
}

bool pg_open_close(std::uint16_t port) {
  const Env& p = *peers();
  const std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(port) + " user=" + p.at("RZ_PG_USER") +
      " password=" + p.at("RZ_PG_PASSWORD") + " dbname=postgres sslmode=disable";
  PGconn* c = PQconnectdb(conninfo.c_str());
  const bool ok = PQstatus(c) == CONNECTION_OK;
  PQfinish(c);
  return ok;
}

// ---- ours ----

Runtime& runtime() {
  static Runtime rt(2, 2);
  return rt;
}

std::shared_ptr<tunnel::Tunnel> open_our_tunnel() {
  const Env& p = *peers();
  tunnel::SshSettings s;
  s.host = p.at("RZ_SSH_HOST");
  s.port = static_cast<std::uint16_t>(std::stoi(p.at("RZ_SSH_PORT")));
  s.user = p.at("RZ_SSH_KEY_USER");
  std::ifstream in(key_path());
  std::stringstream key;
  key << in.rdbuf();
  s.credential = tunnel::KeyAuth{key.str(), std::nullopt};
  s.expected_host_key = p.at("RZ_SSH_HOST_KEY");
  auto r = testing::block_on(runtime().executor(), tunnel::test_ssh_session(std::move(s)));
  return r ? *r : nullptr;
}

// The one tunnel the forward cases share, opened by the first of them.
std::shared_ptr<tunnel::Tunnel>& shared_tunnel() {
  static std::shared_ptr<tunnel::Tunnel> t;
  return t;
}

std::shared_ptr<tunnel::Tunnel> our_tunnel() {
  auto& t = shared_tunnel();
  if (!t) t = open_our_tunnel();
  return t;
}

Task<int> close_tunnel(std::shared_ptr<tunnel::Tunnel> t) {
  co_await t->close();
  co_return 0;
}

std::optional<std::uint16_t> our_forward(std::uint16_t target) {
  auto t = our_tunnel();
  if (!t) return std::nullopt;
  auto port = testing::block_on(runtime().executor(), t->forward("127.0.0.1", target));
  if (!port) return std::nullopt;
  return *port;
}

// ---- the anchor: ssh -N -L ----

class SshForward {
 public:
  explicit SshForward(std::uint16_t target) {
    const Env& p = *peers();
    // A port the kernel hands out and takes back; ssh binds it at once.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(probe);
    const std::string spec =
        "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(target);
    const std::string dest = p.at("RZ_SSH_KEY_USER") + "@" + p.at("RZ_SSH_HOST");
    const std::string key = key_path();
    const std::string sport = p.at("RZ_SSH_PORT");
    std::vector<std::string> args = {"ssh", "-N",
                                     "-o",  "BatchMode=yes",
                                     "-o",  "StrictHostKeyChecking=no",
                                     "-o",  "UserKnownHostsFile=/dev/null",
                                     "-o",  "ExitOnForwardFailure=yes",
                                     "-o",  "LogLevel=ERROR",
                                     "-i",  key,
                                     "-p",  sport,
                                     "-L",  spec,
                                     dest};
    ProcessSpec ssh;
    ssh.argv = std::move(args);
    ssh.out = ChildStream::null;
    if (auto started = start_program(std::move(ssh))) pid_ = started->pid;
    for (int i = 0; i < 10000 && pid_ > 0; ++i) {
      const int fd = testing::connect_loopback(port_).release();
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~SshForward() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_);
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

// ---- cases ----

void run_transfers(benchmark::State& state, std::optional<std::uint16_t> port) {
  if (!port) {
    state.SkipWithError("no forward (scripts/peers start as root, RZ_PEERS_DIR)");
    return;
  }
  for (auto _ : state) {
    if (!transfer(*port)) {
      state.SkipWithError("the transfer broke");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

void BM_ForwardThroughput_Ours(benchmark::State& state) {
  if (!peers()) return state.SkipWithError("no peers");
  run_transfers(state, our_forward(sink().port()));
}

void BM_ForwardThroughput_SshL(benchmark::State& state) {
  if (!peers()) return state.SkipWithError("no peers");
  SshForward f(sink().port());
  run_transfers(state, f.ready() ? std::optional(f.port()) : std::nullopt);
}

void run_pg_opens(benchmark::State& state, std::optional<std::uint16_t> port) {
  if (!port) {
    state.SkipWithError("no forward (scripts/peers start as root, RZ_PEERS_DIR)");
    return;
  }
  for (auto _ : state) {
    if (!pg_open_close(*port)) {
      state.SkipWithError("the PostgreSQL connection failed");
      return;
    }
  }
}

std::uint16_t pg_port() { return static_cast<std::uint16_t>(std::stoi(peers()->at("RZ_PG_PORT"))); }

void BM_PgOpen_Ours(benchmark::State& state) {
  if (!peers()) return state.SkipWithError("no peers");
  run_pg_opens(state, our_forward(pg_port()));
}

void BM_PgOpen_SshL(benchmark::State& state) {
  if (!peers()) return state.SkipWithError("no peers");
  SshForward f(pg_port());
  run_pg_opens(state, f.ready() ? std::optional(f.port()) : std::nullopt);
}

// From nothing to a signed-in PostgreSQL connection: the session, the
// forward and the connection, beside starting ssh -L and connecting.
void BM_PgColdOpen_Ours(benchmark::State& state) {
  if (!peers()) return state.SkipWithError("no peers");
  for (auto _ : state) {
    auto t = open_our_tunnel();
    if (!t) return state.SkipWithError("no session");
    auto port = testing::block_on(runtime().executor(), t->forward("127.0.0.1", pg_port()));
    if (!port || !pg_open_close(*port)) return state.SkipWithError("no connection");
    state.PauseTiming();
    testing::block_on(runtime().executor(), close_tunnel(t));
    state.ResumeTiming();
  }
}

// A core with the tunnel and the connection saved, as a person would.
struct PoolSetup {
  PoolSetup() : dir(scratch_dir("pool")) {
    const Env& p = *peers();
    core = *open_core(dir, boot_options(runtime()));
    auto call = [this](const char* method, Json params) {
      return block_on(runtime(), core_call(core, Ctx{}, method, std::move(params)));
    };
    const std::string env = (*call("env.save", Json{{"env", {{"name", "bench"}}}}))["id"];
    std::ifstream in(key_path());
    std::stringstream key;
    key << in.rdbuf();
    tunnel_id = (*call("tunnel.save", Json{{"tunnel",
                                            {{"envId", env},
                                             {"name", "jump"},
                                             {"host", p.at("RZ_SSH_HOST")},
                                             {"port", std::stoi(p.at("RZ_SSH_PORT"))},
                                             {"user", p.at("RZ_SSH_KEY_USER")},
                                             {"auth", "key"},
                                             {"hostKey", p.at("RZ_SSH_HOST_KEY")}}},
                                           {"secrets", {{"privateKey", key.str()}}}}))["id"];
    // TLS off, as the anchor's libpq connection has it.
    conn_id =
        (*call("conn.save", Json{{"conn",
                                  {{"envId", env},
                                   {"name", "pg"},
                                   {"kind", "postgres"},
                                   {"host", "127.0.0.1"},
                                   {"port", pg_port()},
                                   {"database", "postgres"},
                                   {"tls", "disable"},
                                   {"tunnelId", tunnel_id},
                                   {"readUser", p.at("RZ_PG_USER")}}},
                                 {"secrets", {{"readPassword", p.at("RZ_PG_PASSWORD")}}}}))["id"];
  }
  ~PoolSetup() {
    core.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  CorePtr core;
  std::string tunnel_id, conn_id;
};

// Made by the first pool case, ended on the way out.
std::optional<PoolSetup>& pool_setup() {
  static std::optional<PoolSetup> setup;
  return setup;
}

void BM_PgColdOpen_Pool(benchmark::State& state) {
  if (!peers()) return state.SkipWithError("no peers");
  if (!pool_setup()) pool_setup().emplace();
  PoolSetup& setup = *pool_setup();
  for (auto _ : state) {
    auto opened = block_on(runtime(), open_pooled(setup.core, Ctx{}, setup.conn_id, false));
    if (!opened) return state.SkipWithError(opened.error().message.c_str());
    state.PauseTiming();  // the session ends outside the clock
    opened->engine.reset();
    rz::close_tunnel(*setup.core, setup.tunnel_id);
    state.ResumeTiming();
  }
}

void BM_PgColdOpen_SshL(benchmark::State& state) {
  if (!peers()) return state.SkipWithError("no peers");
  for (auto _ : state) {
    std::optional<SshForward> f;
    f.emplace(pg_port());
    if (!f->ready() || !pg_open_close(f->port())) return state.SkipWithError("no connection");
    state.PauseTiming();  // the ssh process ends outside the clock
    f.reset();
    state.ResumeTiming();
  }
}

// The anchor first, then ours, alternating would need a forward per
// round; both run long enough for the order not to matter.
BENCHMARK(BM_ForwardThroughput_SshL)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ForwardThroughput_Ours)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_PgOpen_SshL)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PgOpen_Ours)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PgColdOpen_SshL)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PgColdOpen_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PgColdOpen_Pool)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The way out, before the exit handlers free libssh, OpenSSL and the
// logger: the tunnels close, the core goes, the runtime stops and the
// tunnels' threads end, as the program's own way out has it.
void end_everything() {
  if (auto& t = shared_tunnel()) {
    testing::block_on(runtime().executor(), close_tunnel(t));
    t.reset();
  }
  pool_setup().reset();
  runtime().shutdown();
  if (!background::end_all(std::chrono::seconds(5))) {
    std::fputs("tunnel_bench: a tunnel's thread did not end in time\n", stderr);
  }
}

}  // namespace
}  // namespace rz::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rz::bench::end_everything();
  return 0;
}
