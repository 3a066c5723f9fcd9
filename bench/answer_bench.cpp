// What a caller of the windowless host waits for: `run` of a large answer
// (10 columns) against the local PostgreSQL test server, from sending the
// call to the last byte of its answer line, beside `psql -X -A -t` running
// the same statement with LIMIT, its process start and login included.
// Also the engine's own time inside the answer (its `elapsedMs`), so the
// rest of the answer path shows apart.
//
// The personal workspace caps every answer at 10,000 rows; a team
// workspace caps it at its settings' maxRows. So the runs go through a
// team workspace of this computer whose settings allow 100,000: the
// connection is saved in the personal workspace through the host, then
// the host is stopped and a core opened here copies it, with its keys, into
// that workspace, held for an account record of the workspace's member
// (the placeholder token, which never reaches the network).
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
constexpr int kRounds = 9;
constexpr const char* kTeamWs = "w-answer-bench";
constexpr std::uint64_t kTeamMaxRows = 100000;

// Copies the personal workspace's connection `conn`, its environment and
// its keys into the team workspace kTeamWs, whose member is the account
// stored beside it; the member keeps the personal member's id, so that it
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
  Workspace team = Workspace::default_personal();
  team.id = kTeamWs;
  team.team = true;
  team.name = "Bench";
  team.me = Me{"me", "admin", "bench@example.com", user, true};
  team.settings.max_rows = kTeamMaxRows;
  bool ok = save_workspace(*core, team).has_value();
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
  // A personal object's keys are its environment's; a team connection's
  // are its own.
  for (const char* slot : {"read", "write"}) {
    if (!ok) break;
    if (auto key = load_env_key(*core, "personal", env, slot, epoch)) {
      ok = save_key(*core, kTeamWs, conn, slot, epoch, *key).has_value();
    } else if (std::string_view(slot) == "read") {
      ok = false;
    }
  }
  ok = ok &&
       core->store
           ->exec(
               "INSERT INTO envs (ws, id, data, version, deleted) SELECT ?, id, data, version, "
               "deleted FROM envs WHERE ws = 'personal' AND id = ?",
               {std::string_view(kTeamWs), std::string_view(env)})
           .has_value() &&
       core->store
           ->exec(
               "INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, sealed_write, "
               "version, deleted, updated_at, updated_by, meta) SELECT ?, id, env_id, type, "
               "epoch, sealed_read, sealed_write, version, deleted, updated_at, updated_by, "
               "meta FROM objects WHERE ws = 'personal' AND id = ?",
               {std::string_view(kTeamWs), std::string_view(conn)})
           .has_value();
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

  std::string conn;
  {
    HostPipe personal(scratch / "data");
    conn = save_pg_connection(personal, peers);
    personal.finish();
  }
  if (!seed_team_workspace(scratch / "data", conn)) return 1;
  HostPipe host(scratch / "data");
  host.ok("ws.switch", Json{{"id", kTeamWs}});
  for (int i = 0; i < 5; ++i) host.ok("run", Json{{"connId", conn}, {"stmt", "SELECT 1"}});

  std::printf("%-36s %10s %10s %10s %8s\n", "run through the windowless host", "ours ms",
              "engine ms", "psql ms", "ratio");
  for (int rows : {10000, 100000}) {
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
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
