// The windowless host's start and its size at rest, against psql:
//  - start: from starting `rozuzover --headless` on a data folder made by an
//    earlier start to reading the answer of its first call, `app.state`,
//    against `psql -X -c 'select 1'` run to its end (process start, login,
//    one answer); the two in turn, the median of each and of the ratios;
//  - idle: the host's resident size once that answer is in and it has been
//    left alone, against psql connected and idle after one `select 1`.
// RZ_HOST_PROGRAM names another build of the program to measure in the same
// run (the figures of both are printed).
//
// Needs scripts/peers start and RZ_PEERS_DIR. Prints figures only.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/host_pipe.h"
#include "bench/timing.h"
#include "tests/support/peers_env.h"

namespace rz::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr auto kRest = std::chrono::seconds(3);

// A child on pipes, for psql kept open.
struct Interactive {
  pid_t pid = -1;
  int in = -1, out = -1;
  explicit Interactive(std::vector<std::string> args) {
    StartedProcess child = start_piped(std::move(args));
    pid = child.pid;
    in = child.in.release();
    out = child.out.release();
  }
  void write_text(const std::string& s) {
    if (::write(in, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
  }
  // Reads until `want` has been seen.
  void read_until(const std::string& want) {
    std::string seen;
    char buf[4096];
    while (seen.find(want) == std::string::npos) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) std::abort();
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  void finish() {
    ::close(in);
    ::close(out);
    wait_exit(pid);
  }
};

struct HostFigures {
  std::vector<double> start_ms;
  double idle_mb = 0;
};

// One start to the first answer; with `rest`, the resident size after it.
double start_once(const std::string& program, const fs::path& data, double* idle_mb) {
  auto t0 = Clock::now();
  HostPipe host(data, program);
  Json answer = host.call("app.state", Json::object());
  double ms = ms_since(t0);
  if (!answer.contains("result")) {
    std::fprintf(stderr, "app.state: %s\n", to_text(answer).substr(0, 500).c_str());
    std::exit(1);
  }
  if (idle_mb != nullptr) {
    std::this_thread::sleep_for(kRest);
    *idle_mb = rss_mb(host.pid());
  }
  host.finish();
  return ms;
}

}  // namespace
}  // namespace rz::bench

int main() {
  using namespace rz;
  using namespace rz::bench;
  auto loaded = pg_peers();
  if (!loaded) return 0;
  const auto& peers = *loaded;
  const std::vector<std::string> psql_base{"psql", "-X",
                                           "-h",   peers.at("RZ_PG_HOST"),
                                           "-p",   peers.at("RZ_PG_PORT"),
                                           "-U",   peers.at("RZ_PG_USER"),
                                           "-d",   peers.at("RZ_PG_DATABASE")};
  auto psql_args = psql_base;
  psql_args.insert(psql_args.end(), {"-c", "select 1"});

  std::vector<std::string> programs{(fs::path(RZ_BINARY_DIR) / "rozuzover").string()};
  if (const char* other = std::getenv("RZ_HOST_PROGRAM")) programs.emplace_back(other);
  fs::path scratch = scratch_dir("host-start");
  std::vector<fs::path> data;
  std::vector<HostFigures> hosts(programs.size());
  for (std::size_t p = 0; p < programs.size(); ++p) {
    data.push_back(scratch / ("data" + std::to_string(p)));
    (void)start_once(programs[p], data[p], nullptr);  // makes the store
  }

  std::vector<double> psql_ms;
  std::vector<std::vector<double>> ratios(programs.size());
  (void)run_program(psql_args);  // warm
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    if (run_program(psql_args).status != 0) {
      std::fprintf(stderr, "psql failed\n");
      return 1;
    }
    psql_ms.push_back(ms_since(t0));
    for (std::size_t p = 0; p < programs.size(); ++p) {
      double ms = start_once(programs[p], data[p], nullptr);
      hosts[p].start_ms.push_back(ms);
      ratios[p].push_back(ms / psql_ms.back());
    }
  }
  for (std::size_t p = 0; p < programs.size(); ++p) {
    (void)start_once(programs[p], data[p], &hosts[p].idle_mb);
  }

  // psql connected and at rest after one answer.
  auto interactive = psql_base;
  interactive.insert(interactive.end(), {"-q", "-A", "-t"});
  Interactive psql(interactive);
  psql.write_text("select 4242;\n");
  psql.read_until("4242");
  std::this_thread::sleep_for(kRest);
  double psql_idle = rss_mb(psql.pid);
  psql.finish();

  std::printf("%-48s %12s %12s %14s\n", "", "start ms", "idle MB", "start/psql");
  std::printf("%-48s %12.1f %12.1f %14s\n", "psql -c 'select 1' (anchor)", median(psql_ms),
              psql_idle, "1.00");
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::printf("%-48s %12.1f %12.1f %14.2f\n", programs[p].c_str(), median(hosts[p].start_ms),
                hosts[p].idle_mb, median(ratios[p]));
  }
  std::printf(
      "(medians of %d starts in turn; start/psql: the median of the ratios of each turn;\n"
      " idle: resident size %lld s after the first answer)\n",
      kRounds, static_cast<long long>(kRest.count()));
  fs::remove_all(scratch);
  return 0;
}
