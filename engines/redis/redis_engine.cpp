// Connect, run and list for a Redis engine.
#include "engines/redis/redis_engine.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/stop_request.h"
#include "base/text.h"
#include "base/work_gate.h"
#include "engines/redis/cli.h"
#include "engines/redis/keys.h"
#include "engines/redis/redis_cells.h"
#include "engines/redis/reply.h"
#include "engines/sql/run.h"

namespace rz {

std::shared_ptr<RedisEngine> redis_state(const EnginePtr& engine) {
  return std::get<std::shared_ptr<RedisEngine>>(engine->client);
}

Task<EngineResult<EnginePtr>> redis_engine_connect(ConnectSpec spec, Executor blocking,
                                                   TrustAnchors anchors) {
  auto plan = co_await negotiate_tls(blocking, spec, TlsProbe::Redis, anchors);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  RedisParams params;
  params.host = spec.host;
  params.port = spec.port;
  params.user = spec.user;
  params.password = spec.password;
  params.timeout = spec.time_limit();
  if (*plan) {
    auto ctx = tls_client_config(spec, **plan, false, anchors);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto name = tls_server_name(spec.server_name());
    if (!name) co_return std::unexpected(std::move(name.error()));
    RedisTls tls;
    tls.context = std::make_shared<asio::ssl::context>(ctx->release());
    tls.server_name = name->name;
    tls.server_name_is_ip = name->ip;
    params.tls = std::move(tls);
  }

  auto conn = co_await redis_connect(params);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  std::vector<std::string> info_cmd{"INFO", "server"};
  auto info = co_await with_time_limit(params.timeout, (*conn)->roundtrip(std::move(info_cmd)));
  if (!info) co_return std::unexpected(std::move(info.error()));
  std::string text = resp_as_text(*info).value_or("");
  if (text.find("redis_version:") == std::string::npos) {
    // INFO renamed or refused: HELLO 2 tells the server, version and mode.
    std::vector<std::string> hello{"HELLO", "2"};
    auto h = co_await with_time_limit(params.timeout, (*conn)->roundtrip(std::move(hello)));
    if (h) {
      text += redis_hello_info(*h);
    } else {
      // The server stays usable without these facts, but this connection
      // is out of step: the pool opens fresh ones instead.
      conn->reset();
    }
  }

  auto state = std::make_shared<RedisEngine>();
  auto engine = std::make_shared<Engine>();
  engine->info = redis_server_info(text, tls_summary(*plan));
  // A bad index is no reason to refuse the connection; it reads as 0.
  state->db = parse_redis_db(spec.database.value_or(""), 0).value_or(0);
  state->server_major = engine->info.major;
  state->memory_usage = engine->info.major >= 4;
  state->scan_type = engine->info.major >= 6;
  state->pool = RedisPool::make(std::move(params), std::move(*conn));
  engine->client = state;
  co_return EnginePtr(std::move(engine));
}

std::string redis_hello_info(const RespReply& hello) {
  std::string out;
  if (hello.kind != RespReply::Kind::Array) return out;
  bool valkey = false;
  const auto& e = hello.elements;
  for (std::size_t i = 0; i + 1 < e.size(); i += 2) {
    auto key = resp_as_text(e[i]);
    auto value = resp_as_text(e[i + 1]);
    if (!key || !value || e[i].kind == RespReply::Kind::Integer ||
        e[i + 1].kind == RespReply::Kind::Integer) {
      continue;
    }
    if (*key == "server") {
      valkey = *value == "valkey";
    } else if (*key == "mode") {
      out += "\nredis_mode:" + *value;
    } else if (*key == "version") {
      out += "\nredis_version:" + *value;
      if (valkey) out += "\nvalkey_version:" + *value;
    }
  }
  return out;
}

ServerInfo redis_server_info(std::string_view info, TlsSummary tls) {
  ServerInfo out;
  out.kind = EngineKind::Redis;
  std::optional<std::string> version, mode, valkey;
  std::size_t at = 0;
  while (at < info.size()) {
    std::size_t end = info.find('\n', at);
    if (end == std::string_view::npos) end = info.size();
    const std::string_view line = info.substr(at, end - at);
    auto field = [&](std::string_view name, std::optional<std::string>& into) {
      if (!into && line.starts_with(name)) {
        into = std::string(trim_space(line.substr(name.size())));
      }
    };
    field("redis_version:", version);
    field("redis_mode:", mode);
    field("valkey_version:", valkey);
    at = end + 1;
  }
  out.version = version.value_or("unknown");
  std::tie(out.major, out.minor) = parse_version(out.version);
  out.tls = std::move(tls);
  for (const char* no : {"structure", "explain", "routines", "triggers", "vector"}) {
    out.caps[no] = false;
  }
  out.caps["transactions"] = true;
  out.caps["multi_db"] = mode.value_or("") != "cluster";
  out.caps["memory_usage"] = out.major >= 4;
  out.caps["scan_type"] = out.major >= 6;
  if (valkey) out.caps["valkey"] = !valkey->empty();
  return out;
}

bool redis_changes_session(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string name = to_ascii_upper(args[0]);
  // MULTI is not among them: a run discards a transaction it leaves open.
  static const std::initializer_list<std::string_view> kSession = {
      "SELECT",     "AUTH",    "HELLO", "WATCH",    "SUBSCRIBE", "PSUBSCRIBE",
      "SSUBSCRIBE", "MONITOR", "RESET", "READONLY", "READWRITE", "QUIT",
      "ASKING",     "SYNC",    "PSYNC", "REPLCONF", "SWAPDB"};
  for (auto n : kSession) {
    if (name == n) return true;
  }
  const std::string sub = args.size() > 1 ? to_ascii_upper(args[1]) : "";
  if (name == "CLIENT") {
    for (std::string_view s :
         {"SETNAME", "REPLY", "TRACKING", "CACHING", "NO-EVICT", "NO-TOUCH", "SETINFO", "PAUSE"}) {
      if (sub == s) return true;
    }
  }
  // Any debugging mode, NO included: the next script on the connection
  // would otherwise run under whatever mode it was left in.
  if (name == "SCRIPT" && sub == "DEBUG") return true;
  return false;
}

bool redis_session_command(const std::vector<std::string>& args) {
  if (redis_changes_session(args)) return true;
  if (args.empty()) return false;
  const std::string name = to_ascii_upper(args[0]);
  for (std::string_view t : {"MULTI", "EXEC", "DISCARD", "UNWATCH"}) {
    if (name == t) return true;
  }
  return false;
}

std::optional<std::string_view> redis_script_kill_verb(std::string_view upper_name) {
  for (std::string_view s : {"EVAL", "EVALSHA", "EVAL_RO", "EVALSHA_RO"}) {
    if (upper_name == s) return "SCRIPT";
  }
  if (upper_name == "FCALL" || upper_name == "FCALL_RO") return "FUNCTION";
  return std::nullopt;
}

bool has_withscores(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return iequals(a, "WITHSCORES"); });
}

void redis_reply_table(const std::vector<std::string>& args, const RespReply& reply,
                       std::uint64_t cap, QueryResult& out) {
  using K = RespReply::Kind;
  if (reply.kind != K::Array || reply.nil) {
    const char* type = reply.kind == K::Integer   ? "integer"
                       : reply.kind == K::Double  ? "double"
                       : reply.kind == K::Boolean ? "boolean"
                                                  : "string";
    out.columns = {Column::make("value", type)};
    out.rows.push_back({resp_cell(reply)});
    return;
  }
  const auto& e = reply.elements;
  if (std::any_of(e.begin(), e.end(),
                  [](const RespReply& r) { return r.kind == K::Array && !r.nil; })) {
    return;  // nested arrays: only the text shows them
  }
  const std::string cmd = args.empty() ? "" : to_ascii_upper(args[0]);
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  const bool first_get = !rest.empty() && iequals(rest[0], "GET");
  const bool with_values = std::any_of(
      rest.begin(), rest.end(), [](const std::string& a) { return iequals(a, "WITHVALUES"); });
  std::optional<std::pair<const char*, const char*>> pair_names;
  bool scored = false;
  if (cmd == "HGETALL" || (cmd == "HRANDFIELD" && with_values)) {
    pair_names = {"field", "value"};
  } else if (cmd == "CONFIG" && first_get) {
    pair_names = {"parameter", "value"};
  } else if (cmd == "ZPOPMIN" || cmd == "ZPOPMAX") {
    pair_names = {"member", "score"};
    scored = true;
  } else if ((cmd == "ZRANGE" || cmd == "ZREVRANGE" || cmd == "ZDIFF" || cmd == "ZUNION" ||
              cmd == "ZINTER" || cmd == "ZRANDMEMBER" || cmd == "ZRANGEBYSCORE" ||
              cmd == "ZREVRANGEBYSCORE") &&
             has_withscores(rest)) {
    pair_names = {"member", "score"};
    scored = true;
  }
  if (pair_names && e.size() % 2 == 0) {
    out.columns = {Column::make(pair_names->first, "string"),
                   Column::make(pair_names->second, scored ? "double" : "string")};
    const std::uint64_t pairs = e.size() / 2;
    const std::uint64_t shown = std::min(pairs, cap);
    for (std::uint64_t i = 0; i < shown; ++i) {
      const RespReply& second = e[2 * i + 1];
      Json cell = resp_cell(second);
      if (scored) {
        auto t = resp_as_text(second);
        cell = t ? float_text_cell(*t) : Json(nullptr);
      }
      out.rows.push_back({resp_cell(e[2 * i]), std::move(cell)});
    }
    out.truncated = pairs > cap;
    return;
  }
  out.columns = {Column::make("#", "integer"), Column::make("value", "string")};
  const std::uint64_t shown = std::min<std::uint64_t>(e.size(), cap);
  for (std::uint64_t i = 0; i < shown; ++i) {
    out.rows.push_back({u64_cell(i + 1), resp_cell(e[i])});
  }
  out.truncated = e.size() > cap;
}

namespace {

// One command line of a run, checked before anything is sent.
struct RunLine {
  std::vector<std::string> args;
  std::string upper;  // the command word in ASCII upper case
  std::string text;
  bool write = false;
  std::optional<std::string> reason;  // why it writes
};

// SCRIPT DEBUG YES or SYNC: a later script on the connection would start a
// debugging session, whose exchange is no command and reply (and SYNC
// stops the whole server while it waits for the debugger).
bool starts_debugging(const RunLine& line) {
  return line.upper == "SCRIPT" && line.args.size() > 2 &&
         to_ascii_upper(line.args[1]) == "DEBUG" && to_ascii_upper(line.args[2]) != "NO";
}

std::optional<EngineError> refusal(const RunLine& line, bool read_only) {
  const std::string& c = line.upper;
  const std::string sub = line.args.size() > 1 ? to_ascii_upper(line.args[1]) : "";
  for (std::string_view s : {"SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "MONITOR", "SYNC", "PSYNC"}) {
    if (c == s) {
      return EngineError::unsupported(c +
                                      " streams replies and is not supported in the command line");
    }
  }
  if (c == "RESET") {
    return EngineError::unsupported("RESET is not supported (it would drop authentication)");
  }
  if (c == "HELLO" && line.args.size() > 1 && line.args[1] != "2") {
    return EngineError::unsupported("only RESP2 (HELLO 2) is supported");
  }
  if (c == "CLIENT" && sub == "REPLY")
    return EngineError::unsupported("CLIENT REPLY is not supported");
  if (read_only && line.write) {
    return EngineError::read_only(line.reason.value_or(c + " is a write command"));
  }
  return std::nullopt;
}

constexpr std::uint64_t kReplyStringBudget = 64ull << 20;

struct LinesOutcome {
  EngineResult<std::vector<QueryResult>> results;
  bool reusable = false;  // the connection may go back to the pool
};

// How long a server may take to answer anyone while a script runs: it
// serves other clients only once the script has run for its busy
// threshold, five seconds unless configured otherwise.
constexpr std::chrono::milliseconds kBusyThreshold{5000};

// Ends the scripts a run left running, through a connection of its own (the
// blocked one can send nothing until its script ends). No PING: a server
// busy with a script answers it with BUSY, but takes AUTH and the kills.
// None when the scripts are stopped or had already ended.
Task<std::optional<std::string>> stop_scripts(RedisParams params,
                                              std::vector<std::string_view> verbs) {
  params.timeout += kBusyThreshold;
  auto conn = co_await redis_connect(params, RedisConnectCheck::no_ping);
  if (!conn) co_return conn.error().fmt();
  std::sort(verbs.begin(), verbs.end());
  verbs.erase(std::unique(verbs.begin(), verbs.end()), verbs.end());
  for (auto verb : verbs) {
    std::vector<std::string> kill{std::string(verb), "KILL"};
    auto reply = co_await with_time_limit(params.timeout, (*conn)->roundtrip(std::move(kill)));
    if (!reply) co_return reply.error().fmt();
    // NOTBUSY: the script ended on its own before the kill arrived.
    if (reply->kind == RespReply::Kind::Error && !reply->text.starts_with("NOTBUSY")) {
      co_return reply->text;
    }
  }
  co_return std::nullopt;
}

// What the command in flight may leave running on the server when the
// run's deadline passes: the kill verbs ("SCRIPT", "FUNCTION") of its
// script, or of the scripts an EXEC runs.
struct RunProgress {
  std::vector<std::string_view> running;
  // A request to stop the run kills those scripts (the run then answers
  // with the script's error) and sends no later line.
  std::shared_ptr<StopRequest> stop;
  RedisParams params;
  Executor ex;
};

// Script kills that must outlive the run that asked for them.
Task<void> kill_scripts(RedisParams params, std::vector<std::string_view> verbs) {
  (void)co_await stop_scripts(std::move(params), std::move(verbs));
}

StopRequest::Cancel script_kill(const RunProgress& progress) {
  return [params = progress.params, verbs = progress.running, ex = progress.ex] {
    spawn_detached(cleanup_work(), ex, kill_scripts(params, verbs), "redis script kill");
  };
}

// A run given up while a script of it still runs (its caller went away, or
// the program ends) leaves the server busy for every client: the script is
// ended from another connection after the run's frame is gone.
struct ScriptsLeft {
  RunProgress& progress;
  bool answered = false;
  ~ScriptsLeft() {
    if (!answered && !progress.running.empty()) script_kill(progress)();
  }
};

// The commands of a run on its leased connection. A failure of the
// exchange itself is the task's own error: the connection is then out of
// step and must close. A server's error reply ends the run but leaves the
// connection usable.
Task<EngineResult<LinesOutcome>> run_lines(RespConn& conn, std::uint32_t db,
                                           const std::vector<RunLine>& lines, std::uint64_t cap,
                                           RunProgress& progress) {
  auto selected = co_await conn.select_db(static_cast<std::int32_t>(db));
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  std::vector<QueryResult> results;
  std::optional<EngineError> failure;
  bool in_transaction = false;
  bool spent = false;
  std::vector<std::string_view> queued;  // kill verbs of the scripts an EXEC would run
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const RunLine& line = lines[i];
    // AUTH, SELECT, HELLO and the like leave the connection as another
    // borrower must not find it: it is closed after the run.
    spent = spent || redis_changes_session(line.args);
    const auto verb = redis_script_kill_verb(line.upper);
    progress.running.clear();
    if (line.upper == "EXEC") {
      progress.running = queued;
    } else if (verb && !in_transaction) {
      progress.running.push_back(*verb);
    }
    if (progress.stop && progress.stop->requested()) {
      progress.running.clear();
      failure = sql::stopped_error();
      break;
    }
    std::optional<ArmedStop> armed;
    if (!progress.running.empty()) armed.emplace(progress.stop, script_kill(progress));
    const auto t0 = std::chrono::steady_clock::now();
    ReplyBudget budget;
    budget.max_items = cap;
    budget.remaining = kReplyStringBudget;
    auto got = co_await conn.roundtrip_within(line.args, budget);
    if (!got) co_return std::unexpected(std::move(got.error()));
    armed.reset();
    progress.running.clear();
    if (verb && in_transaction) queued.push_back(*verb);
    const RespReply& reply = got->reply;
    if (auto e = EngineError::from_redis_reply(reply)) {
      if (e->kind == EngineErrorKind::Query && lines.size() >= 2) {
        e->message = "line " + std::to_string(i + 1) + ": " + e->message;
      }
      failure = std::move(*e);
      break;
    }
    if (line.upper == "MULTI") in_transaction = true;
    if (line.upper == "EXEC" || line.upper == "DISCARD") {
      in_transaction = false;
      queued.clear();
    }
    QueryResult r;
    r.statement = line.text;
    r.text = render_resp_reply(reply);
    r.write = line.write;
    if (line.write) {
      if (auto n = resp_as_i64(reply); n && *n >= 0) r.affected = static_cast<std::uint64_t>(*n);
    }
    redis_reply_table(line.args, reply, cap, r);
    r.truncated = r.truncated || got->truncated;
    r.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    results.push_back(std::move(r));
    if (line.upper == "QUIT") break;
  }
  // A transaction the text left open (or one an error interrupted) goes.
  if (in_transaction) {
    std::vector<std::string> discard{"DISCARD"};
    auto d = co_await conn.roundtrip(std::move(discard));
    if (!d) spent = true;
  }
  LinesOutcome out;
  out.reusable = !spent;
  if (failure) {
    out.results = std::unexpected(std::move(*failure));
  } else {
    out.results = std::move(results);
  }
  co_return out;
}

}  // namespace

Task<EngineResult<std::vector<QueryResult>>> redis_execute(std::shared_ptr<RedisEngine> engine,
                                                           std::string database, std::string text,
                                                           RunOptions options) {
  auto db = parse_redis_db(database, engine->db);
  if (!db) co_return std::unexpected(std::move(db.error()));
  // The lines as the call judged them, when it did for this text and
  // these rules; else judged here.
  std::vector<RedisLineVerdict> verdicts;
  if (const auto* read = reading_of<RedisReading>(options.engine_reading, EngineKind::Redis, text,
                                                  options.caller)) {
    verdicts = read->lines;
  } else {
    auto judged = co_await judge_redis_lines(engine, text, options.caller);
    if (!judged) co_return std::unexpected(std::move(judged.error()));
    verdicts = std::move(*judged);
  }
  if (verdicts.empty()) co_return engine_fail(EngineError::parse("empty command"));
  std::vector<RunLine> lines;
  bool debugging = false;
  for (auto& entry : verdicts) {
    RunLine line;
    line.upper = entry.args.empty() ? "" : to_ascii_upper(entry.args[0]);
    line.args = std::move(entry.args);
    line.text = std::move(entry.line);
    line.write = entry.reason.has_value();
    line.reason = std::move(entry.reason);
    if (auto e = refusal(line, options.read_only)) co_return engine_fail(std::move(*e));
    if (debugging && redis_script_kill_verb(line.upper)) {
      co_return engine_fail(EngineError::unsupported(
          "a script after SCRIPT DEBUG would start a debugging session, which the command line "
          "does not support"));
    }
    debugging = debugging || starts_debugging(line);
    lines.push_back(std::move(line));
  }
  const std::uint64_t cap = options.row_cap();

  auto lease = co_await engine->pool->get();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  RunProgress progress;
  progress.stop = options.stop;
  progress.params = engine->pool->params();
  progress.ex = co_await asio::this_coro::executor;
  ScriptsLeft left{progress};
  auto outcome = co_await with_time_limit(options.time_limit(),
                                          run_lines(lease->conn(), *db, lines, cap, progress));
  left.answered = true;
  if (!outcome) {
    // A script past the deadline keeps the server busy for every client:
    // it is ended from another connection before the blocked one closes.
    if (outcome.error().kind == EngineErrorKind::Timeout && !progress.running.empty()) {
      if (auto left = co_await stop_scripts(engine->pool->params(), progress.running)) {
        co_return engine_fail(
            EngineError::query("timed out, and the server did not stop the script: " + *left));
      }
    }
    // The lease closes its connection: after a time-out or a broken
    // exchange its place in the stream is unknown.
    co_return std::unexpected(std::move(outcome.error()));
  }
  if (outcome->reusable) std::move(*lease).give_back();
  co_return std::move(outcome->results);
}

Task<EngineResult<std::vector<std::string>>> redis_list_databases(
    std::shared_ptr<RedisEngine> engine) {
  auto lease = co_await engine->pool->get();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  std::vector<std::string> cmd{"CONFIG", "GET", "databases"};
  auto reply = co_await with_time_limit(engine->pool->params().timeout,
                                        lease->conn().roundtrip(std::move(cmd)));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::move(*lease).give_back();
  // A user without CONFIG sees the usual sixteen.
  std::int64_t count = 16;
  if (reply->kind == RespReply::Kind::Array && reply->elements.size() >= 2) {
    if (auto n = resp_as_i64(reply->elements[1]); n && *n > 0 && *n <= 1 << 20) count = *n;
  }
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back(std::to_string(i));
  co_return out;
}

EngineResult<std::uint32_t> parse_redis_db(std::string_view text, std::uint32_t default_index) {
  auto t = trim_space(text);
  if (t.empty()) return default_index;
  if (auto v = parse_u64_plus(t); v && *v <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(*v);
  }
  return engine_fail(EngineError::query("invalid redis db " + std::string(text)));
}

}  // namespace rz
