// The windowless host's resident memory around a burst of large answers:
// 30 `run`s of 10,000 rows of 10 columns each (against the local PostgreSQL
// test server), one after another, with the host's resident size before the
// burst (its anchor), at the burst's peak (the high-water mark, reset before
// it) and 30 s after the last answer. The goal is the size after within 1.3
// times the size before. RZ_HOST_PROGRAM names another build of the program
// to measure in the same run.
//
// Needs scripts/peers start and RZ_PEERS_DIR. Prints figures only.
#include <unistd.h>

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
#include "tests/support/peers_env.h"

namespace rz::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kAnswers = 30;
constexpr int kRows = 10000;
constexpr auto kAfter = std::chrono::seconds(30);

const std::string kStatement =
    "SELECT g AS id, g * 2 AS twice, md5(g::text) AS hash, 'row ' || g AS label, "
    "timestamp '2024-01-01' + g * interval '1 minute' AS at, g % 7 AS week_day, "
    "g::float8 / 3 AS third, g % 2 = 0 AS even, repeat('x', 20) AS pad, "
    "g::numeric * 1.5 AS amount FROM generate_series(1, " +
    std::to_string(kRows) + ") AS g";

struct Figures {
  double before = 0, peak = 0, after = 0;
};

Figures measure(const std::string& program, const fs::path& data, const testing::Peers& peers) {
  HostPipe host(data, program);
  std::string conn = save_pg_connection(host, peers);
  const Json run{{"connId", conn}, {"stmt", kStatement}, {"autoLimit", false}};
  auto check = [](const Json& answer) {
    if (!answer.contains("result")) {
      std::fprintf(stderr, "run: %s\n", to_text(answer).substr(0, 2000).c_str());
      std::exit(1);
    }
  };
  // Warm: the connection is open and a small answer has been through.
  for (int i = 0; i < 3; ++i) {
    check(host.call("run", Json{{"connId", conn}, {"stmt", "SELECT 1"}}));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const pid_t pid = host.pid();
  Figures f;
  f.before = status_mb(pid, "VmRSS");
  reset_peak(pid);
  for (int i = 0; i < kAnswers; ++i) {
    Json answer = host.call("run", run);
    check(answer);
    const Json& results = answer["result"]["results"];
    if (i == 0 && (results.empty() || results[0]["rows"].size() != kRows)) {
      std::fprintf(stderr, "run: the answer is not %d rows\n", kRows);
      std::exit(1);
    }
  }
  f.peak = status_mb(pid, "VmHWM");
  std::this_thread::sleep_for(kAfter);
  f.after = status_mb(pid, "VmRSS");
  host.finish();
  return f;
}

}  // namespace
}  // namespace rz::bench

int main() {
  using namespace rz;
  using namespace rz::bench;
  auto loaded = pg_peers();
  if (!loaded) return 0;
  std::vector<std::string> programs{(fs::path(RZ_BINARY_DIR) / "rozuzover").string()};
  if (const char* other = std::getenv("RZ_HOST_PROGRAM")) programs.emplace_back(other);
  fs::path scratch = scratch_dir("answer-memory");
  std::printf("%-48s %10s %10s %10s %14s\n", "windowless host, resident MB", "before", "peak",
              "after 30 s", "after/before");
  for (std::size_t p = 0; p < programs.size(); ++p) {
    Figures f = measure(programs[p], scratch / ("data" + std::to_string(p)), *loaded);
    std::printf("%-48s %10.1f %10.1f %10.1f %14.2f\n", programs[p].c_str(), f.before, f.peak,
                f.after, f.after / f.before);
  }
  std::printf(
      "(%d answers of %d rows of 10 columns, one after another; the goal: after/before\n"
      " at most 1.3)\n",
      kAnswers, kRows);
  fs::remove_all(scratch);
  return 0;
}
