// Connect, run and list for a Redis engine.
#include "engines/redis/redis_engine.h"

#include <chrono>

#include "base/text.h"
#include "engines/redis/cli.h"
#include "engines/redis/keys.h"
#include "engines/redis/reply.h"

namespace rz {

namespace {

// The "redis_version:" field of INFO server.
std::string info_field(std::string_view info, std::string_view name) {
  std::size_t at = 0;
  while (at < info.size()) {
    std::size_t end = info.find('\n', at);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, name.size()) == name && line.size() > name.size() &&
        line[name.size()] == ':') {
      return std::string(line.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

}  // namespace

std::shared_ptr<RedisEngine> redis_state(const EnginePtr& engine) {
  return std::get<std::shared_ptr<RedisEngine>>(engine->client);
}

Task<EngineResult<EnginePtr>> redis_engine_connect(ConnectSpec spec, Executor blocking,
                                                   TrustAnchors anchors) {
  auto db = parse_redis_db(spec.database.value_or(""), 0);
  if (!db) co_return std::unexpected(std::move(db.error()));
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
  if (auto e = EngineError::from_redis_reply(*info)) co_return engine_fail(std::move(*e));

  auto state = std::make_shared<RedisEngine>();
  auto engine = std::make_shared<Engine>();
  engine->info.kind = EngineKind::Redis;
  engine->info.version = info_field(resp_as_text(*info).value_or(""), "redis_version");
  std::tie(engine->info.major, engine->info.minor) = parse_version(engine->info.version);
  engine->info.tls = tls_summary(*plan);
  state->db = *db;
  state->server_major = engine->info.major;
  state->memory_usage = engine->info.major >= 4;
  state->scan_type = engine->info.major >= 6;
  engine->info.caps["memory_usage"] = state->memory_usage;
  engine->info.caps["scan_type"] = state->scan_type;
  state->pool = RedisPool::make(std::move(params), std::move(*conn));
  engine->client = state;
  co_return EnginePtr(std::move(engine));
}

bool redis_changes_session(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string name = to_ascii_upper(args[0]);
  static const std::initializer_list<std::string_view> kSession = {
      "SELECT",    "AUTH",       "HELLO",      "MULTI",   "EXEC",     "DISCARD",  "WATCH",
      "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "MONITOR", "RESET",    "READONLY", "READWRITE",
      "QUIT",      "ASKING",     "SYNC",       "PSYNC",   "REPLCONF", "SWAPDB"};
  for (auto n : kSession) {
    if (name == n) return true;
  }
  if (name == "CLIENT" && args.size() > 1) {
    const std::string sub = to_ascii_upper(args[1]);
    for (std::string_view s :
         {"SETNAME", "REPLY", "TRACKING", "CACHING", "NO-EVICT", "NO-TOUCH", "SETINFO", "PAUSE"}) {
      if (sub == s) return true;
    }
  }
  return false;
}

Task<EngineResult<std::vector<QueryResult>>> redis_execute(std::shared_ptr<RedisEngine> engine,
                                                           std::string text, RunOptions options) {
  auto verdict = co_await classify_redis_script(engine, text);
  if (!verdict) co_return std::unexpected(std::move(verdict.error()));
  if (options.read_only && verdict->write) {
    co_return engine_fail(EngineError::read_only(verdict->reason.value_or("write command")));
  }
  std::vector<std::vector<std::string>> commands;
  CommandLines lines(text);
  while (auto line = next_command_line(lines)) {
    auto args = split_redis_cli(*line);
    if (!args) co_return std::unexpected(std::move(args.error()));
    if (!args->empty()) commands.push_back(std::move(*args));
  }
  std::vector<QueryResult> results;
  if (commands.empty()) co_return results;

  auto lease = co_await engine->pool->get();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto selected = co_await lease->conn().select_db(static_cast<std::int32_t>(engine->db));
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  bool spent = false;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    spent = spent || redis_changes_session(commands[i]);
    const auto t0 = std::chrono::steady_clock::now();
    auto reply =
        co_await with_time_limit(options.time_limit(), lease->conn().roundtrip(commands[i]));
    if (!reply) co_return std::unexpected(std::move(reply.error()));  // the connection closes
    QueryResult r;
    r.statement = verdict->statements[i].text;
    r.write = verdict->statements[i].write;
    r.columns.push_back(Column::make("result", "redis"));
    r.rows.push_back({resp_cell(*reply)});
    r.text = render_resp_reply(*reply);
    r.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    results.push_back(std::move(r));
  }
  if (!spent) std::move(*lease).give_back();
  co_return results;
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

}  // namespace rz
