// Connecting to a PostgreSQL server: the TLS step, the driver settings it
// decides, the first connection of the default database's pool, and what
// the server tells about itself (version, vector extension).
#pragma once

#include <optional>
#include <string>

#include "base/exec.h"
#include "base/json.h"
#include "engines/errors.h"
#include "engines/model.h"
#include "engines/postgres/pg_conn.h"
#include "engines/tls.h"

namespace rz {

// The driver's TLS mode for a plan: "disable" for plain; "verify-full" or
// "verify-ca" when the chain verifies against the built-in roots (the
// latter when the TLS name differs from the host, as through a tunnel);
// "require" otherwise (pinned, or trusted only through the system roots).
std::string pg_ssl_mode(const ConnectSpec& spec, const std::optional<TlsPlan>& plan);

// The libpq settings of a connect. A host that libpq would read as a
// socket folder or a host list is refused, and so is any text holding a
// NUL, since it would reach the driver cut short.
EngineResult<PgConnectOptions> pg_connect_options(const ConnectSpec& spec,
                                                  const std::optional<TlsPlan>& plan,
                                                  const TrustAnchors& anchors);

// The server facts from the version probe's cells (server_version,
// server_version_num, the vector extension flag), in that order.
ServerInfo pg_server_info(const std::vector<Json>& cells, TlsSummary tls);

inline constexpr const char* kPgVersionProbeSql =
    "SELECT pg_catalog.current_setting('server_version') AS v, "
    "pg_catalog.current_setting('server_version_num') AS n, EXISTS(SELECT 1 FROM "
    "pg_catalog.pg_extension WHERE extname OPERATOR(pg_catalog.=) 'vector'::pg_catalog.name) AS "
    "vec";

// The whole connect. Runs the TLS step on `blocking`; the pools run their
// tasks on the caller's executor.
Task<EngineResult<EnginePtr>> pg_connect(ConnectSpec spec, Executor blocking,
                                         TrustAnchors anchors = default_trust_anchors());

}  // namespace rz
