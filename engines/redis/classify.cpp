// Redis command classification: administration and option rules first,
// then the server's own command flags, then the built-in command table; whatever
// none of them shows to be a read is a write.
#include <algorithm>
#include <set>
#include <string_view>

#include "base/text.h"
#include "engines/redis/cli.h"
#include "engines/redis/commands.h"
#include "engines/redis/redis_cells.h"
#include "engines/redis/redis_engine.h"
#include "engines/sql/read_counts.h"

namespace rz {

namespace {

using Names = std::initializer_list<std::string_view>;

bool one_of(std::string_view s, Names names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// Administration forms, judged before the server's command flags, which
// do not mark most of them (ACL, CONFIG, CLIENT, scripts) as writes. None
// when the name's condition does not hold.
std::optional<std::string> admin_reason(const std::string& name, const std::string* sub) {
  const auto not_sub = [&](Names reads) { return !sub || !one_of(*sub, reads); };
  const auto is_sub = [&](Names writes) { return sub && one_of(*sub, writes); };
  const char* reason = nullptr;
  if (name == "ACL") {
    if (not_sub({"WHOAMI", "LIST", "USERS", "GETUSER", "CAT", "GENPASS", "DRYRUN", "HELP", "LOG"}))
      reason = "ACL administration";
  } else if (one_of(name, {"EVAL", "EVALSHA", "FCALL"})) {
    reason = "scripts may write";
  } else if (one_of(name, {"MOVE", "SWAPDB", "FLUSHDB", "FLUSHALL", "MIGRATE", "RESTORE",
                           "RESTORE-ASKING"})) {
    reason = "modifies the keyspace";
  } else if (one_of(name, {"SAVE", "BGSAVE", "BGREWRITEAOF", "SYNC", "PSYNC", "DEBUG", "SHUTDOWN",
                           "FAILOVER", "SLAVEOF", "REPLICAOF", "MONITOR"})) {
    reason = "server administration";
  } else if (name == "SCRIPT") {
    if (not_sub({"EXISTS", "DEBUG"})) reason = "SCRIPT changes the script cache";
  } else if (name == "CONFIG") {
    if (not_sub({"GET", "HELP"})) reason = "CONFIG changes server configuration";
  } else if (name == "FUNCTION") {
    if (not_sub({"LIST", "DUMP", "STATS"})) reason = "FUNCTION changes server functions";
  } else if (name == "MODULE") {
    if (not_sub({"LIST", "HELP"})) reason = "module administration";
  } else if (name == "CLUSTER") {
    if (not_sub({"INFO", "NODES", "SLOTS", "SHARDS", "KEYSLOT", "COUNTKEYSINSLOT", "GETKEYSINSLOT",
                 "MYID", "MYSHARDID", "LINKS", "HELP"}))
      reason = "cluster administration";
  } else if (name == "CLIENT") {
    if (is_sub(
            {"KILL", "PAUSE", "UNPAUSE", "NO-EVICT", "NO-TOUCH", "REPLY", "TRACKING", "UNBLOCK"}))
      reason = "client administration";
  } else if (name == "MEMORY") {
    if (is_sub({"PURGE"})) reason = "memory administration";
  } else if (one_of(name, {"PUBLISH", "SPUBLISH"})) {
    reason = "publishes a message";
  } else if (one_of(name, {"LATENCY", "SLOWLOG"})) {
    if (is_sub({"RESET"})) reason = "resets server statistics";
  } else if (name == "PFCOUNT") {
    // The server flags it read-only, yet a count of one key stores the
    // count it worked out in the key's own bytes.
    reason = "may rewrite the HyperLogLog it counts (its cached cardinality)";
  }
  if (!reason) return std::nullopt;
  return name + ": " + reason;
}

CommandFlag flag_of(const std::map<std::string, CommandFlag, std::less<>>& flags,
                    const std::string& key) {
  auto it = flags.find(key);
  return it == flags.end() ? CommandFlag::Unknown : it->second;
}

// The verdict of one command: none for a read, else the reason. `strict`
// holds the text to the rule for agents and outside clients: it may not
// change the session or the transaction it runs in.
std::optional<std::string> judge(const std::vector<std::string>& args,
                                 const std::map<std::string, CommandFlag, std::less<>>& flags,
                                 bool strict) {
  const std::string name = to_ascii_upper(args[0]);
  const std::string sub_text = args.size() > 1 ? to_ascii_upper(args[1]) : std::string();
  const std::string* sub = args.size() > 1 ? &sub_text : nullptr;
  // Emptying the ACL log changes what the server keeps, unlike reading it.
  if (name == "ACL" && sub_text == "LOG" && args.size() > 2 && to_ascii_upper(args[2]) == "RESET") {
    return name + ": ACL administration";
  }
  if (auto r = admin_reason(name, sub)) return r;
  if (strict && redis_session_command(args)) {
    const bool by_sub = sub && (name == "CLIENT" || name == "SCRIPT");
    return (by_sub ? name + " " + *sub : name) + " changes the connection's session";
  }
  // Whatever a script or function does, its command does not show: the
  // read-only forms too can keep every other client waiting for as long as
  // they run, or leave the server holding the memory they built. An
  // agent's waits for a person, and so does its use of the server's
  // scripts and functions.
  if (strict && redis_script_kill_verb(name)) {
    return name + ": an agent's script runs code of unknown effect, which waits for a person";
  }
  if (strict && (name == "SCRIPT" || name == "FUNCTION")) {
    return (sub ? name + " " + *sub : name) +
           ": an agent's script and function commands wait for a person";
  }

  const bool geo = name == "GEORADIUS" || name == "GEORADIUSBYMEMBER";
  if (geo || name == "SORT") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string opt = to_ascii_upper(args[i]);
      if (opt == "STORE" || (geo && opt == "STOREDIST")) {
        return name + " \xE2\x80\xA6 STORE writes a key";
      }
    }
    return std::nullopt;
  }

  const CommandFlag u = flag_of(flags, to_ascii_lower(args[0]));
  const CommandFlag t =
      args.size() > 1 ? flag_of(flags, to_ascii_lower(args[0]) + "|" + to_ascii_lower(args[1]))
                      : CommandFlag::Unknown;
  if (u != CommandFlag::Unknown || t != CommandFlag::Unknown) {
    if (u == CommandFlag::Write || t == CommandFlag::Write) return name + " is a write command";
    return std::nullopt;
  }
  if (const RedisCommand* known = find_redis_command(name)) {
    if (known->verdict == RedisTableVerdict::Write) return name + " is a write command";
    if (known->verdict == RedisTableVerdict::Read) return std::nullopt;
  }
  return "unknown command " + name + "; treated as a write";
}

struct Parsed {
  std::string line;
  std::vector<std::string> raw;   // as written
  std::vector<std::string> args;  // as text
};

Task<void> fetch_flags(std::shared_ptr<RedisEngine> engine, std::vector<std::string> keys) {
  std::vector<std::string> missing;
  {
    std::lock_guard lock(engine->flags_mutex);
    for (auto& k : keys) {
      if (!engine->command_flags.contains(k)) missing.push_back(k);
    }
  }
  bool enabled;
  {
    std::lock_guard lock(engine->info_mutex);
    enabled = engine->command_info_enabled;
  }
  if (missing.empty() || !enabled) co_return;
  auto lease = co_await engine->pool->get();
  if (!lease) co_return;
  std::vector<std::string> cmd{"COMMAND", "INFO"};
  cmd.insert(cmd.end(), missing.begin(), missing.end());
  auto reply = co_await lease->conn().roundtrip(std::move(cmd));
  if (!reply) co_return;  // the lease is dropped and its connection closed
  std::move(*lease).give_back();
  if (reply->kind != RespReply::Kind::Array || reply->nil) {
    std::lock_guard lock(engine->info_mutex);
    engine->command_info_enabled = false;
    co_return;
  }
  std::lock_guard lock(engine->flags_mutex);
  for (std::size_t i = 0; i < reply->elements.size() && i < missing.size(); ++i) {
    const RespReply& entry = reply->elements[i];
    CommandFlag f = CommandFlag::Unknown;
    if (entry.kind == RespReply::Kind::Array && !entry.nil && entry.elements.size() >= 3) {
      f = CommandFlag::Read;
      const RespReply& list = entry.elements[2];
      if (list.kind == RespReply::Kind::Array && !list.nil) {
        for (const auto& e : list.elements) {
          if (resp_as_text(e) == "write") f = CommandFlag::Write;
        }
      }
    }
    engine->command_flags[missing[i]] = f;
  }
}

}  // namespace

Task<EngineResult<std::vector<RedisLineVerdict>>> judge_redis_lines(
    std::shared_ptr<RedisEngine> engine, std::string text, Caller caller) {
  sql::counted::once(sql::counted::redis);
  std::vector<Parsed> commands;
  CommandLines lines(text);
  while (auto line = next_command_line(lines)) {
    auto args = split_redis_cli(*line);
    if (!args) co_return std::unexpected(std::move(args.error()));
    if (args->empty()) continue;
    Parsed p{std::string(*line), std::move(*args), {}};
    for (const auto& a : p.raw) p.args.push_back(utf8_lossy(a));
    commands.push_back(std::move(p));
  }
  std::set<std::string> keys;
  for (const auto& c : commands) {
    keys.insert(to_ascii_lower(c.args[0]));
    if (engine->server_major >= 7 && c.args.size() >= 2) {
      keys.insert(to_ascii_lower(c.args[0]) + "|" + to_ascii_lower(c.args[1]));
    }
  }
  std::vector<std::string> sorted(keys.begin(), keys.end());
  co_await fetch_flags(engine, std::move(sorted));

  std::map<std::string, CommandFlag, std::less<>> flags;
  {
    std::lock_guard lock(engine->flags_mutex);
    flags = engine->command_flags;
  }
  const bool strict = caller != Caller::person;
  std::vector<RedisLineVerdict> out;
  out.reserve(commands.size());
  for (auto& c : commands) {
    auto reason = judge(c.args, flags, strict);
    out.push_back(
        {std::move(c.line), std::move(c.raw), to_ascii_lower(c.args[0]), std::move(reason)});
  }
  co_return out;
}

Task<EngineResult<std::shared_ptr<const RedisReading>>> read_redis_text(
    std::shared_ptr<RedisEngine> engine, std::string text, Caller caller) {
  auto judged = co_await judge_redis_lines(std::move(engine), text, caller);
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  auto reading = std::make_shared<RedisReading>(EngineKind::Redis, std::move(text), caller);
  std::vector<sql::ClassifiedStatement> entries;
  std::vector<std::string> reasons;
  for (const auto& v : *judged) {
    entries.push_back({v.line, v.kind, v.reason.has_value()});
    if (v.reason) reasons.push_back(*v.reason);
  }
  reading->classified = sql::summarize_classification(std::move(entries), reasons);
  reading->lines = std::move(*judged);
  co_return std::shared_ptr<const RedisReading>(std::move(reading));
}

Task<EngineResult<sql::Classification>> classify_redis_script(std::shared_ptr<RedisEngine> engine,
                                                              std::string text, Caller caller) {
  auto reading = co_await read_redis_text(std::move(engine), std::move(text), caller);
  if (!reading) co_return std::unexpected(std::move(reading.error()));
  co_return (*reading)->classified;
}

}  // namespace rz
