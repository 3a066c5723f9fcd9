// Listing 1,000,000 keys of the local Redis test server a page at a time
// through the key browser's scan page (SCAN, then TYPE, TTL and MEMORY
// USAGE of every key in one pipeline), beside `redis-cli --scan` over the
// same database in the same run. The anchor is RedisCliScan.
//
// Needs the test servers: scripts/peers start, then RZ_PEERS_DIR pointing
// at their folder. Without them every case skips with a message. The keys
// go into a database of their own, which is emptied again at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_support.h"
#include "engines/redis/conn.h"
#include "engines/redis/keys.h"
#include "engines/redis/redis_engine.h"
#include "engines/tests/peers.h"

namespace rz::bench {
namespace {

constexpr std::uint64_t kKeys = 1000000;
// Kept apart from the databases the tests use.
constexpr const char* kDb = "13";

using testing::Peers;

const std::optional<Peers>& peers() {
  static const std::optional<Peers> loaded = []() -> std::optional<Peers> {
    auto p = testing::load_peers();
    if (!p || !p->contains("RZ_REDIS_PORT")) return std::nullopt;
    return p;
  }();
  return loaded;
}

Runtime& runtime() {
  static Runtime rt(2, 2);
  return rt;
}

RedisParams params(const Peers& p) {
  RedisParams r;
  r.host = p.at("RZ_REDIS_HOST");
  r.port = static_cast<std::uint16_t>(std::stoul(p.at("RZ_REDIS_PORT")));
  r.password = p.at("RZ_REDIS_PASSWORD");
  r.timeout = std::chrono::milliseconds(10000);
  return r;
}

// Runs `cmds` in the benchmark's database on a connection of its own.
bool run_on_db(const Peers& p, std::vector<std::vector<std::string>> cmds) {
  auto conn = block_on(runtime(), redis_connect(params(p)));
  if (!conn) return false;
  cmds.insert(cmds.begin(), {"SELECT", kDb});
  auto replies = block_on(runtime(), (*conn)->pipeline(std::move(cmds)));
  if (!replies) return false;
  for (const auto& r : *replies) {
    if (r.kind == RespReply::Kind::Error) return false;
  }
  return true;
}

// Fills the database once per process, 1,000 keys per MSET, and empties it
// again when the process ends.
bool prepared() {
  static const bool ok = [] {
    if (!peers()) return false;
    std::vector<std::vector<std::string>> cmds{{"FLUSHDB"}};
    for (std::uint64_t batch = 0; batch < kKeys / 1000; ++batch) {
      std::vector<std::string> mset{"MSET"};
      for (std::uint64_t i = 0; i < 1000; ++i) {
        const std::uint64_t n = batch * 1000 + i;
        mset.push_back("user:" + std::to_string(n) + ":profile");
        mset.push_back("v" + std::to_string(n % 977));
      }
      cmds.push_back(std::move(mset));
      if (cmds.size() == 50 && !run_on_db(*peers(), std::exchange(cmds, {}))) return false;
    }
    if (!run_on_db(*peers(), std::move(cmds))) return false;
    std::atexit([] { run_on_db(*peers(), {{"FLUSHDB"}}); });
    // redis-cli takes the password from its environment, never from its
    // command line, where other users could read it.
    setenv("REDISCLI_AUTH", peers()->at("RZ_REDIS_PASSWORD").c_str(), 1);
    return true;
  }();
  return ok;
}

ConnectSpec spec(const Peers& p) {
  ConnectSpec s;
  s.kind = EngineKind::Redis;
  s.host = p.at("RZ_REDIS_HOST");
  s.port = static_cast<std::uint16_t>(std::stoul(p.at("RZ_REDIS_PORT")));
  s.password = p.at("RZ_REDIS_PASSWORD");
  s.timeout_ms = 10000;
  s.tls_mode = TlsMode::Disable;
  s.database = kDb;
  return s;
}

void keys_per_second(benchmark::State& state) {
  state.counters["keys/s"] =
      benchmark::Counter(static_cast<double>(kKeys), benchmark::Counter::kIsIterationInvariantRate);
}

// Every page of one whole iteration; the argument is the page size.
void RedisScanPage(benchmark::State& state) {
  if (!prepared()) return state.SkipWithError("no Redis test server (RZ_PEERS_DIR)");
  auto engine =
      block_on(runtime(), redis_engine_connect(spec(*peers()), runtime().blocking_executor()));
  if (!engine) return state.SkipWithError(engine.error().fmt().c_str());
  const auto count = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    std::string cursor = "0";
    std::uint64_t scanned = 0;
    do {
      auto page =
          block_on(runtime(), redis_scan_page(*engine, kDb, cursor, "*", std::nullopt, count));
      if (!page) return state.SkipWithError(page.error().fmt().c_str());
      cursor = page->cursor;
      scanned += page->scanned;
      benchmark::DoNotOptimize(page->keys);
    } while (cursor != "0");
    if (scanned < kKeys) return state.SkipWithError("keys missing from the iteration");
  }
  keys_per_second(state);
}

void RedisCliScan(benchmark::State& state) {
  if (!prepared()) return state.SkipWithError("no Redis test server (RZ_PEERS_DIR)");
  const Peers& p = *peers();
  const std::string cmd = "redis-cli --no-auth-warning -h " + p.at("RZ_REDIS_HOST") + " -p " +
                          p.at("RZ_REDIS_PORT") + " -n " + kDb + " --scan > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("redis-cli failed");
  }
  keys_per_second(state);
}

BENCHMARK(RedisCliScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(RedisScanPage)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
