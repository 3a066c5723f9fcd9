// The windowless host's resident memory around bursts of large statements
// (`run` against the local PostgreSQL test server):
//  - 25 statements of 8 MiB, one after another, then 200 small calls;
//  - 10 statements of 16 MiB sent at once;
// each with the host's resident size before the burst, at its peak (the
// high-water mark, reset before the burst), after it and after the
// connection's server sessions were closed too (what they keep apart from
// the host). The anchor is
// psql running one 8 MiB statement from a file, its peak from wait4: what
// holding and sending such a statement costs a program that keeps one
// copy of it.
//
// Needs scripts/peers start and RZ_PEERS_DIR. Prints figures only.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/host_pipe.h"
#include "core/runtime/store.h"
#include "tests/support/peers_env.h"

namespace rz::bench {
namespace {

namespace fs = std::filesystem;

std::string big_statement(std::size_t bytes) {
  const std::string head = "SELECT length('";
  const std::string tail = "') AS n";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

struct Figures {
  double before = 0, peak = 0, after = 0, closed = 0;
};

void print(const char* name, const Figures& f, double anchor) {
  std::printf("%-34s %10.1f %10.1f %10.1f %10.1f %12.2f\n", name, f.before, f.peak, f.after,
              f.closed, (f.peak - f.before) / anchor);
}

}  // namespace
}  // namespace rz::bench

int main() {
  using namespace rz;
  using namespace rz::bench;
  auto loaded = pg_peers();
  if (!loaded) return 0;
  const auto& peers = *loaded;
  fs::path scratch = scratch_dir("statement-memory");

  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string eight = big_statement(8 * kMiB);
  const std::string sixteen = big_statement(16 * kMiB);

  // The anchor: psql with the same statement in a file.
  { std::ofstream(scratch / "big.sql") << eight << ";\n"; }
  Exit psql = run_program({"psql", "-X", "-q", "-h", peers.at("RZ_PG_HOST"), "-p",
                           peers.at("RZ_PG_PORT"), "-U", peers.at("RZ_PG_USER"), "-d",
                           peers.at("RZ_PG_DATABASE"), "-f", (scratch / "big.sql").string()});
  if (psql.status != 0) {
    std::fprintf(stderr, "psql failed\n");
    return 1;
  }

  HostPipe host(scratch / "data");
  std::string conn = save_pg_connection(host, peers);
  auto run = [&](const std::string& stmt) { return Json{{"connId", conn}, {"stmt", stmt}}; };
  auto check = [](const Json& answer) {
    if (!answer.contains("result")) {
      std::fprintf(stderr, "run: %s\n", to_text(answer).substr(0, 2000).c_str());
      std::exit(1);
    }
  };
  // Warm: the connection is open and each step of a run has been taken once.
  for (int i = 0; i < 5; ++i) check(host.call("run", run("SELECT 1")));
  const pid_t pid = host.pid();

  Figures serial;
  serial.before = rss_mb(pid);
  reset_peak(pid);
  for (int i = 0; i < 25; ++i) check(host.call("run", run(eight)));
  serial.peak = peak_mb(pid);
  for (int i = 0; i < 200; ++i) check(host.call("run", run("SELECT 1")));
  serial.after = rss_mb(pid);
  host.ok("conn.close", Json{{"connId", conn}});
  serial.closed = rss_mb(pid);

  Figures together;
  together.before = rss_mb(pid);
  reset_peak(pid);
  std::vector<int> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(host.send("run", run(sixteen)));
  for (int id : ids) check(host.wait(id));
  together.peak = peak_mb(pid);
  for (int i = 0; i < 200; ++i) check(host.call("run", run("SELECT 1")));
  together.after = rss_mb(pid);
  host.ok("conn.close", Json{{"connId", conn}});
  together.closed = rss_mb(pid);

  std::uintmax_t store = fs::file_size(scratch / "data" / LocalStore::kFileName);
  host.finish();

  std::printf("%-34s %10s %10s %10s %10s %12s\n", "windowless host, resident MB", "before", "peak",
              "after", "closed", "growth/psql");
  print("25 x 8 MiB, one after another", serial, psql.peak_mb);
  print("10 x 16 MiB at once", together, psql.peak_mb);
  std::printf(
      "(after: once 200 small calls followed the burst; closed: once the connection's\n"
      " sessions were closed as well; growth/psql: the peak over the size before, in\n"
      " psql peaks)\n");
  std::printf("anchor: psql, one 8 MiB statement from a file, peak %.1f MB\n", psql.peak_mb);
  std::printf("store after 35 large runs and 405 small ones: %.1f MB\n",
              static_cast<double>(store) / (1024.0 * 1024.0));
  fs::remove_all(scratch);
  return 0;
}
