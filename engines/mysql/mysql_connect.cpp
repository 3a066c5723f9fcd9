// Connect for MySQL and MariaDB: TLS step, pools, version probe and
// capabilities.
#include "engines/mysql/mysql_connect.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/text.h"
#include "engines/cells.h"
#include "engines/mysql/mysql_engine.h"
#include "engines/mysql/mysql_session.h"

namespace rz {

namespace {

// A SHA-1 digest is 20 bytes, so the result is the 40 hex digits that `peer_sha1` calls for. `der`
// is the certificate's raw DER bytes; a digest that fails gives an empty string, not an error.
std::string sha1_hex(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The case is folded first, so a text such as "11.7.2-MariaDB" matches the lower-case needle.
bool mentions_mariadb(std::string_view version) {
  return to_ascii_lower(version).find("mariadb") != std::string::npos;
}

// The version text of the probe's first row; empty when there is none.
Task<EngineResult<std::string>> probe_version(MySqlConn& conn, MySqlConn::Deadline deadline) {
  auto sent = co_await conn.query("SELECT VERSION() AS v, @@version_comment AS c", deadline);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  std::string version;
  bool first = true;
  const auto fields = conn.fields();
  const MySqlRowPlan plan(fields);
  std::vector<Json> cells;
  // Reads on to the end of the result although only the first row counts: a connection with a
  // result left unread is not `usable()`.
  for (;;) {
    auto row = co_await conn.fetch_row(deadline);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) break;
    if (first) {
      mysql_row_cells(plan, conn.row(), cells);
      // The first cell is `v`; the version comment beside it is not used. A NULL cell gives an
      // empty version.
      if (!cells.empty()) version = cell_text(cells.front()).value_or("");
      first = false;
    }
  }
  // Moves past the finished result so that the statement is complete before the lease ends. Only a
  // failure matters here; whether another result follows is not looked at.
  auto more = co_await conn.next_result(deadline);
  if (!more) co_return std::unexpected(std::move(more.error()));
  co_return std::move(version);
}

}  // namespace

EngineResult<MySqlTlsStep> mysql_tls_step_blocking(const ConnectSpec& spec,
                                                   const TrustAnchors& anchors) {
  // With TLS off the server is not probed, and the empty step means a plain connection without a
  // pin.
  if (effective_tls_mode(spec) == TlsMode::Disable) return MySqlTlsStep{};
  auto outcome = probe_tls(spec, TlsProbe::MySql);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto decision = decide_tls(spec, *outcome, anchors);
  if (!decision) return std::unexpected(std::move(decision.error()));
  MySqlTlsStep step;
  step.plan = std::move(*decision);
  // The chain's first certificate is the server's own, the one the driver meets again in its
  // handshake. Without a plan there is nothing to pin.
  if (step.plan && !outcome->chain.empty()) step.leaf_sha1 = sha1_hex(outcome->chain.front());
  return step;
}

Task<EngineResult<MySqlTlsStep>> mysql_tls_step(Executor blocking, ConnectSpec spec,
                                                TrustAnchors anchors) {
  // The closure owns its copies, since it runs on the blocking pool and not in this coroutine.
  auto work = [spec = std::move(spec), anchors = std::move(anchors)] {
    return mysql_tls_step_blocking(spec, anchors);
  };
  co_return co_await run_blocking(blocking, std::move(work));
}

// The pair compares major before minor: MariaDB 11.4 has no vectors, 11.7 and 12.0 do. Any other
// server needs major 9, so 8.4 has none.
Capabilities mysql_capabilities(std::string_view version) {
  const auto [major, minor] = parse_version(version);
  const bool mariadb = mentions_mariadb(version);
  Capabilities caps;
  for (const char* name :
       {"structure", "explain", "routines", "triggers", "multi_db", "transactions"})
    caps[name] = true;
  // MariaDB numbers its releases on its own line: vectors came with 11.7.
  caps["vector"] = mariadb ? std::pair(major, minor) >= std::pair(11u, 7u) : major >= 9;
  caps["mariadb"] = mariadb;
  return caps;
}

Task<EngineResult<EnginePtr>> mysql_connect(ConnectSpec spec, Executor blocking,
                                            TrustAnchors anchors) {
  auto tls = co_await mysql_tls_step(blocking, spec, anchors);
  if (!tls) co_return std::unexpected(std::move(tls.error()));

  const MySqlConnectOptions options = mysql_connect_options(spec, tls->plan, tls->leaf_sha1);
  const PoolOptions pool_settings = pool_options(spec);
  const Executor ex = co_await asio::this_coro::executor;
  // Holds the options by value because the pools go on opening connections after this coroutine
  // has returned. Each of those connections is held to the same certificate pin.
  MySqlEngine::ConnPool::ConnectFn open = [options](sql::Clock::time_point deadline) {
    return MySqlConn::open(options, deadline);
  };
  // Given to the second pool only; connections of the read-write pool get no hook.
  MySqlEngine::ConnPool::AfterConnectFn read_only = [](MySqlConn& conn) {
    return mysql_read_only_hook(conn);
  };

  auto engine = std::make_shared<MySqlEngine>();
  // Left unset when the spec names none; a description that names no database then fails with "no
  // database selected".
  if (present(spec.database)) engine->database = spec.database;
  engine->pool = MySqlEngine::ConnPool::create(ex, pool_settings, open);
  engine->read_only_pool = MySqlEngine::ConnPool::create(ex, pool_settings, open, read_only);

  std::string version;
  {
    // The first connection is opened within the pool's acquire time-out,
    // which is the connect time limit; the probe gets the same limit.
    auto lease = co_await engine->pool->acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    // A fresh limit that starts once the connection is there, so acquire and probe together may
    // take up to twice `time_limit()`, on top of the TLS step.
    const auto deadline = std::chrono::steady_clock::now() + spec.time_limit();
    auto probed = co_await probe_version(**lease, deadline);
    if (!probed) co_return std::unexpected(std::move(probed.error()));
    version = std::move(*probed);
  }

  const auto [major, minor] = parse_version(version);
  auto out = std::make_shared<Engine>();
  out->info.kind = EngineKind::MySql;
  out->info.version = version;
  out->info.major = major;
  out->info.minor = minor;
  out->info.tls = tls_summary(tls->plan);
  out->info.caps = mysql_capabilities(version);
  // Taken from the capability map, so the two cannot disagree. The flavour decides which statement
  // syntax later calls use, such as `SET STATEMENT` or an optimizer hint in a description.
  engine->flavor = out->info.caps["mariadb"] ? MySqlFlavor::MariaDb : MySqlFlavor::MySql;
  out->client = std::move(engine);
  co_return EnginePtr(std::move(out));
}

}  // namespace rz
