// How many keys the writes of a Redis command text would touch, asked of the
// server only through EXISTS and DBSIZE, so an unapproved write is never
// sent.
#include <algorithm>

#include "base/text.h"
#include "engines/redis/cli.h"
#include "engines/redis/keys.h"
#include "engines/redis/redis_engine.h"

namespace rz {

namespace {

constexpr std::size_t kExistsBatch = 500;

// The key count argument of EVAL-like commands: decimal digits with an
// optional "+"; anything else counts as none.
std::size_t key_count(const std::string& text) {
  auto n = parse_u64_plus(text);
  return n ? static_cast<std::size_t>(*n) : 0;
}

// The keys one write names, by the command's shape.
void collect_keys(const std::vector<std::string>& args, const std::string& cmd,
                  std::vector<std::string>& keys) {
  if (cmd == "DEL" || cmd == "TOUCH" || cmd == "UNLINK" || cmd == "PERSIST") {
    keys.insert(keys.end(), args.begin() + 1, args.end());
  } else if (cmd == "MSET" || cmd == "MSETNX") {
    for (std::size_t i = 1; i < args.size(); i += 2) keys.push_back(args[i]);
  } else if (cmd == "EVAL" || cmd == "EVALSHA" || cmd == "FCALL") {
    const std::size_t k = args.size() > 2 ? key_count(args[2]) : 0;
    for (std::size_t i = 3; i < args.size() && i < 3 + k; ++i) keys.push_back(args[i]);
  } else if (args.size() > 1) {
    keys.push_back(args[1]);
  }
}

}  // namespace

Task<EngineResult<std::optional<std::uint64_t>>> redis_estimate_write(
    std::shared_ptr<RedisEngine> engine, std::string database, std::string text,
    std::chrono::milliseconds limit) {
  using Out = std::optional<std::uint64_t>;
  auto db = parse_redis_db(database, engine->db);
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto verdict = co_await classify_redis_script(engine, text);
  if (!verdict) co_return std::unexpected(std::move(verdict.error()));

  bool writes = false;
  bool flush = false;
  std::vector<std::string> keys;
  for (const auto& entry : verdict->statements) {
    if (!entry.write) continue;
    writes = true;
    auto args = split_redis_cli(entry.text);
    if (!args) co_return std::unexpected(std::move(args.error()));
    if (args->empty()) continue;
    const std::string cmd = to_ascii_upper(utf8_lossy((*args)[0]));
    if (cmd == "FLUSHDB" || cmd == "FLUSHALL") {
      flush = true;
      break;
    }
    collect_keys(*args, cmd, keys);
  }
  if (!writes) co_return Out{};
  if (!flush && keys.empty()) co_return Out{0};

  auto lease = co_await engine->pool->get();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto selected =
      co_await with_time_limit(limit, lease->conn().select_db(static_cast<std::int32_t>(*db)));
  if (!selected) co_return std::unexpected(std::move(selected.error()));

  Out result;
  if (flush) {
    // The size of the selected database, also for FLUSHALL.
    std::vector<std::string> dbsize{"DBSIZE"};
    auto reply = co_await with_time_limit(limit, lease->conn().roundtrip(std::move(dbsize)));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto n = resp_as_i64(*reply); n && *n >= 0) result = static_cast<std::uint64_t>(*n);
  } else {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < keys.size(); at += kExistsBatch) {
      std::vector<std::string> exists{"EXISTS"};
      const std::size_t end = std::min(keys.size(), at + kExistsBatch);
      exists.insert(exists.end(), keys.begin() + static_cast<std::ptrdiff_t>(at),
                    keys.begin() + static_cast<std::ptrdiff_t>(end));
      auto reply = co_await with_time_limit(limit, lease->conn().roundtrip(std::move(exists)));
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      if (auto n = resp_as_i64(*reply); n && *n > 0) sum += static_cast<std::uint64_t>(*n);
    }
    result = sum;
  }
  std::move(*lease).give_back();
  co_return result;
}

}  // namespace rz
