// What a caller of the windowless host waits for: `run` of a large answer
// (10 columns) against the local PostgreSQL test server, from sending the
// call to the last byte of its answer line, beside `psql -X -A -t` running
// the same statement with LIMIT, its process start and login included.
// Also the engine's own time inside the answer (its `elapsedMs`), so the
// rest of the answer path shows apart.
//
// Needs scripts/peers start and RZ_PEERS_DIR. Prints figures only.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/host_pipe.h"
#include "tests/support/peers_env.h"

namespace rz::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr const char* kTable = "rz_answer_bench";
constexpr int kRounds = 9;

}  // namespace
}  // namespace rz::bench

int main() {
  using namespace rz;
  using namespace rz::bench;
  auto loaded = pg_peers();
  if (!loaded) return 0;
  const auto& peers = *loaded;
  fs::path scratch = scratch_dir("answer");
  auto psql = [&](const std::string& sql) {
    return std::vector<std::string>{"psql",
                                    "-X",
                                    "-A",
                                    "-t",
                                    "-q",
                                    "-h",
                                    peers.at("RZ_PG_HOST"),
                                    "-p",
                                    peers.at("RZ_PG_PORT"),
                                    "-U",
                                    peers.at("RZ_PG_USER"),
                                    "-d",
                                    peers.at("RZ_PG_DATABASE"),
                                    "-c",
                                    sql};
  };
  const std::string make =
      std::string("DROP TABLE IF EXISTS ") + kTable + "; CREATE TABLE " + kTable +
      " AS SELECT i AS id, 'name ' || i AS name, (i * 1.25)::numeric(12,2) AS price, "
      "i % 2 = 0 AS even, now() - i * interval '1 minute' AS at, md5(i::text) AS hash, "
      "i * 0.5::float8 AS half, (i % 100)::smallint AS bucket, 'note \"' || i || '\"' AS note, "
      "NULL::text AS empty FROM generate_series(1, 100000) AS i";
  if (run_program(psql(make)).status != 0) {
    std::fprintf(stderr, "psql could not make the table\n");
    return 1;
  }

  HostPipe host(scratch / "data");
  std::string conn = save_pg_connection(host, peers);
  for (int i = 0; i < 5; ++i) host.ok("run", Json{{"connId", conn}, {"stmt", "SELECT 1"}});

  std::printf("%-36s %10s %10s %10s %8s\n", "run through the windowless host", "ours ms",
              "engine ms", "psql ms", "ratio");
  for (int rows : {10000}) {
    const std::string stmt =
        std::string("SELECT * FROM ") + kTable + " ORDER BY id LIMIT " + std::to_string(rows);
    std::vector<double> ours, engine, theirs;
    for (int r = 0; r < kRounds; ++r) {
      auto t = Clock::now();
      const int id = host.send("run", Json{{"connId", conn}, {"stmt", stmt}, {"autoLimit", false}});
      std::string line = host.wait_line(id);
      ours.push_back(ms_since(t));
      auto answer = parse_json(line);
      if (!answer || !answer->contains("result") ||
          (*answer)["result"]["results"][0]["rows"].size() != static_cast<std::size_t>(rows)) {
        std::fprintf(stderr, "run: %s\n", line.substr(0, 2000).c_str());
        return 1;
      }
      engine.push_back((*answer)["result"]["elapsedMs"].get<double>());
      t = Clock::now();
      if (run_program(psql(stmt)).status != 0) return 1;
      theirs.push_back(ms_since(t));
    }
    const double o = median(ours), p = median(theirs);
    std::printf("%-36s %10.1f %10.1f %10.1f %8.2f\n", (std::to_string(rows) + " rows").c_str(), o,
                median(engine), p, o / p);
  }
  host.finish();
  run_program(psql(std::string("DROP TABLE ") + kTable));
  return 0;
}
