// Listing 1,000,000 keys of the local Redis test server a page at a time
// through the key browser's scan page (SCAN, then TYPE, TTL and MEMORY
// USAGE of every key in one pipeline), beside `redis-cli --scan` over the
// same database in the same run. The anchor is redis-cli.
//
// The server's own state moves these figures more than either side does
// (a freshly filled database is still rehashing, other work on the machine
// comes and goes), so after one untimed pass of each the two run in turn,
// several rounds, and the figures are the medians of each and of the
// per-round ratios.
//
// Needs the test servers: scripts/peers start, then RZ_PEERS_DIR pointing
// at their folder. Without them it prints why and does nothing. The keys
// go into a database of their own, which is emptied again at exit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_support.h"
#include "bench/child.h"
#include "bench/timing.h"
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

constexpr int kRounds = 7;
using Clock = std::chrono::steady_clock;

// Every page of one whole pass, `count` keys asked for a page; the time in
// milliseconds, or a negative number with the reason printed.
double scan_pages(const EnginePtr& engine, std::uint64_t count) {
  const auto t = Clock::now();
  std::string cursor = "0";
  std::uint64_t scanned = 0;
  do {
    auto page = block_on(runtime(), redis_scan_page(engine, kDb, cursor, "*", std::nullopt, count));
    if (!page) {
      std::fprintf(stderr, "scan page: %s\n", page.error().fmt().c_str());
      return -1;
    }
    cursor = page->cursor;
    scanned += page->scanned;
  } while (cursor != "0");
  if (scanned < kKeys) {
    std::fprintf(stderr, "scan page: keys missing from the pass\n");
    return -1;
  }
  return ms_since(t);
}

double cli_scan(const std::vector<std::string>& cmd) {
  const auto t = Clock::now();
  if (run_program(cmd).status != 0) {
    std::fprintf(stderr, "redis-cli failed\n");
    return -1;
  }
  return ms_since(t);
}

}  // namespace
}  // namespace rz::bench

int main() {
  using namespace rz;
  using namespace rz::bench;
  if (!prepared()) {
    std::fprintf(stderr, "no Redis test server (RZ_PEERS_DIR)\n");
    return 0;
  }
  const Peers& p = *peers();
  // redis-cli (7.0) asks for SCAN's own page of about 10 keys; it takes no
  // other.
  const std::vector<std::string> cmd = {
      "redis-cli", "--no-auth-warning",   "-h", p.at("RZ_REDIS_HOST"),
      "-p",        p.at("RZ_REDIS_PORT"), "-n", kDb,
      "--scan"};
  auto engine = block_on(runtime(), redis_engine_connect(spec(p), runtime().blocking_executor()));
  if (!engine) {
    std::fprintf(stderr, "connect: %s\n", engine.error().fmt().c_str());
    return 1;
  }
  const std::vector<std::uint64_t> counts{200, 1000};
  // Untimed: lets the server settle after the fill.
  if (cli_scan(cmd) < 0 || scan_pages(*engine, counts[0]) < 0) return 1;

  std::vector<double> cli;
  std::vector<std::vector<double>> ours(counts.size()), ratios(counts.size());
  for (int r = 0; r < kRounds; ++r) {
    const double anchor = cli_scan(cmd);
    if (anchor < 0) return 1;
    cli.push_back(anchor);
    for (std::size_t c = 0; c < counts.size(); ++c) {
      const double ms = scan_pages(*engine, counts[c]);
      if (ms < 0) return 1;
      ours[c].push_back(ms);
      ratios[c].push_back(ms / anchor);
    }
  }
  auto keys_per_s = [](double ms) { return static_cast<double>(kKeys) / ms * 1000.0; };
  std::printf("%-36s %10s %12s %8s\n", "1,000,000 keys", "ms", "keys/s", "ratio");
  const double a = median(cli);
  std::printf("%-36s %10.0f %12.0f %8.2f\n", "redis-cli --scan (anchor)", a, keys_per_s(a), 1.0);
  for (std::size_t c = 0; c < counts.size(); ++c) {
    const double o = median(ours[c]);
    std::printf("%-36s %10.0f %12.0f %8.2f\n",
                ("scan page, COUNT " + std::to_string(counts[c])).c_str(), o, keys_per_s(o),
                median(ratios[c]));
  }
  std::printf("(medians of %d rounds in turn; ratio: the median of each round's ratio)\n", kRounds);
  return 0;
}
