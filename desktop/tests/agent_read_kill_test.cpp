// Outside clients' reads through the MCP server while the PostgreSQL server
// under them dies or hangs: every call in flight gets its answer soon (an
// error or its rows), and once the server is back new calls read again.
// The server is a private cluster of this test, started from the
// PostgreSQL 15 binaries into a temporary folder, so killing it touches
// nobody else's.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/tests/mcp_http_client.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/private_servers.h"
#include "tests/support/loopback.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using rz::Json;
using rz::testing::HostProcess;
using rz::testing::TempDir;
namespace fs = std::filesystem;

const fs::path kPgBin = rz::testing::PrivatePostgres::kBin;

// A PostgreSQL cluster of its own on a loopback port, trusting every local
// login of "rz", made once and started again on the same port after a kill.
class PrivatePg : public rz::testing::PrivateServer {
 public:
  bool init() {
    if (!run_as("postgres")) return false;
    port = rz::testing::free_server_port();
    return spawn_and_wait({(kPgBin / "initdb").string(), "-D", data().string(), "-U", "rz",
                           "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8"}) == 0;
  }

  // Starts the server and waits until it takes logins.
  bool start() {
    pid_ = spawn({(kPgBin / "postgres").string(), "-D", data().string(), "-p", std::to_string(port),
                  "-k", folder().string(), "-c", "listen_addresses=127.0.0.1", "-c",
                  "max_connections=200"});
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (spawn_and_wait({(kPgBin / "pg_isready").string(), "-q", "-h", "127.0.0.1", "-p",
                          std::to_string(port)}) == 0)
        return true;
    }
    return false;
  }

  using PrivateServer::signal_all;

  // SIGKILL to everything and the postmaster reaped: the port is free for a
  // restart.
  void kill_all() {
    PrivateServer::kill_all();
    if (locker_ > 0) {
      ::kill(locker_, SIGKILL);
      ::waitpid(locker_, nullptr, 0);
      locker_ = -1;
    }
  }

  ~PrivatePg() override { kill_all(); }

  // A session of its own that holds the function catalog locked until the
  // server goes: the catalog step of every read that calls a function waits
  // on the server meanwhile.
  void lock_function_catalog() {
    locker_ = spawn({(kPgBin / "psql").string(), "-q", "-h", "127.0.0.1", "-p",
                     std::to_string(port), "-U", "rz", "-d", "postgres", "-c",
                     "BEGIN; LOCK TABLE pg_catalog.pg_proc IN ACCESS EXCLUSIVE MODE; "
                     "SELECT pg_sleep(600)"});
  }

 private:
  fs::path data() const { return folder() / "data"; }

  pid_t locker_ = -1;
};

// One call's outcome as the client saw it.
struct Outcome {
  bool answered = false;  // a JSON-RPC answer with the call's id
  bool rows = false;      // the tool gave its result, not an error
  std::chrono::milliseconds took{0};
  std::string body;
};

class AgentReadKill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPgBin / "postgres") || !fs::exists(kPgBin / "psql"))
      RZ_MISSING_PEER("the PostgreSQL 15 server binaries are not installed");
    ASSERT_TRUE(pg.init()) << "initdb failed";
    ASSERT_TRUE(pg.start()) << "the private server did not start: " << pg.log_tail();
    host = std::make_unique<HostProcess>(rz::testing::headless_args(dir.path()),
                                         std::vector<std::string>{"HOME=" + home.path().string()});
    mcp_port = rz::testing::free_server_port();
    Json configured = host->call("mcp.configure", Json{{"port", mcp_port}});
    ASSERT_EQ(configured["result"]["running"], true) << rz::to_text(configured);
    host->call("app.locale", Json{{"lang", "en"}});
    Json env = host->call("env.save", Json{{"env", {{"name", "Dev"}, {"aiPolicy", "full"}}}});
    Json form{{"envId", env["result"]["id"]},
              {"name", "doomed"},
              {"kind", "postgres"},
              {"host", "127.0.0.1"},
              {"port", pg.port},
              {"readUser", "rz"},
              {"writeUser", "rz"},
              {"database", "postgres"}};
    Json saved = host->call("conn.save", Json{{"conn", form}, {"secrets", Json::object()}});
    ASSERT_TRUE(saved.contains("result")) << rz::to_text(saved);
    Json made = host->call("mcp.tokens.create", Json{{"name", "load"}});
    ASSERT_TRUE(made.contains("result")) << rz::to_text(made);
    token = made["result"]["token"];
  }

  // One `query` call on the connection, waiting at most `give_up` for its
  // answer.
  Outcome query(int id, const std::string& statement, std::chrono::milliseconds give_up = 60000ms) {
    Json call{
        {"jsonrpc", "2.0"},
        {"id", id},
        {"method", "tools/call"},
        {"params",
         {{"name", "query"}, {"arguments", {{"connection", "doomed"}, {"statement", statement}}}}}};
    const auto start = std::chrono::steady_clock::now();
    auto reply = rz::testing::http_exchange(
        mcp_port,
        "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(mcp_port) +
            "\r\nauthorization: Bearer " + token +
            "\r\ncontent-type: application/json\r\naccept: application/json",
        rz::to_text(call), give_up);
    Outcome out;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    out.body = reply.body;
    auto answer = rz::parse_json(reply.body);
    if (reply.status == 200 && answer && answer->is_object() && (*answer)["id"] == id) {
      out.answered = true;
      const Json& result = (*answer)["result"];
      out.rows = result.is_object() && result.value("isError", false) == false;
    }
    return out;
  }

  // Calls until one reads again, for at most `within`.
  bool reads_again(std::chrono::seconds within) {
    for (auto until = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      if (query(1, "SELECT count(*) FROM pg_class", 10000ms).rows) return true;
    }
    return false;
  }

  PrivatePg pg;
  TempDir dir, home;
  std::unique_ptr<HostProcess> host;
  std::uint16_t mcp_port = 0;
  std::string token;
};

// Reads that the catalog judges first (functions, relations) and one it
// need not; sleeps of different lengths keep some in the catalog step and
// some in the run when the server goes.
const std::vector<std::string> kReads = {
    "SELECT pg_sleep(0.2), n FROM generate_series(1, 3) n",
    "SELECT relname FROM pg_class ORDER BY relname LIMIT 5",
    "SELECT pg_sleep(0.05), current_database()",
    "SELECT 1 AS one",
    "SELECT pg_sleep(0.01), count(*) FROM pg_attribute",
    "SELECT pg_sleep(0.5)",
};

// Calls in flight meet the server's death (or its hang) at different
// moments: every one of them is answered within a bound, and after a
// restart on the same port the connection reads again.
TEST_F(AgentReadKill, EveryCallInFlightIsAnsweredAndReadsComeBack) {
  struct Variant {
    const char* name;
    int sig;                           // SIGKILL, or SIGSTOP for a server that hangs
    std::chrono::milliseconds delay;   // from the first call to the signal
    std::chrono::milliseconds spread;  // the calls start evenly over this time
    bool warm;                         // the pool has served calls before
    bool locked;                       // the function catalog is held locked first
    int calls;
    std::chrono::seconds bound;  // each call's answer after the signal
  } variants[] = {
      {"kill while the pool fills", SIGKILL, 60ms, 200ms, false, false, 40, 10s},
      {"kill early", SIGKILL, 150ms, 600ms, true, false, 60, 10s},
      {"kill midway", SIGKILL, 300ms, 600ms, true, false, 60, 10s},
      {"kill late", SIGKILL, 500ms, 600ms, true, false, 60, 10s},
      {"kill with the catalog step waiting", SIGKILL, 300ms, 200ms, true, true, 30, 10s},
      // Calls wait in the catalog step when the server stops answering: the
      // catalog's own deadline answers them, well before the run's.
      {"hang with the catalog step waiting", SIGSTOP, 300ms, 200ms, true, true, 30, 40s},
  };
  int next_id = 100;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    if (v.warm) {
      ASSERT_TRUE(reads_again(30s));
    }
    if (v.locked) {
      pg.lock_function_catalog();
      std::this_thread::sleep_for(500ms);
    }
    std::vector<Outcome> outcomes(static_cast<std::size_t>(v.calls));
    std::vector<std::thread> clients;
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < v.calls; ++i) {
      const int id = next_id++;
      clients.emplace_back([&, i, id] {
        std::this_thread::sleep_until(first + v.spread * i / v.calls);
        outcomes[static_cast<std::size_t>(i)] = query(id, kReads[i % kReads.size()]);
      });
    }
    std::this_thread::sleep_until(first + v.delay);
    pg.signal_all(v.sig);
    const auto signalled = std::chrono::steady_clock::now();
    for (auto& c : clients) c.join();
    const auto all_done = std::chrono::steady_clock::now() - signalled;
    for (const Outcome& o : outcomes) {
      if (!o.answered) ADD_FAILURE() << "no answer after " << o.took.count() << " ms: " << o.body;
    }
    EXPECT_LT(all_done, v.bound);

    pg.kill_all();
    ASSERT_TRUE(pg.start()) << pg.log_tail();
    EXPECT_TRUE(reads_again(30s)) << "the connection does not read again after the restart";
  }
}

}  // namespace
