// The PostgreSQL connect: TLS step, driver settings, first connection and
// version probe.
#include "engines/postgres/pg_connect.h"

#include <openssl/x509.h>

#include <cstdlib>

#include "base/text.h"
#include "engines/cells.h"
#include "engines/postgres/pg_engine.h"
#include "engines/postgres/pg_session.h"

namespace rz {

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The root file libpq verifies against in its verifying modes when the
// environment names none: the system's bundle, the same roots the TLS step
// trusted.
std::string system_root_file() {
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) return env;
  return X509_get_default_cert_file();
}

}  // namespace

std::string pg_ssl_mode(const ConnectSpec& spec, const std::optional<TlsPlan>& plan) {
  if (!plan) return "disable";
  if (plan->trust != "ca" || !plan->builtin_roots) return "require";
  if (!present(spec.tls_name) || *spec.tls_name == spec.host) return "verify-full";
  return "verify-ca";
}

EngineResult<PgConnectOptions> pg_connect_options(const ConnectSpec& spec,
                                                  const std::optional<TlsPlan>& plan,
                                                  const TrustAnchors& anchors) {
  // libpq reads a host beginning with "/" or "@" as a local socket and a
  // comma as a list of hosts; either would reach another server than the
  // one the TLS step looked at.
  if (spec.host.empty() || spec.host.front() == '/' || spec.host.front() == '@' ||
      spec.host.find(',') != std::string::npos) {
    return engine_fail(EngineError::connect("invalid host name: " + spec.host));
  }
  for (const auto* text :
       {&spec.host, spec.user ? &*spec.user : nullptr, spec.password ? &*spec.password : nullptr,
        spec.database ? &*spec.database : nullptr}) {
    if (text && holds_nul(*text)) {
      return engine_fail(EngineError::connect("a connect setting holds a NUL character"));
    }
  }

  PgConnectOptions o;
  o.set("host", spec.host);
  if (spec.port != 0) o.set("port", std::to_string(spec.port));
  o.set("user", present(spec.user) ? *spec.user : "postgres");
  o.set("dbname", present(spec.database) ? *spec.database : "postgres");
  if (present(spec.password)) o.set("password", *spec.password);
  o.set("application_name", "Rozuzover");
  // libpq counts whole seconds and takes nothing below 2.
  const auto ms = spec.time_limit().count();
  o.set("connect_timeout", std::to_string(std::max<long long>(2, (ms + 999) / 1000)));
  o.set("client_encoding", "UTF8");
  const std::string mode = pg_ssl_mode(spec, plan);
  o.set("sslmode", mode);
  // GSS encryption would replace TLS and slip past the TLS decision.
  o.set("gssencmode", "disable");
  o.set("passfile", "/dev/null");
  if (mode.starts_with("verify")) {
    const char* env = std::getenv("PGSSLROOTCERT");
    if (!env || !*env) o.set("sslrootcert", system_root_file());
  }
  if (plan) {
    auto trust = session_trust(spec, *plan, anchors);
    if (!trust) return std::unexpected(std::move(trust.error()));
    o.trust = std::move(*trust);
  }
  return o;
}

ServerInfo pg_server_info(const std::vector<Json>& cells, TlsSummary tls) {
  ServerInfo info;
  info.kind = EngineKind::Postgres;
  info.tls = std::move(tls);
  const std::string full = cells.empty() ? std::string() : cell_text(cells[0]).value_or("");
  info.version = full.substr(0, full.find(' '));
  const std::uint64_t num = cells.size() >= 2 ? cell_as_u64(cells[1]).value_or(0) : 0;
  if (num >= 100000) {
    info.major = static_cast<std::uint32_t>(num / 10000);
    info.minor = static_cast<std::uint32_t>(num % 100);
  } else {
    std::tie(info.major, info.minor) = parse_version(full);
  }
  for (const char* name :
       {"structure", "explain", "routines", "triggers", "multi_db", "transactions"})
    info.caps[name] = true;
  info.caps["vector"] = cells.size() >= 3 && cell_as_bool(cells[2]);
  return info;
}

Task<EngineResult<EnginePtr>> pg_connect(ConnectSpec spec, Executor blocking,
                                         TrustAnchors anchors) {
  const auto limit = spec.time_limit();
  auto plan = co_await negotiate_tls(blocking, spec, TlsProbe::Postgres, anchors);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto options = pg_connect_options(spec, *plan, anchors);
  if (!options) co_return std::unexpected(std::move(options.error()));

  auto engine = std::make_shared<PgEngine>();
  engine->options = std::move(*options);
  engine->database = present(spec.database) ? *spec.database : "postgres";
  engine->acquire_timeout = limit;
  engine->pool_settings = pool_options(spec);
  engine->executor = pg_plain_executor(co_await asio::this_coro::executor);
  engine->blocking = blocking;
  auto pool = pg_connect_pool(*engine, std::nullopt, false);

  // The first connection (bounded by the pool's acquire time-out, which is
  // the connect time limit) and the probe share the connect time limit.
  const auto deadline = PgClock::now() + limit;
  auto acquired = co_await pool->acquire();
  if (!acquired) co_return std::unexpected(std::move(acquired.error()));
  sql::Lease<PgConn> lease = std::move(*acquired);

  EngineResult<std::vector<Json>> rows;
  {
    PgDeadline bound(*lease, deadline);
    rows = co_await pg_fetch_rows(*lease, kPgVersionProbeSql);
  }
  if (!rows) {
    if (!lease->reusable()) auto gone = lease.detach();  // never back to the pool mid-reply
    co_return std::unexpected(std::move(rows.error()));
  }
  std::vector<Json> cells;
  if (!rows->empty()) {
    for (auto& cell : rows->front()) cells.push_back(cell);
  }

  auto out = std::make_shared<Engine>();
  out->client = engine;
  out->info = pg_server_info(cells, tls_summary(*plan));
  co_return EnginePtr(std::move(out));
}

}  // namespace rz
