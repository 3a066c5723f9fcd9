// The key browser: one SCAN page with each key's type, time to live and
// size; the key-name patterns of a database sample; and one page of one
// key's content. Each holds one lease for its run and bounds what it asks
// the server for, whatever the database holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engines/model.h"
#include "engines/redis/redis_engine.h"

namespace rz {

// An Integer reply, or the reply's text read as a signed decimal.
std::optional<std::int64_t> resp_as_i64(const RespReply& reply);
// The Simple and non-nil Bulk elements of an array reply, as bytes.
std::vector<std::string> resp_bytes_list(const RespReply& reply);

struct KeyInfo {
  std::string key;  // display form: invalid UTF-8 replaced
  std::string type;
  std::int64_t ttl = -1;
  std::optional<std::int64_t> size;
};

struct ScanPage {
  std::string cursor = "0";
  std::vector<KeyInfo> keys;
  std::uint64_t scanned = 0;
  std::optional<std::uint64_t> total;

  // {"cursor", "keys": [{"key", "type", "ttl", "size"}], "scanned", "total"}.
  Json to_json() const;
};

Task<EngineResult<ScanPage>> redis_scan_page(EnginePtr engine, std::string db, std::string cursor,
                                             std::string pattern, std::optional<std::string> type,
                                             std::uint64_t count);

struct PatternStat {
  std::uint64_t count = 0;
  std::set<std::string> types;
  std::string example;
};

std::string pattern_segment(std::string_view segment);
std::string key_pattern(std::string_view name);
std::vector<std::vector<std::string>> type_commands(const std::vector<std::string>& keys);
Json redis_key_patterns(const std::vector<std::pair<std::string, PatternStat>>& patterns);

// {"kind": "keyspace", "db", "keys", "sample", "patterns"}.
Task<EngineResult<Json>> redis_keyspace(std::shared_ptr<RedisEngine> engine, std::string db);

// {"type", "ttl", "size", "total", "value", "offset", "truncated"}.
Task<EngineResult<Json>> redis_key_value(std::shared_ptr<RedisEngine> engine, std::string db,
                                         std::string key, std::uint64_t offset,
                                         std::uint64_t count);

// A key name segment as key-name patterns group it: "*" for one that looks
// like an id (all digits; more than 7 hex digits and dashes with a digit
// among them; more than 15 word characters with two digits among them).
std::string_view key_pattern_segment(std::string_view segment);

}  // namespace rz
