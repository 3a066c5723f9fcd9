// The engine model: the kinds of database engine, the resolved input of a
// connect, what is learned about a server while connecting (version, TLS
// facts, capabilities), the options of one statement run, the SQL pool
// settings, and the connected engine itself.
//
// There is no per-engine class hierarchy. A connected `Engine` holds its
// `ServerInfo` and one client per kind in a closed variant; every front
// operation matches on it. Each engine folder (sql/, redis/, mongo/,
// elastic/) defines the state type it keeps in that variant.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "engines/errors.h"

namespace rz {

namespace sql {
class ScriptReading;
}  // namespace sql

class AfterAnswer;
class StopRequest;
struct EngineReading;

enum class EngineKind : std::uint8_t { MySql = 0, Postgres = 1, Redis = 2, Mongo = 3, Elastic = 4 };

// "mysql", "postgres", "redis", "mongo", "elastic".
std::string_view engine_kind_text(EngineKind kind);
// The name shown for an engine kind text ("postgres" → "PostgreSQL", …);
// any other text unchanged (compared exactly).
std::string engine_display_name(std::string_view kind);
// The inverse of engine_kind_text; none for any other text.
std::optional<EngineKind> parse_engine_kind(std::string_view text);

enum class TlsMode : std::uint8_t { Prefer = 0, Require = 1, Disable = 2 };

struct SocksProxy {
  std::string host;
  std::string user;
  std::string password;
  std::uint16_t port = 0;
};

// Everything connect needs to reach one server with one account, resolved by
// the connection pool (account, tunnel endpoint, pin, environment rules).
// Optional texts: an empty text counts as absent (see `present`).
struct ConnectSpec {
  std::string host;
  std::optional<std::string> tls_name;
  std::optional<std::string> database;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> pinned_cert;
  std::optional<SocksProxy> proxy;
  Json options = Json::object();
  std::uint64_t timeout_ms = 0;  // 0 means 15000
  std::uint16_t port = 0;
  TlsMode tls_mode = TlsMode::Prefer;
  EngineKind kind = EngineKind::MySql;

  // The connect time limit with 0 read as 15000 ms.
  std::chrono::milliseconds time_limit() const;
  // The name for TLS checks: `tls_name` when present and not empty, else `host`.
  const std::string& server_name() const;
};

// An optional text that is present and not empty.
inline bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// The entry `name` of `spec.options` as text: a string copied, a number in
// decimal; none for any other value, a missing entry or non-object options.
std::optional<std::string> option_text(const ConnectSpec& spec, std::string_view name);
// The entry `name` of `spec.options` as a flag: a JSON boolean itself; the
// exact texts "yes", "true", "1" give true and "no", "false", "0" false;
// none for any other text or value, a missing entry or non-object options.
std::optional<bool> option_bool(const ConnectSpec& spec, std::string_view name);

// The answer of the TLS step when TLS is used.
struct TlsPlan {
  std::string fingerprint;     // SHA-256 of the leaf, 64 lower-case hex digits
  std::string trust;           // "ca" or "pinned"
  bool builtin_roots = false;  // the chain verifies against the built-in roots
  bool operator==(const TlsPlan&) const = default;
};

struct TlsSummary {
  std::string verified = "none";  // "none", "ca" or "pinned"
  std::optional<std::string> fingerprint;
  bool encrypted = false;

  // {"encrypted", "fingerprint" (null when plain), "verified"}, and for a
  // plain connection "note", a sentence in the interface language saying
  // that it runs in plain text.
  Json to_json() const;
};

// Summary of a connect's TLS plan; a plain connect has none.
TlsSummary tls_summary(const std::optional<TlsPlan>& plan);

// Capability name to flag. std::map keeps the names in order, so the JSON
// object lists them alphabetically whatever order they were set in. A name
// a kind does not set is absent, not false.
using Capabilities = std::map<std::string, bool, std::less<>>;

struct ServerInfo {
  EngineKind kind = EngineKind::MySql;
  std::string version;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  TlsSummary tls;
  Capabilities caps;

  // {"kind", "version", "major", "minor", "tls", "caps"} in that order.
  Json to_json() const;
};

// Who a statement text comes from. A person's text is judged by the
// classifier's rules alone. An agent's or an outside client's read (the
// in-app agent, MCP clients, and the stored statements they leave behind)
// is also held to the stricter reading: nothing in it may touch the session
// or the transaction, each function it calls is judged as the server will
// resolve it, and it runs inside a transaction the server holds read-only
// from before its first statement.
enum class Caller : std::uint8_t { person, agent };

// Options of one statement run; the caller fills every field.
struct RunOptions {
  std::optional<std::uint64_t> auto_limit{};
  std::uint64_t max_rows = 0;    // 0 means 10000
  std::uint64_t timeout_ms = 0;  // 0 means 30000
  bool read_only = true;
  Caller caller = Caller::person;
  // Someone may ask the run to end before it is done (base/stop_request.h);
  // none when nobody can.
  std::shared_ptr<StopRequest> stop{};
  // The call's reading of the text (sql/script_reading.h), when its caller
  // made one to classify it: a SQL engine plans the run from it rather
  // than read the text again. A reading of another text is not used.
  std::shared_ptr<const sql::ScriptReading> reading{};
  // The same for a Redis, MongoDB or Elasticsearch text (engines/reading.h):
  // its engine runs the split and verdicts its caller classified it with.
  // A reading of another text, kind or caller's rules is not used.
  std::shared_ptr<const EngineReading> engine_reading{};
  // Where the run leaves what it does once its answer has gone out (the
  // session's reset; base/after_answer.h); none: it starts at once.
  std::shared_ptr<AfterAnswer> after_answer{};

  static constexpr std::uint64_t kDefaultMaxRows = 10000;
  static constexpr std::uint64_t kMaxRowsCeiling = 10000000;
  static constexpr std::uint64_t kDefaultTimeoutMs = 30000;

  // The row cap with 0 read as 10000 and never above 10000000.
  std::uint64_t row_cap() const;
  // The time limit with 0 read as 30000 ms.
  std::chrono::milliseconds time_limit() const;
};

// Settings of every MySQL and PostgreSQL pool of an engine.
struct PoolOptions {
  std::uint32_t max_connections = 4;
  std::uint32_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{15000};
  std::chrono::seconds idle_timeout{300};
  std::chrono::seconds max_lifetime{1800};
  bool test_before_acquire = true;
  bool fair = true;
  std::chrono::seconds slow_acquire_warning{2};
  std::uint32_t statement_cache = 16;
};

PoolOptions pool_options(const ConnectSpec& spec);

// Client state of each kind, defined by its engine folder.
struct MySqlEngine;
struct PgEngine;
struct RedisEngine;
struct MongoEngine;
struct ElasticEngine;

// A connected engine, shared by reference count among concurrent callers and
// immutable after connect apart from the interior pools. Only connect makes
// one; there is no disconnected engine value.
struct Engine {
  using Client = std::variant<std::shared_ptr<MySqlEngine>, std::shared_ptr<PgEngine>,
                              std::shared_ptr<RedisEngine>, std::shared_ptr<MongoEngine>,
                              std::shared_ptr<ElasticEngine>>;
  Client client;
  ServerInfo info;

  // Always equal to info.kind: the variant index is the kind's number.
  EngineKind kind() const { return static_cast<EngineKind>(client.index()); }
};

using EnginePtr = std::shared_ptr<const Engine>;

}  // namespace rz
