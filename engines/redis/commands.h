// The Redis commands this client knows by name: the verdict its own table
// gives each when the server's command flags say nothing of it, and where
// the keys a write changes stand among its arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace rz {

// How the built-in table judges a command the server does not flag.
enum class RedisTableVerdict : std::uint8_t {
  Read,
  Write,
  Unlisted,  // judged only by other rules; otherwise an unknown command
};

// Where the keys of a write stand (arguments counted from 1, after the name).
enum class RedisKeyPlaces : std::uint8_t {
  None,              // no key, or a shape not known here
  First,             // the first argument
  All,               // every argument
  Pairs,             // the first and every other one after it (key value ...)
  CountAt2,          // a count at 2, then that many keys
  CountAt1,          // a count at 1, then that many keys
  AllButLast,        // every argument but the last (the time-out)
  Second,            // the second argument (BITOP op destination ...)
  GroupSubcommand,   // the second, after a subcommand that names a stream
  Streams,           // the streams after STREAMS, then as many ids
  SortStore,         // the destination of STORE
  GeoStore,          // the destination of STORE or STOREDIST after five arguments
  GeoByMemberStore,  // the same after four
  Migrate,           // the key at 3 (when not blank) and those after KEYS
};

struct RedisCommand {
  std::string_view name;  // ASCII upper case
  RedisTableVerdict verdict;
  RedisKeyPlaces keys;
};

// Every known command, each once.
std::span<const RedisCommand> redis_commands();
// The entry of a command name in ASCII upper case; null when not known.
const RedisCommand* find_redis_command(std::string_view upper_name);

}  // namespace rz
