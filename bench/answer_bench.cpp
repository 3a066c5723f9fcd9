// What a caller of the windowless host waits for: `run` of a large answer
// (10 columns) against the local PostgreSQL test server, from sending the
// call to the last byte of its answer line, beside two anchors: `psql -X -A
// -t` running the same statement with LIMIT, its process start and login
// included, and the same statement in one psql session started once, from
// writing it to psql to the last byte of its output (the fair anchor for a
// program that is already running). Also the engine's own time inside the
// answer (its `elapsedMs`), so the rest of the answer path shows apart.
//
// The in-session anchor is given twice on every timed row, side by side:
// up to psql's printed output (an `\echo` marker after the statement), and
// psql's own `\timing`, which leaves its printing out.
//
// Then, against the in-session anchors only: the capped read (a SELECT with
// no LIMIT that a second team workspace's 10,000-row cap stops) beside psql
// reading the same 10,000 rows with LIMIT; 1,000 of the 1,000,000-row
// table by a third workspace's cap alone, ordered by the primary key and
// by a column without an index, beside psql with LIMIT 1000; `export` of
// 1,000,000 rows to a CSV file beside psql's `\copy (query) to file with
// csv header`; and a 1-row read without LIMIT through a link with a 10 ms
// round trip (a loopback proxy, bench/pg_counting_proxy.h, delaying each
// way by 5 ms, the link being what that row measures), beside psql's
// session through the same link.
//
// The machine's speed and the server's swing by tens of percent within
// minutes, and from one server backend to another: the same statement can
// take half as long again in one backend as in the next. So one host (one
// pooled server connection) against one psql session (one backend) gives
// a ratio that is mostly luck. The timed rows are measured over several
// loads instead, each a fresh host on the same data folder and a fresh psql
// session, each statement's first run of a load untimed; inside a load our
// run and psql's go in pairs, one straight after the other, nothing else
// between them. Each ratio is given three ways: the ratio of the medians
// over all loads, the median of the pairs' ratios, and the lowest and
// highest of the loads' own ratios (how far one load alone could mislead).
// psql's fresh-process runs are timed in a loop of their own, after the
// loads, so that no process start lands inside a pair.
//
// Every timed row so far reaches the server directly, ours and psql's.
// Last, the same 1-row read through a counting proxy, in runs of their own
// and untimed (a proxy in the timed path would add the same hop to both
// sides and so lower the ratio): the round trips before its answer, beside
// psql's.
//
// The personal workspace caps every answer at 10,000 rows; a team
// workspace caps it at its settings' maxRows. So the runs go through team
// workspaces made the way a person makes them, through the host's own
// calls against the maker-site peer (tests/peers/maker_site): the host
// signs in, makes each team, confirms its first role policy, saves a
// connection to the PostgreSQL test server in it and sets its maxRows
// (100,000 for the runs, 10,000 for the capped read, 1,000 for the reads
// of the 1,000,000-row table) and its maxExport. That host is then
// stopped, and the ones measured open the same data folder.
//
// RZ_HOST_PROGRAM names another build of the program to measure instead.
// Needs scripts/peers start and RZ_PEERS_DIR. Prints figures only; the
// 1,000,000-row table takes a few seconds to make.
#include <unistd.h>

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
#include "bench/pg_counting_proxy.h"
#include "bench/timing.h"
#include "tests/support/maker_site.h"
#include "tests/support/peers_env.h"

namespace rz::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTable = "rz_answer_bench";
constexpr const char* kBigTable = "rz_answer_bench_1m";
// The loads of every timed row, and its timed pairs in each load (odd
// counts, so that a load's median is one of its pairs).
constexpr int kLoads = 5;
constexpr int kPairs = 7;
constexpr int kExportPairs = 3;
// psql's fresh-process runs, and the counted runs.
constexpr int kRounds = 9;
// The team workspaces, by name: one whose cap allows the 100,000-row run,
constexpr const char* kTeamWs = "Answer bench";
constexpr std::uint64_t kTeamMaxRows = 100000;
// one whose cap stops the capped read,
constexpr const char* kCappedWs = "Answer bench capped";
constexpr int kCappedRows = 10000;
// and one whose cap takes 1,000 of the 1,000,000-row table.
constexpr const char* kThousandWs = "Answer bench 1000";
constexpr int kThousandRows = 1000;
// Every team's export cap, above the 1,000,000-row export.
constexpr std::uint64_t kMaxExport = 10000000;

// One psql session on pipes, started once: each statement is written to it
// followed by an \echo of a marker, and timed until the marker's line has
// been read back, so the figure holds the statement's whole output.
class PsqlSession {
 public:
  explicit PsqlSession(std::vector<std::string> args) {
    StartedProcess child = start_piped(std::move(args));
    pid_ = child.pid;
    in_ = child.in.release();
    out_ = child.out.release();
  }
  PsqlSession(const PsqlSession&) = delete;
  PsqlSession& operator=(const PsqlSession&) = delete;
  ~PsqlSession() {
    ::close(in_);
    wait_exit(pid_);
    ::close(out_);
  }

  // Runs one statement (or meta-command line) and answers its milliseconds
  // up to the end of its output; -1 when psql went away. With `\timing on`
  // sent before, `timing()` then holds psql's own figure.
  double time(const std::string& line) {
    const std::string marker = "rz-bench-end-" + std::to_string(++count_);
    const std::string text = line + "\n\\echo " + marker + "\n";
    const std::string tail = "\n" + marker + "\n";
    const auto t = Clock::now();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(in_, p, left);
      if (n <= 0) return -1;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // Only the last bytes are kept: enough to find the marker's line.
    std::string seen = "\n";
    char chunk[1 << 16];
    for (;;) {
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return -1;
      seen.append(chunk, static_cast<std::size_t>(n));
      if (seen.ends_with(tail)) {
        const double ms = ms_since(t);
        // psql's "Time: 1.234 ms" line comes just before the marker's.
        timing_ = -1;
        if (auto at = seen.rfind("\nTime: "); at != std::string::npos)
          timing_ = std::strtod(seen.c_str() + at + 7, nullptr);
        return ms;
      }
      if (seen.size() > 2 * kKept) seen.erase(0, seen.size() - kKept);
    }
  }

  // psql's `\timing` of the last statement, -1 when it printed none.
  double timing() const { return timing_; }

 private:
  // Enough of the output's end for the timing line and the marker.
  static constexpr std::size_t kKept = 256;
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  int count_ = 0;
  double timing_ = -1;
};

// The person the maker-site peer signs in, as its sign-in page does for a
// browser.
constexpr const char* kSub = "u-answer-bench";
constexpr const char* kEmail = "bench@example.com";

// Points the hosts started from here at the maker-site peer, and puts an
// opener on PATH that follows the sign-in address the way a browser does
// (the site's page then redirects to the host's loopback return address).
// False, after a note, when the peer did not start.
bool use_maker_site(const fs::path& bin) {
  if (testing::maker_site().port == 0) {
    std::fprintf(stderr, "the maker-site peer did not start\n");
    return false;
  }
  testing::maker_site_call("/_peer/reset", Json::object());
  fs::create_directories(bin);
  const fs::path opener = bin / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\n"
                           "exec python3 -c 'import sys, urllib.request; "
                           "urllib.request.urlopen(sys.argv[1], timeout=20).read()' \"$1\"\n";
  fs::permissions(opener, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("ROZUZOVER_ALLOW_ENV", "1", 1);
  ::setenv("ROZUZOVER_SITE", testing::maker_site().base().c_str(), 1);
  ::setenv("ROZUZOVER_CLOUD", testing::maker_site().base().c_str(), 1);
  return true;
}

// The host signs in through `account.signIn`; the peer's sign-in page
// signs in kSub.
void sign_in(HostPipe& host) {
  testing::maker_site_call("/_peer_team/user", Json{{"sub", kSub}, {"email", kEmail}});
  testing::maker_site_call("/_peer/signin", Json{{"mode", "normal"},
                                                 {"token", std::string("acct-") + kSub},
                                                 {"sub", kSub},
                                                 {"user", {{"name", "Bench"}, {"email", kEmail}}}});
  const Json state = host.ok("account.signIn", Json::object());
  if (state.value("signedIn", false) != true) {
    std::fprintf(stderr, "account.signIn: %s\n", to_text(state).c_str());
    std::exit(1);
  }
}

// The active workspace's id.
std::string active_workspace(HostPipe& host) {
  for (const auto& w : host.ok("ws.list", Json::object()))
    if (w.value("active", false)) return w.value("id", "");
  return "";
}

struct TeamWorkspace {
  std::string id, conn;
};

// A team workspace made by the signed-in host, its first role policy
// confirmed, a connection to the PostgreSQL test server saved in it, and
// its settings capping a read at `max_rows` and an export at 10,000,000.
TeamWorkspace make_team(HostPipe& host, const std::string& name, std::uint64_t max_rows,
                        const testing::Peers& peers) {
  TeamWorkspace t;
  t.id = host.ok("ws.createTeam", Json{{"name", name}})["workspace"].value("id", "");
  const Json review = host.ok("team.policy", Json::object());
  if (review.value("state", "") == "review")
    host.ok("team.policyConfirm", Json{{"digest", review["digest"]}});
  host.ok("ws.list", Json::object());
  host.ok("ws.switch", Json{{"id", t.id}});
  t.conn = save_pg_connection(host, peers);
  const Json settings = host.ok(
      "team.settings.save", Json{{"settings", {{"maxRows", max_rows}, {"maxExport", kMaxExport}}}});
  if (settings.value("maxRows", std::uint64_t{0}) != max_rows) {
    std::fprintf(stderr, "team.settings.save: %s\n", to_text(settings).c_str());
    std::exit(1);
  }
  return t;
}

// One timed pair: our call and psql's run of the same read in its session,
// the one straight after the other.
struct Pair {
  double ours = 0, engine = -1, session = 0, timing = 0;
};

// The pairs of one timed row, load by load; and psql's fresh-process runs
// of it, where the row has them.
struct Row {
  std::string label;
  std::vector<std::vector<Pair>> loads;
  std::vector<double> process;
};

std::vector<double> samples(const std::vector<Pair>& pairs, double Pair::*field) {
  std::vector<double> out;
  for (const Pair& p : pairs) out.push_back(p.*field);
  return out;
}

std::vector<Pair> all_pairs(const Row& row) {
  std::vector<Pair> out;
  for (const auto& load : row.loads) out.insert(out.end(), load.begin(), load.end());
  return out;
}

// Our time against one anchor three ways: the ratio of the medians over
// all loads, the median of the pairs' ratios, and the lowest and highest
// of the loads' ratios of medians.
struct Ratios {
  double medians = 0, pairs = 0, low = 0, high = 0;
};

Ratios ratios(const Row& row, double Pair::*anchor) {
  const std::vector<Pair> pairs = all_pairs(row);
  Ratios r;
  r.medians = median(samples(pairs, &Pair::ours)) / median(samples(pairs, anchor));
  std::vector<double> each;
  for (const Pair& p : pairs) each.push_back(p.ours / (p.*anchor));
  r.pairs = median(each);
  bool first = true;
  for (const auto& load : row.loads) {
    const double l = median(samples(load, &Pair::ours)) / median(samples(load, anchor));
    r.low = first ? l : std::min(r.low, l);
    r.high = first ? l : std::max(r.high, l);
    first = false;
  }
  return r;
}

void print_head() {
  std::printf(
      "%d loads (a fresh host and a fresh psql session each), %d timed pairs each (export: %d).\n"
      "ratio: of the medians over all loads; pairs: median of the pairs' ratios; loads: lowest "
      "and highest of the loads' own ratios.\n"
      "psql ms: a fresh psql process for each run, timed in a loop of its own.\n\n",
      kLoads, kPairs, kExportPairs);
  std::printf("%-37s %9s %9s %9s %6s | %10s %6s %6s %11s | %9s %6s %6s %11s\n",
              "through the windowless host", "ours ms", "engine ms", "psql ms", "ratio",
              "session ms", "ratio", "pairs", "loads", "timing ms", "ratio", "pairs", "loads");
}

void print_row(const Row& row) {
  const std::vector<Pair> pairs = all_pairs(row);
  const double o = median(samples(pairs, &Pair::ours));
  const double e = median(samples(pairs, &Pair::engine));
  char engine[32] = "-", process[32] = "-", process_ratio[32] = "-";
  if (e >= 0) std::snprintf(engine, sizeof engine, "%.1f", e);
  if (!row.process.empty()) {
    const double p = median(row.process);
    std::snprintf(process, sizeof process, "%.1f", p);
    std::snprintf(process_ratio, sizeof process_ratio, "%.2f", o / p);
  }
  const Ratios s = ratios(row, &Pair::session), t = ratios(row, &Pair::timing);
  char s_loads[32], t_loads[32];
  std::snprintf(s_loads, sizeof s_loads, "%.2f-%.2f", s.low, s.high);
  std::snprintf(t_loads, sizeof t_loads, "%.2f-%.2f", t.low, t.high);
  std::printf("%-37s %9.1f %9s %9s %6s | %10.1f %6.2f %6.2f %11s | %9.1f %6.2f %6.2f %11s\n",
              row.label.c_str(), o, engine, process, process_ratio,
              median(samples(pairs, &Pair::session)), s.medians, s.pairs, s_loads,
              median(samples(pairs, &Pair::timing)), t.medians, t.pairs, t_loads);
}

}  // namespace
}  // namespace rz::bench

int main() {
  using namespace rz;
  using namespace rz::bench;
  auto loaded = pg_peers();
  if (!loaded) return 0;
  const auto& peers = *loaded;
  const auto started = Clock::now();
  fs::path scratch = scratch_dir("answer");
  std::vector<std::string> login{"psql",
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
                                 peers.at("RZ_PG_DATABASE")};
  auto psql = [&](const std::string& sql) {
    auto args = login;
    args.push_back("-c");
    args.push_back(sql);
    return args;
  };
  // The tables: 100,000 rows, and 1,000,000 of the same columns for the
  // export.
  auto make = [](const char* table, int rows) {
    return std::string("DROP TABLE IF EXISTS ") + table + "; CREATE TABLE " + table +
           " AS SELECT i AS id, 'name ' || i AS name, (i * 1.25)::numeric(12,2) AS price, "
           "i % 2 = 0 AS even, now() - i * interval '1 minute' AS at, md5(i::text) AS hash, "
           "i * 0.5::float8 AS half, (i % 100)::smallint AS bucket, 'note \"' || i || '\"' AS "
           "note, NULL::text AS empty FROM generate_series(1, " +
           std::to_string(rows) + ") AS i; ALTER TABLE " + table + " ADD PRIMARY KEY (id)";
  };
  if (run_program(psql(make(kTable, 100000))).status != 0 ||
      run_program(psql(make(kBigTable, 1000000))).status != 0) {
    std::fprintf(stderr, "psql could not make the tables\n");
    return 1;
  }

  // The proxies of the 1-row read: one counting, one delaying each way by
  // 5 ms. They stay up for every host below.
  PgCountingProxy counted(peers.at("RZ_PG_HOST"),
                          static_cast<std::uint16_t>(std::stoi(peers.at("RZ_PG_PORT"))));
  PgCountingProxy delayed(peers.at("RZ_PG_HOST"),
                          static_cast<std::uint16_t>(std::stoi(peers.at("RZ_PG_PORT"))),
                          std::chrono::milliseconds(5));
  if (counted.port() == 0 || delayed.port() == 0) {
    std::fprintf(stderr, "the proxies could not listen\n");
    return 1;
  }
  // A connection (in an environment of its own) through a proxy.
  auto through = [&](HostPipe& host, const PgCountingProxy& proxy,
                     const char* name) -> std::string {
    std::string env = host.ok("env.save", Json{{"env", {{"name", name}}}})["id"];
    return host.ok("conn.save",
                   Json{{"conn",
                         {{"envId", env},
                          {"name", name},
                          {"kind", "postgres"},
                          {"host", "127.0.0.1"},
                          {"port", proxy.port()},
                          {"database", peers.at("RZ_PG_DATABASE")},
                          {"readUser", peers.at("RZ_PG_USER")}}},
                        {"secrets", {{"readPassword", peers.at("RZ_PG_PASSWORD")}}}})["id"];
  };
  auto psql_through = [&](const PgCountingProxy& proxy) {
    auto args = login;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-h") args[i + 1] = "127.0.0.1";
      if (args[i] == "-p") args[i + 1] = std::to_string(proxy.port());
    }
    return args;
  };

  // The team workspaces, made through the host's own calls; the personal
  // workspace is the one active after the sign-in, and holds the
  // connections through the proxies.
  if (!use_maker_site(scratch / "bin")) return 1;
  TeamWorkspace runs, capped, thousand;
  std::string personal_ws, counted_conn, delayed_conn;
  {
    HostPipe maker(scratch / "data");
    sign_in(maker);
    personal_ws = active_workspace(maker);
    counted_conn = through(maker, counted, "bench-counted");
    delayed_conn = through(maker, delayed, "bench-delayed");
    runs = make_team(maker, kTeamWs, kTeamMaxRows, peers);
    capped = make_team(maker, kCappedWs, kCappedRows, peers);
    thousand = make_team(maker, kThousandWs, kThousandRows, peers);
    maker.finish();
  }
  const char* other = std::getenv("RZ_HOST_PROGRAM");
  const std::string program = other ? other : "";

  // One `run` through `host`, its answer checked for `rows` rows and the
  // truncation flag; false, after the answer, when it is not.
  auto timed_run = [&](HostPipe& host, const std::string& conn, const std::string& stmt, int rows,
                       bool truncated, Pair* pair) {
    auto t = Clock::now();
    const int id = host.send("run", Json{{"connId", conn}, {"stmt", stmt}, {"autoLimit", false}});
    const std::string_view line = host.wait_line(id);
    pair->ours = ms_since(t);
    auto answer = parse_json(line);
    if (!answer || !answer->contains("result") ||
        (*answer)["result"]["results"][0]["rows"].size() != static_cast<std::size_t>(rows) ||
        (*answer)["result"]["results"][0].value("truncated", false) != truncated) {
      std::fprintf(stderr, "run: %s\n", std::string(line.substr(0, 2000)).c_str());
      return false;
    }
    pair->engine = (*answer)["result"]["elapsedMs"].get<double>();
    return true;
  };
  // One load of a row: the read once untimed (the load's first run of it
  // through each side's fresh connection), then kPairs pairs, ours first
  // and psql's `their` text in `session` straight after.
  auto measure = [&](HostPipe& host, PsqlSession& session, Row& row, const std::string& conn,
                     const std::string& stmt, const std::string& their, int rows, bool truncated) {
    std::vector<Pair> load;
    for (int r = 0; r <= kPairs; ++r) {
      Pair p;
      if (!timed_run(host, conn, stmt, rows, truncated, &p)) return false;
      p.session = session.time(their + ";");
      p.timing = session.timing();
      if (p.session < 0 || p.timing < 0) return false;
      if (r > 0) load.push_back(p);
    }
    row.loads.push_back(std::move(load));
    return true;
  };

  const int run_rows[] = {10000, 100000};
  std::string run_stmts[2];
  Row run_row[2];
  for (int k = 0; k < 2; ++k) {
    run_stmts[k] = std::string("SELECT * FROM ") + kTable + " ORDER BY id LIMIT " +
                   std::to_string(run_rows[k]);
    run_row[k].label = std::to_string(run_rows[k]) + " rows";
  }
  const std::string capped_stmt = std::string("SELECT * FROM ") + kTable + " ORDER BY id";
  Row capped_row{"capped read, " + std::to_string(kCappedRows) + " rows", {}, {}};
  const char* orders[] = {"id", "hash"};
  std::string thousand_stmts[2];
  Row thousand_row[2];
  for (int k = 0; k < 2; ++k) {
    thousand_stmts[k] = std::string("SELECT * FROM ") + kBigTable + " ORDER BY " + orders[k];
    thousand_row[k].label = std::to_string(kThousandRows) + " of 1M by the cap, by " + orders[k];
  }
  const std::string export_stmt = std::string("SELECT * FROM ") + kBigTable + " ORDER BY id";
  const fs::path ours_file = scratch / "export.csv", their_file = scratch / "copy.csv";
  Row export_row{"CSV export, 1000000 rows", {}, {}};
  const std::string one_stmt = std::string("SELECT * FROM ") + kTable + " WHERE id = 4242";
  Row link_row{"1-row read through a 10 ms link", {}, {}};

  for (int l = 0; l < kLoads; ++l) {
    HostPipe host(scratch / "data", program);
    PsqlSession session(login);
    session.time("\\timing on");
    session.time("SELECT 1;");
    host.ok("ws.list", Json::object());
    host.ok("ws.switch", Json{{"id", runs.id}});
    for (int i = 0; i < 3; ++i) host.ok("run", Json{{"connId", runs.conn}, {"stmt", "SELECT 1"}});

    for (int k = 0; k < 2; ++k)
      if (!measure(host, session, run_row[k], runs.conn, run_stmts[k], run_stmts[k], run_rows[k],
                   false))
        return 1;

    // The capped read: the second workspace's cap stops a query with no
    // LIMIT at 10,000 rows.
    host.ok("ws.switch", Json{{"id", capped.id}});
    if (!measure(host, session, capped_row, capped.conn, capped_stmt,
                 capped_stmt + " LIMIT " + std::to_string(kCappedRows), kCappedRows, true))
      return 1;

    // 1,000 of 1,000,000 rows by the cap alone, ordered by the primary key
    // and by a column without an index (psql: the same with LIMIT 1000).
    host.ok("ws.switch", Json{{"id", thousand.id}});
    for (int k = 0; k < 2; ++k)
      if (!measure(host, session, thousand_row[k], thousand.conn, thousand_stmts[k],
                   thousand_stmts[k] + " LIMIT " + std::to_string(kThousandRows), kThousandRows,
                   true))
        return 1;

    // The CSV export of 1,000,000 rows, beside psql's \copy of the same
    // query (through connections the reads above have opened).
    {
      std::vector<Pair> load;
      for (int r = 0; r < kExportPairs; ++r) {
        Pair p;
        auto t = Clock::now();
        Json done = host.ok("export", Json{{"connId", thousand.conn},
                                           {"stmt", export_stmt},
                                           {"format", "csv"},
                                           {"path", ours_file.string()}});
        p.ours = ms_since(t);
        if (done.value("rows", 0) != 1000000) {
          std::fprintf(stderr, "export: %s\n", to_text(done).c_str());
          return 1;
        }
        p.session = session.time("\\copy (" + export_stmt + ") to '" + their_file.string() +
                                 "' with csv header");
        p.timing = session.timing();
        if (p.session < 0 || p.timing < 0) return 1;
        load.push_back(p);
      }
      export_row.loads.push_back(std::move(load));
    }

    // The 1-row read through the delayed link, beside psql's session
    // through the same link.
    host.ok("ws.switch", Json{{"id", personal_ws}});
    {
      PsqlSession linked(psql_through(delayed));
      linked.time("\\timing on");
      linked.time("SELECT 1;");
      if (!measure(host, linked, link_row, delayed_conn, one_stmt, one_stmt, 1, false)) return 1;
    }
    host.finish();
    std::fprintf(stderr, "load %d of %d done, %.0f s in\n", l + 1, kLoads,
                 ms_since(started) / 1000);
  }

  // psql as a fresh process for every run, login included, with nothing
  // of ours between its runs.
  for (int k = 0; k < 2; ++k) {
    for (int r = 0; r < kRounds; ++r) {
      auto t = Clock::now();
      if (run_program(psql(run_stmts[k])).status != 0) return 1;
      run_row[k].process.push_back(ms_since(t));
    }
  }

  // The 1-row read through the counting proxy, untimed: the round trips
  // before the answer (read once the run before has cleaned its session).
  std::vector<double> ours_trips, psql_trips;
  {
    HostPipe host(scratch / "data", program);
    host.ok("ws.list", Json::object());
    host.ok("ws.switch", Json{{"id", personal_ws}});
    Pair p;
    for (int i = 0; i < 3; ++i)
      if (!timed_run(host, counted_conn, one_stmt, 1, false, &p)) return 1;
    for (int r = 0; r < kRounds; ++r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto before = counted.round_trips();
      if (!timed_run(host, counted_conn, one_stmt, 1, false, &p)) return 1;
      ours_trips.push_back(static_cast<double>(counted.round_trips() - before));
    }
    host.finish();
    PsqlSession counted_psql(psql_through(counted));
    counted_psql.time("SELECT 1;");
    for (int r = 0; r < kRounds; ++r) {
      const auto before = counted.round_trips();
      if (counted_psql.time(one_stmt + ";") < 0) return 1;
      psql_trips.push_back(static_cast<double>(counted.round_trips() - before));
    }
  }

  print_head();
  for (const Row* row : {&run_row[0], &run_row[1], &capped_row, &thousand_row[0], &thousand_row[1],
                         &export_row, &link_row})
    print_row(*row);
  std::printf("%-37s %9.0f %9s %9s %6s | %10.0f\n", "1-row read, round trips before answer",
              median(ours_trips), "-", "-", "-", median(psql_trips));
  std::fprintf(stderr, "the bench took %.0f s\n", ms_since(started) / 1000);

  run_program(psql(std::string("DROP TABLE ") + kTable + "; DROP TABLE " + kBigTable));
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
