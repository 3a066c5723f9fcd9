// The client state of a connected Redis engine, and the entries the engine
// interface calls for Redis: connect, run, classify, list and describe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/exec.h"
#include "engines/cells.h"
#include "engines/model.h"
#include "engines/redis/pool.h"
#include "engines/sql/classify.h"
#include "engines/tls.h"

namespace rz {

// What the server's command table says of one command key.
enum class CommandFlag : std::uint8_t { Read, Write, Unknown };

struct RedisEngine {
  std::shared_ptr<RedisPool> pool;
  std::uint32_t db = 0;  // the connection's configured database
  std::uint32_t server_major = 0;
  bool memory_usage = false;  // MEMORY USAGE: 4 and later
  bool scan_type = false;     // SCAN ... TYPE: 6 and later
  // The run time limit of commands, taken from each run's options.

  // Lower-case "name" or "name|sub" to flag; only grows.
  std::mutex flags_mutex;
  std::map<std::string, CommandFlag, std::less<>> command_flags;
  // Turns false once, after COMMAND INFO answered something else than an
  // array; the server is then not asked again.
  std::mutex info_mutex;
  bool command_info_enabled = true;
};

std::shared_ptr<RedisEngine> redis_state(const EnginePtr& engine);

// The TLS step with the Redis probe, the first connection (which becomes
// the pool's first idle one), the version probe and the capabilities.
Task<EngineResult<EnginePtr>> redis_engine_connect(ConnectSpec spec, Executor blocking,
                                                   TrustAnchors anchors = default_trust_anchors());

// The read/write verdict of a command text; may ask the server for command
// flags, never runs the commands.
Task<EngineResult<sql::Classification>> classify_redis_script(std::shared_ptr<RedisEngine> engine,
                                                              std::string text);

// Runs each command line of `text` in the engine's database on one lease,
// each with the run's time limit; one result per command, holding the
// reply as the command-line tool prints it and as a cell. A read-only run
// refuses a text that writes before sending anything. A command that
// changes the session (database, user, protocol, transaction, subscription,
// client mode) spends the connection: it is closed after the run.
Task<EngineResult<std::vector<QueryResult>>> redis_execute(std::shared_ptr<RedisEngine> engine,
                                                           std::string text, RunOptions options);

// True when a command leaves its connection in a state another borrower
// must not inherit.
bool redis_changes_session(const std::vector<std::string>& args);

// The database numbers of the server, "0" up to the configured count.
Task<EngineResult<std::vector<std::string>>> redis_list_databases(
    std::shared_ptr<RedisEngine> engine);

// A Redis database index; blank gives `default_index`; bad text gives
// Query "invalid redis db {}".
EngineResult<std::uint32_t> parse_redis_db(std::string_view text, std::uint32_t default_index);

}  // namespace rz
