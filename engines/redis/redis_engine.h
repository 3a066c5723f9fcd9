// The client state of a connected Redis engine, and the entries the engine
// interface calls for Redis: connect, run, classify, list and describe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "engines/cells.h"
#include "engines/model.h"
#include "engines/reading.h"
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
// flags, never runs the commands. PFCOUNT is a write for everyone. For an
// agent's or an outside client's text, a command that changes the
// connection's session or transaction (SELECT, AUTH, HELLO, SCRIPT DEBUG,
// CLIENT modes, MULTI, WATCH ...) is a write as well, and so is every
// script and function (EVAL_RO, EVALSHA_RO and FCALL_RO among them) and
// every SCRIPT and FUNCTION command: code whose effect its command does not
// show waits for a person.
Task<EngineResult<sql::Classification>> classify_redis_script(std::shared_ptr<RedisEngine> engine,
                                                              std::string text,
                                                              Caller caller = Caller::person);

// One command line of a text with its verdict, as classify_redis_script
// sums them up.
struct RedisLineVerdict {
  std::string line;
  std::vector<std::string> args;      // the line's words, bytes as written
  std::string kind;                   // the command word in ASCII lower case
  std::optional<std::string> reason;  // present exactly on a write
};
Task<EngineResult<std::vector<RedisLineVerdict>>> judge_redis_lines(
    std::shared_ptr<RedisEngine> engine, std::string text, Caller caller);

// A call's reading of a Redis text (engines/reading.h): its command lines
// with their verdicts for the reading's rules.
struct RedisReading : EngineReading {
  using EngineReading::EngineReading;
  std::vector<RedisLineVerdict> lines;
};
// The text's lines judged for `caller` and summed up as
// classify_redis_script does.
Task<EngineResult<std::shared_ptr<const RedisReading>>> read_redis_text(
    std::shared_ptr<RedisEngine> engine, std::string text, Caller caller);

// Runs the command lines of `text` on one lease, in `database` (blank: the
// engine's own), all under the run's one time limit. Streaming commands,
// RESET, HELLO other than 2, CLIENT REPLY and a script after SCRIPT DEBUG
// YES or SYNC are refused, and so is any write of a read-only run, before
// anything is sent (with the reason of its verdict for `options.caller`).
// One result per line: the reply as the command-line tool
// prints it and as a table. A command that changes the session (database,
// user, protocol, subscription, client mode, script debugging) spends the
// connection: it is closed after the run; a transaction left open is
// discarded. A script still running at the deadline is ended with SCRIPT
// KILL or FUNCTION KILL from another connection before the run's own
// connection closes, so the server does not stay busy for everyone.
Task<EngineResult<std::vector<QueryResult>>> redis_execute(std::shared_ptr<RedisEngine> engine,
                                                           std::string database, std::string text,
                                                           RunOptions options);

// The table of one reply: a single `value` for a scalar, pairs for the
// commands that answer field/value or member/score lists, else numbered
// elements; at most `cap` rows. Nested arrays give no table.
void redis_reply_table(const std::vector<std::string>& args, const RespReply& reply,
                       std::uint64_t cap, QueryResult& out);
// Some argument is WITHSCORES, in any letter case.
bool has_withscores(const std::vector<std::string>& args);

// INFO-style lines made from a HELLO answer (server, version, mode), for a
// server whose INFO is renamed or refused.
std::string redis_hello_info(const RespReply& hello);
// Version, capabilities and flavour from INFO server text.
ServerInfo redis_server_info(std::string_view info, TlsSummary tls);

// How many existing keys the writes of `text` name (EXISTS over the key
// arguments of each write, the database size for a flush); none when nothing in it writes. Only
// reads are sent, each under `limit`.
// `reading`: the call's reading of `text`, used when it is one (its
// verdicts are a person's).
Task<EngineResult<std::optional<std::uint64_t>>> redis_estimate_write(
    std::shared_ptr<RedisEngine> engine, std::string database, std::string text,
    std::chrono::milliseconds limit, std::shared_ptr<const EngineReading> reading = {});

// The key arguments of one write command, by the command's shape: none for
// a command that takes no key (administration, subcommands, channels,
// database numbers) or whose key positions are not known here.
std::vector<std::string> redis_write_keys(const std::vector<std::string>& args);

// True when a command leaves its connection in a state another borrower
// must not inherit (SCRIPT DEBUG in any mode among them).
bool redis_changes_session(const std::vector<std::string>& args);
// The session-changing commands and transaction control (MULTI, EXEC,
// DISCARD, UNWATCH): what an agent's or an outside client's read may not
// hold.
bool redis_session_command(const std::vector<std::string>& args);
// The command that ends a running script of the command `upper_name` (in
// ASCII upper case): "SCRIPT" for the EVAL family, "FUNCTION" for FCALL and
// FCALL_RO; none for anything else.
std::optional<std::string_view> redis_script_kill_verb(std::string_view upper_name);

// The database numbers of the server, "0" up to the configured count.
Task<EngineResult<std::vector<std::string>>> redis_list_databases(
    std::shared_ptr<RedisEngine> engine);

// A Redis database index; blank gives `default_index`; bad text gives
// Query "invalid redis db {}".
EngineResult<std::uint32_t> parse_redis_db(std::string_view text, std::uint32_t default_index);

}  // namespace rz
