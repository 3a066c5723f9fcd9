// Data browsing through the windowless host against the local PostgreSQL
// test server, beside psql in the same run:
//  - `table.rows` pages of 500 rows from a 1,000,000-row table (the first
//    page, a middle page by offset, a filtered page), each beside psql
//    running the statements that table.rows sends;
//  - a CSV export of the 1,000,000 rows x 10 columns beside
//    `psql --csv -o file`, with the peak memory of each: the host runs the
//    export in a process of its own, and both peaks are read from wait4;
//    the host's peak without an export is printed too, and the export's
//    own share beside it.
// psql's start-up and login are timed apart (`psql -c 'select 1'`) and
// taken off its figures, as the host's connection is open before its
// timings begin. Figures are medians of 5 runs.
//
// Needs scripts/peers start and RZ_PEERS_DIR. The table is made on first
// use (a few seconds).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/bench_support.h"
#include "bench/host_pipe.h"

namespace rz::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRepeats = 5;
const char* kTable = "rz_browse_bench";

std::map<std::string, std::string> load_peers() {
  std::map<std::string, std::string> out;
  const char* dir = std::getenv("RZ_PEERS_DIR");
  if (!dir) return out;
  std::ifstream in(std::string(dir) + "/peers.env");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

double median_ms(const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < kRepeats; ++i) {
    auto s = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Pg {
  std::map<std::string, std::string> peers;
  std::vector<std::string> psql(std::vector<std::string> extra) const {
    std::vector<std::string> a{"psql",
                               "-X",
                               "-q",
                               "-h",
                               peers.at("RZ_PG_HOST"),
                               "-p",
                               peers.at("RZ_PG_PORT"),
                               "-U",
                               peers.at("RZ_PG_USER"),
                               "-d",
                               peers.at("RZ_PG_DATABASE")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

}  // namespace
}  // namespace rz::bench

int main() {
  using namespace rz;
  using namespace rz::bench;
  Pg pg{load_peers()};
  if (!pg.peers.contains("RZ_PG_PORT")) {
    std::fprintf(stderr, "no test servers: scripts/peers start, then RZ_PEERS_DIR\n");
    return 0;
  }
  ::setenv("PGPASSWORD", pg.peers.at("RZ_PG_PASSWORD").c_str(), 1);
  ::setenv("ROZUZOVER_VAULT", "file", 1);
  std::string make = std::string("SELECT 1 FROM pg_class WHERE relname = '") + kTable + "'";
  fs::path scratch = scratch_dir("browse");
  if (program_output(pg.psql({"-t", "-A", "-c", make})).value_or("").empty()) {
    std::string create =
        std::string("CREATE TABLE ") + kTable +
        " AS SELECT g AS id, g * 2 AS a, md5(g::text) AS b, (g % 1000)::numeric / 7 "
        "AS c, DATE '2020-01-01' + (g % 3650) AS d, g % 2 = 0 AS e, 'name ' || g AS f, "
        "g::float8 / 3 AS h, repeat('x', g % 20) AS i, g % 100 AS j "
        "FROM generate_series(1, 1000000) g; ALTER TABLE " +
        kTable + " ADD PRIMARY KEY (id); ANALYZE " + kTable;
    if (run_program(pg.psql({"-c", create})).status != 0) return 1;
  }

  auto open_host = [&](const fs::path& data, std::string conn = {}) {
    auto h = std::make_unique<HostPipe>(data);
    if (!conn.empty()) {
      h->ok("conn.open", Json{{"connId", conn}});
      return std::make_pair(std::move(h), conn);
    }
    std::string env = h->ok("env.save", Json{{"env", {{"name", "bench"}}}})["id"];
    conn = h->ok("conn.save",
                 Json{{"conn",
                       {{"envId", env},
                        {"name", "pg"},
                        {"kind", "postgres"},
                        {"host", pg.peers.at("RZ_PG_HOST")},
                        {"port", std::stoi(pg.peers.at("RZ_PG_PORT"))},
                        {"database", pg.peers.at("RZ_PG_DATABASE")},
                        {"readUser", pg.peers.at("RZ_PG_USER")}}},
                      {"secrets", {{"readPassword", pg.peers.at("RZ_PG_PASSWORD")}}}})["id"];
    h->ok("conn.open", Json{{"connId", conn}});
    return std::make_pair(std::move(h), conn);
  };

  double startup = median_ms([&] { run_program(pg.psql({"-c", "select 1"})); });
  std::printf("psql start-up and login: %.1f ms (taken off psql's figures)\n\n", startup);

  struct Page {
    const char* name;
    Json params;
    std::string sql;  // what table.rows sends
  };
  const std::string ref = std::string("\"") + kTable + "\"";
  std::vector<Page> pages{
      {"first page", Json{{"offset", 0}},
       "SELECT *\nFROM " + ref + "\nORDER BY \"id\" ASC\nLIMIT 500;\nSELECT COUNT(*) AS n\nFROM " +
           ref},
      {"middle page (offset 500000)", Json{{"offset", 500000}},
       "SELECT *\nFROM " + ref +
           "\nORDER BY \"id\" ASC\nLIMIT 500 OFFSET 500000;\nSELECT COUNT(*) AS n\nFROM " + ref},
      {"filtered page (j = 42)",
       Json{{"offset", 0},
            {"filters", Json::array({{{"column", "j"}, {"op", "="}, {"value", "42"}}})}},
       "SELECT *\nFROM " + ref +
           "\nWHERE \"j\" = '42'\nORDER BY \"id\" ASC\nLIMIT 500;\nSELECT COUNT(*) AS n\nFROM " +
           ref + "\nWHERE \"j\" = '42'"},
  };
  {
    auto [host, conn] = open_host(scratch / "pages");
    std::printf("%-30s %12s %12s %8s\n", "table.rows, 500 rows", "host ms", "psql ms", "ratio");
    for (auto& p : pages) {
      Json params = p.params;
      params["connId"] = conn;
      params["table"] = kTable;
      params["limit"] = 500;
      params["sort"] = Json{{"column", "id"}};
      Json first = host->ok("table.rows", params);
      if (first["rows"].size() != 500) {
        std::fprintf(stderr, "%s: %zu rows\n", p.name, first["rows"].size());
        return 1;
      }
      double ours = median_ms([&] { host->ok("table.rows", params); });
      double theirs = median_ms([&] { run_program(pg.psql({"-c", p.sql})); }) - startup;
      std::printf("%-30s %12.1f %12.1f %8.2f\n", p.name, ours, theirs, ours / theirs);
    }
    host->finish();
  }

  const std::string stmt = std::string("SELECT * FROM ") + kTable + " ORDER BY id";
  // The host's own peak with the connection open and nothing exported: the
  // part of its figure that is not the export's.
  std::string export_conn;
  double baseline = 0;
  {
    auto [host, conn] = open_host(scratch / "export");
    export_conn = conn;
    baseline = host->finish();
  }
  std::vector<double> ours, theirs, our_peak, their_peak;
  for (int i = 0; i < kRepeats; ++i) {
    auto [host, conn] = open_host(scratch / "export", export_conn);
    fs::path file = scratch / "ours.csv";
    auto s = Clock::now();
    Json done = host->ok(
        "export",
        Json{{"connId", conn}, {"stmt", stmt}, {"format", "csv"}, {"path", file.string()}});
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    if (done["rows"] != 1000000) {
      std::fprintf(stderr, "export: %s\n", to_text(done).c_str());
      return 1;
    }
    our_peak.push_back(host->finish());
    s = Clock::now();
    Exit e = run_program(pg.psql({"--csv", "-c", stmt, "-o", (scratch / "psql.csv").string()}));
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count() - startup);
    their_peak.push_back(e.peak_mb);
  }
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("\n%-30s %12s %12s %8s\n", "CSV export, 1,000,000 x 10", "host", "psql --csv",
              "ratio");
  std::printf("%-30s %12.1f %12.1f %8.2f\n", "time ms", med(ours), med(theirs),
              med(ours) / med(theirs));
  std::printf("%-30s %12.1f %12.1f %8.3f\n", "peak MB", med(our_peak), med(their_peak),
              med(our_peak) / med(their_peak));
  std::printf("%-30s %12.1f %12s %8.3f\n", "peak MB over the idle host", med(our_peak) - baseline,
              "", (med(our_peak) - baseline) / med(their_peak));
  std::printf("(the idle host with the connection open peaks at %.1f MB)\n", baseline);
  std::printf("file sizes: host %ju bytes, psql %ju bytes\n",
              static_cast<std::uintmax_t>(fs::file_size(scratch / "ours.csv")),
              static_cast<std::uintmax_t>(fs::file_size(scratch / "psql.csv")));
  fs::remove_all(scratch);
  return 0;
}
