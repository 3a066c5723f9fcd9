// What the Redis engine tests share: the peers' details, parameters for
// the plain and TLS servers, a runtime to run tasks on, one command on a
// fresh connection, the sweep of a script left running, and a plain
// connection of the test's own (the code under test's RESP client is what
// is tested, so fixtures go in through redis-cli's wire form on a raw
// connection that the tests do not share with it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "engines/redis/conn.h"
#include "engines/redis/redis_engine.h"
#include "engines/tests/peers.h"
#include "tests/support/block_on.h"
#include "tests/support/missing_peer.h"

namespace rz::testing {

inline RedisParams redis_params(const Peers& peers, const std::string& port_key = "RZ_REDIS_PORT") {
  RedisParams p;
  p.host = peers.at("RZ_REDIS_HOST");
  p.port = static_cast<std::uint16_t>(std::stoi(peers.at(port_key)));
  p.password = peers.at("RZ_REDIS_PASSWORD");
  p.timeout = std::chrono::milliseconds(5000);
  return p;
}

template <typename T>
T run(Task<T> task) {
  return block_on(test_runtime().executor(), std::move(task));
}

// The connect input of the engine for one of the Redis servers, on the
// tests' database 9.
inline ConnectSpec redis_engine_spec(const Peers& peers, const std::string& port_key,
                                     TlsMode tls_mode) {
  ConnectSpec spec;
  spec.kind = EngineKind::Redis;
  spec.host = peers.at("RZ_REDIS_HOST");
  spec.port = static_cast<std::uint16_t>(std::stoi(peers.at(port_key)));
  spec.password = peers.at("RZ_REDIS_PASSWORD");
  spec.timeout_ms = 5000;
  spec.tls_mode = tls_mode;
  spec.database = "9";
  return spec;
}

// A connected engine, or null with the failure reported.
inline EnginePtr connect_redis_engine(const ConnectSpec& spec) {
  auto e = run(redis_engine_connect(spec, test_runtime().blocking_executor()));
  EXPECT_TRUE(e) << e.error().fmt();
  return e ? *e : nullptr;
}

// One command on a fresh connection of the test's own to the engine's
// server, in database `db`: the connection must open (its PING answered
// PONG, not BUSY) and the command must be answered within a second.
inline EngineResult<RespReply> fresh_command(const EnginePtr& e, std::vector<std::string> cmd,
                                             std::optional<std::int32_t> db = std::nullopt) {
  RedisParams p = redis_state(e)->pool->params();
  p.timeout = std::chrono::milliseconds(1000);
  auto task = [](RedisParams p, std::vector<std::string> cmd,
                 std::optional<std::int32_t> db) -> Task<EngineResult<RespReply>> {
    auto c = co_await redis_connect(std::move(p));
    if (!c) co_return std::unexpected(std::move(c.error()));
    if (db) {
      auto selected = co_await (*c)->select_db(*db);
      if (!selected) co_return std::unexpected(std::move(selected.error()));
    }
    co_return co_await (*c)->roundtrip(std::move(cmd));
  };
  return run(with_time_limit(std::chrono::seconds(1), task(std::move(p), std::move(cmd), db)));
}

// Should a test fail with a script still running, whatever comes next would
// find the server busy: end it, waiting out the busy threshold.
struct ScriptSweeper {
  explicit ScriptSweeper(RedisParams p) : params(std::move(p)) {}
  ScriptSweeper(const ScriptSweeper&) = delete;
  ScriptSweeper& operator=(const ScriptSweeper&) = delete;
  RedisParams params;
  ~ScriptSweeper() {
    params.timeout = std::chrono::seconds(15);
    auto task = [](RedisParams p) -> Task<EngineResult<void>> {
      auto c = co_await redis_connect(std::move(p), RedisConnectCheck::no_ping);
      if (!c) co_return std::unexpected(std::move(c.error()));
      for (const char* verb : {"SCRIPT", "FUNCTION"}) {
        std::vector<std::string> kill{verb, "KILL"};
        auto r =
            co_await with_time_limit(std::chrono::seconds(15), (*c)->roundtrip(std::move(kill)));
        if (!r) co_return std::unexpected(std::move(r.error()));
      }
      co_return EngineResult<void>{};
    };
    (void)run(task(std::move(params)));
  }
};

}  // namespace rz::testing

// Declares `peers` with the Redis servers; fails under CI=true when they
// are missing, skips otherwise.
#define RZ_REQUIRE_REDIS(peers)                                                       \
  const auto peers##_loaded = ::rz::testing::load_peers();                            \
  if (!peers##_loaded || !peers##_loaded->contains("RZ_REDIS_PORT")) {                \
    RZ_MISSING_PEER("no Redis test servers: set RZ_PEERS_DIR (scripts/peers start)"); \
  }                                                                                   \
  const ::rz::testing::Peers& peers = *peers##_loaded
