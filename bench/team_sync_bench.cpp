// A team's sync against the maker-site peer (tests/peers/maker_site): a
// full sync of a team with 2,000 connections (each with a sealed secret),
// 50 members and 10 devices into a fresh core, then incremental syncs, each
// after one more connection changed.
//
// The two are timed over interleaved rounds, so that a machine whose load
// moves during the run moves both alike: each round is a full sync into a
// fresh core followed by its incremental syncs. The figures are the medians
// over all rounds, the ratio is that of the medians, and the spread gives
// the lowest, the quartiles and the highest sample, and the lowest and
// highest ratio of one round's own figures.
//
// The anchor, in the same run: one `curl` process downloading the documents
// the sync fetched (the team document and the device's key grants, with a
// session token the peer minted), plus one `sqlite3` process importing
// 2,000 rows of the same size in one transaction into a fresh database
// file. The sync's two GETs through the cloud client alone are printed
// beside, to tell the transfer from the sync's own work. The runs check
// that the full sync stored every connection and each incremental one the
// connection it changed. The peak memory is the process's VmHWM at the end.
// The exchanges the last incremental sync made are read from the peer's log
// after it, outside the timed part.
//
//   team_sync_bench [rounds [incrementals per round]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/child.h"
#include "bench/timing.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/store.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/sync.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "seal/base64.h"
#include "seal/random.h"
#include "seal/sym.h"
#include "tests/support/doubles.h"
#include "tests/support/maker_site.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

using Clock = std::chrono::steady_clock;
using testing::maker_site;
using testing::maker_site_call;

constexpr const char* kWs = "w-bench";
constexpr const char* kUser = "u-ann";
constexpr int kConnections = 2000;
constexpr int kMembers = 50;
constexpr int kDevices = 10;
constexpr int kRounds = 9;
constexpr int kIncrementals = 3;

using bench::median;
using bench::ms_since;

// The sample at the fraction `q` of the sorted samples (0 the lowest, 1 the
// highest).
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void print_spread(const char* name, const std::vector<double>& v) {
  std::printf("%s spread ms: min %.2f, q1 %.2f, median %.2f, q3 %.2f, max %.2f (%zu samples)\n",
              name, quantile(v, 0), quantile(v, 0.25), median(v), quantile(v, 0.75), quantile(v, 1),
              v.size());
}

int count_arg(int argc, char** argv, int at, int fallback) {
  if (argc <= at) return fallback;
  const int n = std::atoi(argv[at]);
  return n > 0 ? n : fallback;
}

std::string vm_hwm() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return line.substr(line.find_first_not_of(" \t", 6));
  return "?";
}

std::string random_b64(std::size_t n) { return seal::b64_encode_nopad(seal::random_bytes(n)); }

Json connection(int i, int edit) {
  const std::string id = "c" + std::to_string(i);
  const std::string text = to_text(Json{{"name", "orders-" + std::to_string(i)},
                                        {"kind", "postgres"},
                                        {"host", "db" + std::to_string(i) + ".example.internal"},
                                        {"port", 5432 + edit},
                                        {"database", "orders"},
                                        {"user", "app"},
                                        {"password", random_b64(18)}});
  const auto key = seal::SecretBytes::random(32);
  const std::string sealed = seal::b64_encode_nopad(
      seal::seal_sym(key.fixed<32>(), seal::as_bytes(text),
                     seal::as_bytes(object_context(id, "connection", "read"))));
  return Json{{"id", id},
              {"envId", "e" + std::to_string(i % 3)},
              {"type", "connection"},
              {"name", "orders-" + std::to_string(i)},
              {"epoch", 1 + edit},
              {"sealedRead", sealed},
              {"ownerId", "m0"}};
}

// The team model: member 0 is the signed-in account, holding this
// computer's device; the other devices go to the next members.
Json team_model(const std::string& own_device, const std::string& own_key) {
  Json members = Json::array();
  for (int m = 0; m < kMembers; ++m) {
    Json devices = Json::array();
    if (m == 0)
      devices.push_back(Json{{"id", own_device}, {"publicKey", own_key}});
    else if (m < kDevices)
      devices.push_back(Json{{"id", "d" + std::to_string(m)}, {"publicKey", random_b64(32)}});
    members.push_back(Json{{"id", "m" + std::to_string(m)},
                           {"userId", m == 0 ? std::string(kUser) : "u" + std::to_string(m)},
                           {"email", "member" + std::to_string(m) + "@example.com"},
                           {"roleId", m == 0 ? "admin" : "dev"},
                           {"status", "active"},
                           {"devices", std::move(devices)}});
  }
  Json envs = Json::array();
  for (int e = 0; e < 3; ++e)
    envs.push_back(Json{{"id", "e" + std::to_string(e)}, {"name", "Env " + std::to_string(e)}});
  Json objects = Json::array();
  for (int i = 0; i < kConnections; ++i) objects.push_back(connection(i, 0));
  return Json{{"id", kWs},
              {"version", 1},
              {"workspace", {{"name", "Ops"}, {"teamId", "t1"}}},
              {"roles", Json::array({{{"id", "admin"}, {"name", "Admin"}, {"builtin", true}},
                                     {{"id", "dev"}, {"name", "Developer"}}})},
              {"members", std::move(members)},
              {"envs", std::move(envs)},
              {"objects", std::move(objects)}};
}

// 2,000 rows of the size of the model's objects, in one transaction.
void write_import(const std::string& path, const Json& model) {
  std::ofstream out(path);
  out << "CREATE TABLE import_rows (ws TEXT, id TEXT, data TEXT, version INTEGER, "
         "PRIMARY KEY (ws, id));\nBEGIN;\n";
  for (const auto& o : model["objects"]) {
    std::string data = to_text(o);
    std::string quoted;
    for (char c : data) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    out << "INSERT INTO import_rows VALUES ('" << kWs << "', '" << o["id"].get<std::string>()
        << "', '" << quoted << "', 1);\n";
  }
  out << "COMMIT;\n";
}

// How many of the workspace's stored connections are at the epoch or
// above, as the workspace's own load reads them back; -1 when it fails.
std::int64_t stored_objects(const Core& core, std::int64_t epoch = 1) {
  auto ws = load_workspace(core, kWs);
  if (!ws) return -1;
  return std::count_if(ws->objects.begin(), ws->objects.end(),
                       [epoch](const WorkspaceObject& o) { return o.epoch >= epoch; });
}

}  // namespace
}  // namespace rz

int main(int argc, char** argv) {
  using namespace rz;
  const int rounds = count_arg(argc, argv, 1, kRounds);
  const int incrementals = count_arg(argc, argv, 2, kIncrementals);
  if (maker_site().port == 0) {
    std::fprintf(stderr, "the maker-site peer did not start\n");
    return 1;
  }
  const testing::ScopedEnv peer_env = testing::use_maker_site_peer();
  testing::TempDir home("rz-bench-team-home");
  // The boot's background probes start a login shell: a home of its own
  // keeps the tester's shell set-up out of the runs.
  ::setenv("HOME", home.path().c_str(), 1);
  Runtime runtime{4, 2};
  auto block = [&runtime]<typename T>(Task<T> task) {
    return testing::block_on(runtime.executor(), std::move(task));
  };

  std::vector<double> full, inc, ratios, anchor, curl_ms, sqlite_ms, gets;
  std::size_t doc_bytes = 0;
  std::uint64_t inc_reads = 0, inc_ws_writes = 0, inc_object_writes = 0;
  std::vector<std::string> inc_exchanges;
  for (int r = 0; r < rounds; ++r) {
    maker_site_call("/_peer/reset", Json::object());
    testing::TempDir dir("rz-bench-team");
    auto opened = open_core(
        dir.path(), testing::file_vault_boot(runtime, std::make_shared<testing::NullHost>()));
    if (!opened) {
      std::fprintf(stderr, "boot: %s\n", opened.error().message.c_str());
      return 1;
    }
    CorePtr core = *opened;
    const std::string token = std::string("acct-") + kUser;
    maker_site_call("/_peer/account", Json{{"token", token}, {"sub", kUser}});
    store_account_record(*core, AccountRec{token, "Ann", "ann@example.com", "", kUser});
    auto cloud = account_cloud(core);
    const std::string dev = *device_id(*core);
    Json model = team_model(dev, *device_public_key_b64(*core));
    maker_site_call("/_peer_team/workspace", model);
    // The computer holds the team key, so that no pairing is asked for; the
    // connections' keys stay with the cloud.
    (void)save_key(*core, kWs, "", "team", 1, seal::SecretBytes::random(32));

    const std::string sync_path = std::string("/v1/workspaces/") + kWs + "/sync?since=0";
    const std::string keys_path = std::string("/v1/workspaces/") + kWs + "/keys?device=" + dev;
    // The incremental answer timed is a delta, which the peer sends only
    // when asked to: the documented cloud answers an older version with
    // its version alone, and the computer then fetches the whole document.
    maker_site_call("/_peer_team/deltas", Json{{"on", true}});
    // The session exchange happens once, before the timed runs.
    if (auto warm = block(cloud->call("GET", keys_path, std::nullopt)); !warm) {
      std::fprintf(stderr, "session: %s\n", warm.error().message.c_str());
      return 1;
    }

    auto t = Clock::now();
    auto synced = block(sync_team_with(core, Ctx{}.in_workspace(kWs), cloud, true));
    full.push_back(ms_since(t));
    if (!synced) {
      std::fprintf(stderr, "full sync: %s\n", synced.error().message.c_str());
      return 1;
    }
    if (const auto n = stored_objects(*core); n != kConnections) {
      std::fprintf(stderr, "the full sync stored %lld connections\n", static_cast<long long>(n));
      return 1;
    }

    // The round's incremental syncs: each after the cloud's copy moved on
    // by one version that changed one more connection.
    std::vector<double> round_inc;
    for (int k = 0; k < incrementals; ++k) {
      const int changed = kConnections / 2 + k;
      model["version"] = 2 + k;
      model["objects"][changed] = connection(changed, 1);
      maker_site_call("/_peer_team/workspace", model);
      const bool last = k + 1 == incrementals;
      // The peer's log holds every request with its body (each model put
      // in place among them): it is emptied before the last incremental
      // sync, so that reading it afterwards reads that sync's exchanges
      // alone.
      if (last) maker_site_call("/_peer/state", Json{{"key", "log"}, {"value", Json::array()}});
      const auto row_reads = workspace_row_reads();
      const auto ws_writes = core->store->table_writes("workspaces");
      const auto object_writes = core->store->table_writes("objects");
      t = Clock::now();
      synced = block(sync_team_with(core, Ctx{}.in_workspace(kWs), cloud, false));
      round_inc.push_back(ms_since(t));
      inc_reads = workspace_row_reads() - row_reads;
      inc_ws_writes = core->store->table_writes("workspaces") - ws_writes;
      inc_object_writes = core->store->table_writes("objects") - object_writes;
      if (last) {
        inc_exchanges.clear();
        const Json log = parse_json(maker_site_call("/_peer/log"))
                             .value_or(Json::object())
                             .value("log", Json::array());
        for (std::size_t e = 0; e < log.size(); ++e) {
          // The path alone: the device's id in the keys' query differs by run.
          inc_exchanges.push_back(log[e].value("method", std::string()) + " " +
                                  log[e].value("path", std::string()));
        }
      }
      if (!synced) {
        std::fprintf(stderr, "incremental sync: %s\n", synced.error().message.c_str());
        return 1;
      }
      if (stored_objects(*core, 2) != k + 1) {
        std::fprintf(stderr, "the incremental sync did not store the changed connection\n");
        return 1;
      }
    }
    inc.insert(inc.end(), round_inc.begin(), round_inc.end());
    ratios.push_back(median(round_inc) / full.back());

    // The same two GETs through the cloud client alone, to tell the
    // transfer from the sync's own work.
    t = Clock::now();
    const bool got = block(cloud->call("GET", sync_path, std::nullopt)).has_value() &&
                     block(cloud->call("GET", keys_path, std::nullopt)).has_value();
    gets.push_back(ms_since(t));
    if (!got) {
      std::fprintf(stderr, "the cloud client's GETs failed\n");
      return 1;
    }

    // The anchor: the same two documents with curl, then the rows with sqlite3.
    const auto jwt = parse_json(maker_site_call("/_peer/mint", Json{{"sub", kUser}, {"ttl", 600}}))
                         .value_or(Json::object())
                         .value("jwt", std::string());
    const std::string base = maker_site().base();
    const std::string body_file = (dir.path() / "doc.json").string();
    const std::string sql = (dir.path() / "import.sql").string();
    const std::string db = (dir.path() / "anchor.db").string();
    write_import(sql, model);
    t = Clock::now();
    int rc = bench::run_program({"curl", "-sf", "-H", "Authorization: Bearer " + jwt, "-o",
                                 body_file, base + sync_path, "-o", "/dev/null", base + keys_path})
                 .status;
    const double c = ms_since(t);
    t = Clock::now();
    rc |= bench::run_program({"sqlite3", db, ".read " + sql}).status;
    const double s = ms_since(t);
    if (rc != 0) {
      std::fprintf(stderr, "anchor failed\n");
      return 1;
    }
    doc_bytes = std::filesystem::file_size(body_file);
    curl_ms.push_back(c);
    sqlite_ms.push_back(s);
    anchor.push_back(c + s);
    std::printf(
        "round %d: full %.1f ms, incremental %.2f ms (median of %d), anchor %.1f ms (curl %.1f, "
        "sqlite3 %.1f)\n",
        r + 1, full.back(), median(round_inc), incrementals, anchor.back(), c, s);
    std::fflush(stdout);
    core.reset();
  }

  const double f = median(full), i = median(inc), a = median(anchor);
  std::printf("team document %zu bytes, %d connections, %d members, %d devices\n", doc_bytes,
              kConnections, kMembers, kDevices);
  std::printf("%d rounds, each a full sync and %d incremental syncs\n", rounds, incrementals);
  std::printf("full sync ms:        %.1f\n", f);
  std::printf("incremental ms:      %.2f\n", i);
  std::printf("anchor ms:           %.1f (curl %.1f + sqlite3 %.1f)\n", a, median(curl_ms),
              median(sqlite_ms));
  std::printf("the sync's GETs alone: %.1f ms (through the cloud client)\n", median(gets));
  print_spread("full sync", full);
  print_spread("incremental", inc);
  std::printf("full/anchor:         %.2f (goal <= 1.5)\n", f / a);
  std::printf(
      "incremental/full:    %.3f, ratio of the medians (goal <= 0.05); one round's "
      "own: %.3f to %.3f\n",
      i / f, quantile(ratios, 0), quantile(ratios, 1));
  std::printf(
      "last incremental sync: %llu workspace row reads, %llu workspace row writes, %llu "
      "object row writes\n",
      static_cast<unsigned long long>(inc_reads), static_cast<unsigned long long>(inc_ws_writes),
      static_cast<unsigned long long>(inc_object_writes));
  std::printf("last incremental sync: %zu exchanges with the cloud:", inc_exchanges.size());
  for (const auto& e : inc_exchanges) std::printf(" [%s]", e.c_str());
  std::printf("\n");
  std::printf("peak memory (VmHWM): %s\n", vm_hwm().c_str());
  runtime.shutdown();
  return 0;
}
