// What a caller of the windowless host waits for: `run` of a large answer
// (10 columns) against the local PostgreSQL test server, from sending the
// call to the last byte of its answer line, beside two anchors: `psql -X -A
// -t` running the same statement with LIMIT, its process start and login
// included, and the same statement in one psql session started once, from
// writing it to psql to the last byte of its output (the fair anchor for a
// program that is already running). Also the engine's own time inside the
// answer (its `elapsedMs`), so the rest of the answer path shows apart.
//
// Then, against the in-session anchor only: the capped read (a SELECT with
// no LIMIT that a second team workspace's 10,000-row cap stops) beside psql
// reading the same 10,000 rows with LIMIT, and `export` of 1,000,000 rows
// to a CSV file beside psql's `\copy (query) to file with csv header`.
//
// The personal workspace caps every answer at 10,000 rows; a team
// workspace caps it at its settings' maxRows. So the runs go through a
// team workspace of this computer whose settings allow 100,000 (and the
// capped read through one that allows 10,000): the
// connection is saved in the personal workspace through the host, then
// the host is stopped and a core opened here copies it, with its keys, into
// that workspace, held for an account record of the workspace's member
// (the placeholder token, which never reaches the network).
//
// RZ_HOST_PROGRAM names another build of the program to measure instead.
// Needs scripts/peers start and RZ_PEERS_DIR. Prints figures only; the
// 1,000,000-row table takes a few seconds to make.
#include <spawn.h>
#include <sys/wait.h>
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
#include "bench/timing.h"
#include "core/account/account.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace_record.h"
#include "tests/support/peers_env.h"

namespace rz::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTable = "rz_answer_bench";
constexpr const char* kBigTable = "rz_answer_bench_1m";
constexpr int kRounds = 9;
constexpr int kExportRounds = 5;
constexpr const char* kTeamWs = "w-answer-bench";
constexpr std::uint64_t kTeamMaxRows = 100000;
constexpr int kCappedRows = 10000;
// A second team workspace, whose cap stops the capped read.
constexpr const char* kCappedWs = "w-answer-bench-capped";

// One psql session on pipes, started once: each statement is written to it
// followed by an \echo of a marker, and timed until the marker's line has
// been read back, so the figure holds the statement's whole output.
class PsqlSession {
 public:
  explicit PsqlSession(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  PsqlSession(const PsqlSession&) = delete;
  PsqlSession& operator=(const PsqlSession&) = delete;
  ~PsqlSession() {
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }

  // Runs one statement (or meta-command line) and answers its milliseconds
  // up to the end of its output; -1 when psql went away.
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
      if (seen.ends_with(tail)) return ms_since(t);
      if (seen.size() > 2 * tail.size()) seen.erase(0, seen.size() - tail.size());
    }
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  int count_ = 0;
};

// Copies the personal workspace's connection `conn`, its environment and
// its keys into the team workspaces kTeamWs and kCappedWs, whose member is
// the account stored beside it; the member keeps the personal member's id, so that it
// owns the copy as it owned the original. False, with the reason printed,
// when a step fails.
bool seed_team_workspace(const fs::path& data, const std::string& conn) {
  Runtime rt;
  CorePtr core;
  {
    auto opened = open_core(data, boot_options(rt));
    if (!opened) {
      std::fprintf(stderr, "open core: %s\n", opened.error().message.c_str());
      return false;
    }
    core = std::move(*opened);
  }
  const std::string user = "u-answer-bench";
  store_account_record(*core, AccountRec{"dev", "Bench", "bench@example.com", "", user});
  bool ok = true;
  std::string env;
  std::int64_t epoch = 0;
  ok = ok && core->store
                 ->exec("SELECT env_id, epoch FROM objects WHERE ws = 'personal' AND id = ?",
                        {std::string_view(conn)},
                        [&](const SqlRow& row) -> Result<void> {
                          env = row.text(0).value_or("");
                          epoch = row.integer(1).value_or(0);
                          return {};
                        })
                 .has_value();
  for (auto [ws_id, max_rows] :
       {std::pair<const char*, std::uint64_t>{kTeamWs, kTeamMaxRows}, {kCappedWs, kCappedRows}}) {
    Workspace team = Workspace::default_personal();
    team.id = ws_id;
    team.team = true;
    team.name = "Bench";
    team.me = Me{"me", "admin", "bench@example.com", user, true};
    team.settings.max_rows = max_rows;
    team.settings.max_export = 10000000;
    ok = ok && save_workspace(*core, team).has_value();
    // A personal object's keys are its environment's; a team connection's
    // are its own.
    for (const char* slot : {"read", "write"}) {
      if (!ok) break;
      if (auto key = load_env_key(*core, "personal", env, slot, epoch)) {
        ok = save_key(*core, ws_id, conn, slot, epoch, *key).has_value();
      } else if (std::string_view(slot) == "read") {
        ok = false;
      }
    }
    ok = ok &&
         core->store
             ->exec(
                 "INSERT INTO envs (ws, id, data, version, deleted) SELECT ?, id, data, version, "
                 "deleted FROM envs WHERE ws = 'personal' AND id = ?",
                 {std::string_view(ws_id), std::string_view(env)})
             .has_value() &&
         core->store
             ->exec(
                 "INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, sealed_write, "
                 "version, deleted, updated_at, updated_by, meta) SELECT ?, id, env_id, type, "
                 "epoch, sealed_read, sealed_write, version, deleted, updated_at, updated_by, "
                 "meta FROM objects WHERE ws = 'personal' AND id = ?",
                 {std::string_view(ws_id), std::string_view(conn)})
             .has_value();
  }
  if (!ok) std::fprintf(stderr, "the team workspace could not be stored\n");
  if (!release_core(std::move(core), data)) {
    std::fprintf(stderr, "the data folder stayed locked\n");
    return false;
  }
  return ok;
}

}  // namespace
}  // namespace rz::bench

int main() {
  using namespace rz;
  using namespace rz::bench;
  auto loaded = pg_peers();
  if (!loaded) return 0;
  const auto& peers = *loaded;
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

  std::string conn;
  {
    HostPipe personal(scratch / "data");
    conn = save_pg_connection(personal, peers);
    personal.finish();
  }
  if (!seed_team_workspace(scratch / "data", conn)) return 1;
  const char* other = std::getenv("RZ_HOST_PROGRAM");
  HostPipe host(scratch / "data", other ? other : "");
  PsqlSession session(login);
  session.time("SELECT 1;");
  host.ok("ws.switch", Json{{"id", kTeamWs}});
  for (int i = 0; i < 5; ++i) host.ok("run", Json{{"connId", conn}, {"stmt", "SELECT 1"}});

  // One `run` through the host, its answer checked for `rows` rows and the
  // truncation flag; false, after the answer, when it is not.
  auto timed_run = [&](const std::string& stmt, int rows, bool truncated, double* ours,
                       double* engine) {
    auto t = Clock::now();
    const int id = host.send("run", Json{{"connId", conn}, {"stmt", stmt}, {"autoLimit", false}});
    std::string line = host.wait_line(id);
    *ours = ms_since(t);
    auto answer = parse_json(line);
    if (!answer || !answer->contains("result") ||
        (*answer)["result"]["results"][0]["rows"].size() != static_cast<std::size_t>(rows) ||
        (*answer)["result"]["results"][0].value("truncated", false) != truncated) {
      std::fprintf(stderr, "run: %s\n", line.substr(0, 2000).c_str());
      return false;
    }
    *engine = (*answer)["result"]["elapsedMs"].get<double>();
    return true;
  };

  std::printf("%-36s %10s %10s %10s %8s %12s %8s\n", "run through the windowless host", "ours ms",
              "engine ms", "psql ms", "ratio", "session ms", "ratio");
  for (int rows : {10000, 100000}) {
    const std::string stmt =
        std::string("SELECT * FROM ") + kTable + " ORDER BY id LIMIT " + std::to_string(rows);
    std::vector<double> ours, engine, theirs, in_session;
    for (int r = 0; r < kRounds; ++r) {
      double o = 0, e = 0;
      if (!timed_run(stmt, rows, false, &o, &e)) return 1;
      ours.push_back(o);
      engine.push_back(e);
      auto t = Clock::now();
      if (run_program(psql(stmt)).status != 0) return 1;
      theirs.push_back(ms_since(t));
      const double s = session.time(stmt + ";");
      if (s < 0) return 1;
      in_session.push_back(s);
    }
    const double o = median(ours), p = median(theirs), s = median(in_session);
    std::printf("%-36s %10.1f %10.1f %10.1f %8.2f %12.1f %8.2f\n",
                (std::to_string(rows) + " rows").c_str(), o, median(engine), p, o / p, s, o / s);
  }

  // The capped read: the second workspace's cap stops a query with no
  // LIMIT at 10,000 rows.
  host.ok("ws.switch", Json{{"id", kCappedWs}});
  {
    const std::string stmt = std::string("SELECT * FROM ") + kTable + " ORDER BY id";
    const std::string limited = stmt + " LIMIT " + std::to_string(kCappedRows);
    std::vector<double> ours, engine, in_session;
    for (int r = 0; r < kRounds; ++r) {
      double o = 0, e = 0;
      if (!timed_run(stmt, kCappedRows, true, &o, &e)) return 1;
      ours.push_back(o);
      engine.push_back(e);
      const double s = session.time(limited + ";");
      if (s < 0) return 1;
      in_session.push_back(s);
    }
    const double o = median(ours), s = median(in_session);
    std::printf("%-36s %10.1f %10.1f %10s %8s %12.1f %8.2f\n",
                ("capped read, " + std::to_string(kCappedRows) + " rows").c_str(), o,
                median(engine), "-", "-", s, o / s);
  }

  // The CSV export of 1,000,000 rows, beside psql's \copy of the same query.
  {
    const std::string stmt = std::string("SELECT * FROM ") + kBigTable + " ORDER BY id";
    const fs::path ours_file = scratch / "export.csv", their_file = scratch / "copy.csv";
    std::vector<double> ours, in_session;
    for (int r = 0; r < kExportRounds; ++r) {
      auto t = Clock::now();
      Json done = host.ok(
          "export",
          Json{{"connId", conn}, {"stmt", stmt}, {"format", "csv"}, {"path", ours_file.string()}});
      ours.push_back(ms_since(t));
      if (done.value("rows", 0) != 1000000) {
        std::fprintf(stderr, "export: %s\n", to_text(done).c_str());
        return 1;
      }
      const double s =
          session.time("\\copy (" + stmt + ") to '" + their_file.string() + "' with csv header");
      if (s < 0) return 1;
      in_session.push_back(s);
    }
    const double o = median(ours), s = median(in_session);
    std::printf("%-36s %10.1f %10s %10s %8s %12.1f %8.2f\n", "CSV export, 1000000 rows", o, "-",
                "-", "-", s, o / s);
  }
  host.finish();
  run_program(psql(std::string("DROP TABLE ") + kTable + "; DROP TABLE " + kBigTable));
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
