// A person's 1-row `run` on MariaDB beside the mariadb client, both
// reaching the test server of scripts/peers (RZ_PEERS_DIR) directly: the
// engine's run from its call to its answer, the anchor one mariadb session
// started once, from writing the statement to it to the last byte of its
// output line. Each case also reports the exchanges per run, those before
// the answer apart, and the connections the runs opened, all counted in
// runs of their own by a second engine and a second mariadb session that
// reach the server through a counting proxy
// (bench/mysql_counting_proxy.h): a proxy in the timed path would add the
// same hop to both sides and so lower the ratio.
//
// Runs are spaced a few milliseconds apart, as a person's are, so that each
// run's clean-up, which goes after its answer, is over before the next run;
// one more case runs them back to back. The connections opened are counted
// over as many runs as were timed, spaced as they were; the exchanges in
// runs of their own, with the proxy holding each answer back a
// millisecond: whatever a run sends without waiting has then reached the
// proxy before the answer, and the exchanges after the answer are told
// apart by their time.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/child.h"
#include "bench/mysql_counting_proxy.h"
#include "bench/timing.h"
#include "engines/ops.h"
#include "tests/support/block_on.h"
#include "tests/support/peers_env.h"

extern char** environ;

namespace rz::bench {
namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
T block_on(Runtime& rt, Task<T> task) {
  return testing::block_on(rt.executor(), std::move(task));
}

constexpr int kRuns = 300;
constexpr const char* kTable = "rz_mysql_run_bench";
constexpr auto kGap = std::chrono::milliseconds(3);
constexpr int kCounted = 50;
constexpr auto kHold = std::chrono::microseconds(1000);

// One mariadb session on pipes, started once, unbuffered and in batch
// form, so each answer line comes back as soon as the server gave it.
class MariadbSession {
 public:
  MariadbSession(std::vector<std::string> args, const std::string& password) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("MYSQL_PWD=" + password);
    ProcessSpec spec;
    spec.argv = std::move(args);
    spec.env = std::move(env);
    spec.in = ChildStream::pipe;
    spec.out = ChildStream::pipe;
    spec.err = ChildStream::inherit;
    auto child = start_program(std::move(spec));
    ok_ = child.has_value();
    if (!ok_) return;
    pid_ = child->pid;
    in_ = child->in.release();
    out_ = child->out.release();
  }
  MariadbSession(const MariadbSession&) = delete;
  MariadbSession& operator=(const MariadbSession&) = delete;
  ~MariadbSession() {
    if (!ok_) return;
    ::close(in_);
    wait_exit(pid_);
    ::close(out_);
  }

  // Milliseconds from writing `sql` to reading a line that ends in
  // `last_line`; -1 when the client went away.
  double time(const std::string& sql, const std::string& last_line) {
    if (!ok_) return -1;
    const std::string text = sql + ";\n";
    const auto t = Clock::now();
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
    std::string seen;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return -1;
      seen.append(chunk, static_cast<std::size_t>(n));
      if (seen.ends_with(last_line + "\n")) return ms_since(t);
    }
  }

 private:
  pid_t pid_ = 0;
  bool ok_ = false;
  int in_ = -1, out_ = -1;
};

struct Figures {
  double median_ms = 0;
  double exchanges = 0;      // per run
  double before_answer = 0;  // per run
  std::uint64_t opened = 0;  // connections opened during the runs
};

ConnectSpec spec_of(const testing::Peers& p, std::uint16_t port) {
  ConnectSpec s;
  s.kind = EngineKind::MySql;
  s.host = "127.0.0.1";
  s.port = port;
  s.user = p.at("RZ_MYSQL_USER");
  s.password = p.at("RZ_MYSQL_PASSWORD");
  s.database = p.at("RZ_MYSQL_DATABASE");
  s.timeout_ms = 10000;
  s.tls_mode = TlsMode::Disable;
  return s;
}

// The time of a run up to its answer, taken on the task that ran it.
Task<std::optional<Clock::time_point>> timed_run(EnginePtr engine, std::string text, RunOptions o) {
  auto r = co_await rz::run(std::move(engine), "", std::move(text), std::move(o));
  const auto at = Clock::now();
  if (!r || r->empty() || r->front().rows.size() != 1) co_return std::nullopt;
  co_return at;
}

// Times the runs on `engine`, which reaches the server directly, then
// counts on `counted`, which reaches it through the proxy: the connections
// opened over as many runs again, spaced the same, and the exchanges of
// runs with the proxy holding each answer back a moment, so that what the
// run sends without waiting is told apart from what it sends after an
// answer.
std::optional<Figures> engine_case(Runtime& rt, const EnginePtr& engine, const EnginePtr& counted,
                                   MySqlCountingProxy& proxy, const std::string& text,
                                   bool read_only, std::chrono::microseconds gap = kGap) {
  RunOptions o;
  o.read_only = read_only;
  o.timeout_ms = 30000;
  auto warm = [&](const EnginePtr& e) {
    for (int i = 0; i < 5; ++i) {
      if (!block_on(rt, timed_run(e, text, o))) return false;
      std::this_thread::sleep_for(kGap);
    }
    return true;
  };
  if (!warm(engine)) return std::nullopt;
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto t = Clock::now();
    auto answered = block_on(rt, timed_run(engine, text, o));
    if (!answered) return std::nullopt;
    ms.push_back(std::chrono::duration<double, std::milli>(*answered - t).count());
    std::this_thread::sleep_for(gap);
  }
  if (!warm(counted)) return std::nullopt;
  const std::uint64_t opened = proxy.connections();
  for (int i = 0; i < kRuns; ++i) {
    if (!block_on(rt, timed_run(counted, text, o))) return std::nullopt;
    std::this_thread::sleep_for(gap);
  }
  Figures f;
  f.opened = proxy.connections() - opened;
  proxy.set_hold(kHold);
  std::uint64_t total = 0, after = 0;
  for (int i = 0; i < kCounted; ++i) {
    const std::uint64_t before = proxy.exchanges();
    auto answered = block_on(rt, timed_run(counted, text, o));
    if (!answered) return std::nullopt;
    std::this_thread::sleep_for(kHold * 20);
    total += proxy.exchanges() - before;
    after += proxy.exchanges_after(*answered);
  }
  proxy.set_hold(std::chrono::microseconds(0));
  f.median_ms = median(ms);
  f.exchanges = static_cast<double>(total) / kCounted;
  f.before_answer = static_cast<double>(total - after) / kCounted;
  return f;
}

int bench() {
  auto peers = testing::load_peers();
  if (!peers) {
    std::fprintf(stderr, "no MariaDB test server (scripts/peers start, RZ_PEERS_DIR)\n");
    return 1;
  }
  const auto server_port = static_cast<std::uint16_t>(std::stoi(peers->at("RZ_MYSQL_PORT")));
  MySqlCountingProxy proxy(peers->at("RZ_MYSQL_HOST"), server_port);
  if (!proxy.port()) return 1;

  // One task thread: a run's clean-up, which it hands on as it answers,
  // cannot start before the answer's time is taken.
  Runtime rt(1, 2);
  auto engine = block_on(rt, connect(spec_of(*peers, server_port), rt.blocking_executor()));
  auto counted = block_on(rt, connect(spec_of(*peers, proxy.port()), rt.blocking_executor()));
  if (!engine || !counted) {
    std::fprintf(stderr, "connect: %s\n", (engine ? counted : engine).error().fmt().c_str());
    return 1;
  }
  RunOptions write;
  write.read_only = false;
  const std::string make = std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
                           " (id int PRIMARY KEY, name varchar(40)) AS SELECT seq AS id, "
                           "CONCAT('name', seq) AS name FROM seq_1_to_1000";
  if (!block_on(rt, rz::run(*engine, "", make, write))) {
    std::fprintf(stderr, "could not make the table\n");
    return 1;
  }
  const std::string text = std::string("SELECT * FROM ") + kTable + " WHERE id = 42";

  // The anchor, timed on a session of its own to the server, its exchanges
  // counted on another through the proxy.
  auto mariadb = [&](std::uint16_t port) {
    return std::vector<std::string>{"mariadb",
                                    "-n",
                                    "-B",
                                    "-N",
                                    "--protocol=TCP",
                                    "-h",
                                    "127.0.0.1",
                                    "-P",
                                    std::to_string(port),
                                    "-u",
                                    peers->at("RZ_MYSQL_USER"),
                                    peers->at("RZ_MYSQL_DATABASE")};
  };
  MariadbSession anchor(mariadb(server_port), peers->at("RZ_MYSQL_PASSWORD"));
  MariadbSession anchor_counted(mariadb(proxy.port()), peers->at("RZ_MYSQL_PASSWORD"));
  const std::string line = "42\tname42";
  for (int i = 0; i < 5; ++i)
    if (anchor.time(text, line) < 0 || anchor_counted.time(text, line) < 0) {
      std::fprintf(stderr, "the mariadb client did not answer\n");
      return 1;
    }
  std::vector<double> anchor_ms;
  for (int i = 0; i < kRuns; ++i) {
    anchor_ms.push_back(anchor.time(text, line));
    std::this_thread::sleep_for(kGap);
  }
  proxy.set_hold(kHold);
  const std::uint64_t anchor_before = proxy.exchanges();
  for (int i = 0; i < kCounted; ++i) (void)anchor_counted.time(text, line);
  proxy.set_hold(std::chrono::microseconds(0));
  const double anchor_exchanges = static_cast<double>(proxy.exchanges() - anchor_before) / kCounted;
  const double anchor_median = median(anchor_ms);

  std::printf("MariaDB 1-row run, %d runs each: %s\n", kRuns, text.c_str());
  std::printf("%-28s %10s %10s %7s %10s %10s %7s\n", "case", "median ms", "mariadb ms", "ratio",
              "exch/run", "before ans", "opened");
  std::printf("%-28s %10.3f %10.3f %7.2f %10.2f %10.2f %7d\n", "mariadb client (anchor)",
              anchor_median, anchor_median, 1.0, anchor_exchanges, anchor_exchanges, 0);
  // The last case starts each run as soon as the one before answered, so
  // that a clean-up the next run had to wait for would show in its time.
  struct Case {
    const char* name;
    bool read_only;
    std::chrono::microseconds gap;
  };
  for (const Case c : {Case{"run", false, kGap}, Case{"run, read-only connection", true, kGap},
                       Case{"run, back to back", false, std::chrono::microseconds(0)}}) {
    auto f = engine_case(rt, *engine, *counted, proxy, text, c.read_only, c.gap);
    if (!f) {
      std::fprintf(stderr, "the run failed\n");
      return 1;
    }
    std::printf("%-28s %10.3f %10.3f %7.2f %10.2f %10.2f %7llu\n", c.name, f->median_ms,
                anchor_median, f->median_ms / anchor_median, f->exchanges, f->before_answer,
                static_cast<unsigned long long>(f->opened));
  }
  (void)block_on(rt, rz::run(*engine, "", std::string("DROP TABLE ") + kTable, write));
  return 0;
}

}  // namespace
}  // namespace rz::bench

int main() { return rz::bench::bench(); }
