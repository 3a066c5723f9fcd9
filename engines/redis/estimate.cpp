// How many keys the writes of a Redis command text would touch, asked of the
// server only through EXISTS and DBSIZE, so an unapproved write is never
// sent.
#include <algorithm>

#include "base/text.h"
#include "engines/redis/cli.h"
#include "engines/redis/commands.h"
#include "engines/redis/keys.h"
#include "engines/redis/redis_engine.h"

namespace rz {

namespace {

using Names = std::initializer_list<std::string_view>;

constexpr std::size_t kExistsBatch = 500;

// A decimal count argument (digits with an optional "+"); anything else
// counts as none.
std::size_t count_arg(const std::vector<std::string>& args, std::size_t at) {
  if (at >= args.size()) return 0;
  auto n = parse_u64_plus(args[at]);
  return n ? static_cast<std::size_t>(*n) : 0;
}

// `count` keys from `from`, as far as the arguments go.
void counted_keys(const std::vector<std::string>& args, std::size_t from, std::size_t count,
                  std::vector<std::string>& keys) {
  for (std::size_t i = from; i < args.size() && i - from < count; ++i) keys.push_back(args[i]);
}

// The destination of a STORE-like option among the options from `from`.
// `skip` gives, for an option word, how many values follow it.
std::optional<std::string> store_option(const std::vector<std::string>& args, std::size_t from,
                                        Names stores, std::size_t (*skip)(std::string_view)) {
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string w = to_ascii_upper(utf8_lossy(args[i]));
    if (std::find(stores.begin(), stores.end(), w) != stores.end()) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    i += skip(w);
  }
  return std::nullopt;
}

// SORT key [BY pattern] [LIMIT offset count] [GET pattern ...] [ASC|DESC] [ALPHA] [STORE dest]
std::size_t sort_values(std::string_view w) {
  return w == "LIMIT" ? 2 : w == "BY" || w == "GET" ? 1 : 0;
}
// GEORADIUS... unit [WITH...] [COUNT n [ANY]] [ASC|DESC] [STORE key] [STOREDIST key]
std::size_t geo_values(std::string_view w) { return w == "COUNT" ? 1 : 0; }

}  // namespace

std::vector<std::string> redis_write_keys(const std::vector<std::string>& args) {
  std::vector<std::string> keys;
  if (args.empty()) return keys;
  const std::string cmd = to_ascii_upper(utf8_lossy(args[0]));
  const RedisCommand* known = find_redis_command(cmd);
  switch (known ? known->keys : RedisKeyPlaces::None) {
    case RedisKeyPlaces::None:
      break;
    case RedisKeyPlaces::First:
      if (args.size() > 1) keys.push_back(args[1]);
      break;
    case RedisKeyPlaces::All:
      keys.insert(keys.end(), args.begin() + 1, args.end());
      break;
    case RedisKeyPlaces::Pairs:
      for (std::size_t i = 1; i < args.size(); i += 2) keys.push_back(args[i]);
      break;
    case RedisKeyPlaces::CountAt2:
      counted_keys(args, 3, count_arg(args, 2), keys);
      break;
    case RedisKeyPlaces::CountAt1:
      counted_keys(args, 2, count_arg(args, 1), keys);
      break;
    case RedisKeyPlaces::AllButLast:
      // The keys, then the time-out.
      if (args.size() > 2) keys.insert(keys.end(), args.begin() + 1, args.end() - 1);
      break;
    case RedisKeyPlaces::Second:
      if (args.size() > 2) keys.push_back(args[2]);  // BITOP op destination source...
      break;
    case RedisKeyPlaces::GroupSubcommand: {
      const std::string sub = args.size() > 1 ? to_ascii_upper(utf8_lossy(args[1])) : "";
      if (args.size() > 2 && (sub == "CREATE" || sub == "SETID" || sub == "DESTROY" ||
                              sub == "CREATECONSUMER" || sub == "DELCONSUMER")) {
        keys.push_back(args[2]);
      }
      break;
    }
    case RedisKeyPlaces::Streams:
      // The streams after STREAMS, then as many ids.
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (to_ascii_upper(utf8_lossy(args[i])) != "STREAMS") continue;
        counted_keys(args, i + 1, (args.size() - i - 1) / 2, keys);
        break;
      }
      break;
    case RedisKeyPlaces::SortStore:
      if (auto dest = store_option(args, 2, {"STORE"}, sort_values)) keys.push_back(*dest);
      break;
    case RedisKeyPlaces::GeoStore:
    case RedisKeyPlaces::GeoByMemberStore: {
      // GEORADIUS key longitude latitude radius unit; ...BYMEMBER key member radius unit
      const std::size_t from = known->keys == RedisKeyPlaces::GeoStore ? 6 : 5;
      if (auto dest = store_option(args, from, {"STORE", "STOREDIST"}, geo_values)) {
        keys.push_back(*dest);
      }
      break;
    }
    case RedisKeyPlaces::Migrate:
      // MIGRATE host port key|"" db timeout [COPY] [REPLACE] [AUTH pw] [AUTH2 user pw] [KEYS k...]
      if (args.size() > 3 && !args[3].empty()) keys.push_back(args[3]);
      for (std::size_t i = 6; i < args.size(); ++i) {
        const std::string w = to_ascii_upper(utf8_lossy(args[i]));
        if (w == "AUTH") {
          ++i;
        } else if (w == "AUTH2") {
          i += 2;
        } else if (w == "KEYS") {
          keys.insert(keys.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
          break;
        }
      }
      break;
  }
  // Everything else takes no key (administration, scripts by subcommand,
  // channels, database numbers) or has a shape not known here: nothing is
  // counted for it.
  return keys;
}

Task<EngineResult<std::optional<std::uint64_t>>> redis_estimate_write(
    std::shared_ptr<RedisEngine> engine, std::string database, std::string text,
    std::chrono::milliseconds limit, std::shared_ptr<const EngineReading> reading) {
  using Out = std::optional<std::uint64_t>;
  auto db = parse_redis_db(database, engine->db);
  if (!db) co_return std::unexpected(std::move(db.error()));
  // The writes are a person's: the call's reading serves when it was made
  // on those rules.
  auto read = reading_of<RedisReading>(reading, EngineKind::Redis, text, Caller::person);
  std::shared_ptr<const RedisReading> made;
  if (!read) {
    auto fresh = co_await read_redis_text(engine, text, Caller::person);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    made = std::move(*fresh);
    read = made.get();
  }

  bool writes = false;
  bool flush = false;
  std::vector<std::string> keys;
  for (const RedisLineVerdict& entry : read->lines) {
    if (!entry.reason) continue;
    writes = true;
    const std::vector<std::string>& args = entry.args;
    if (args.empty()) continue;
    const std::string cmd = to_ascii_upper(utf8_lossy(args[0]));
    if (cmd == "FLUSHDB" || cmd == "FLUSHALL") {
      flush = true;
      break;
    }
    auto named = redis_write_keys(args);
    keys.insert(keys.end(), std::make_move_iterator(named.begin()),
                std::make_move_iterator(named.end()));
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
