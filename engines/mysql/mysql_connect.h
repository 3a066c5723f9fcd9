// Connecting to a MySQL or MariaDB server: the TLS step, the driver's
// connect options, the two pools, the version probe and the capabilities.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/exec.h"
#include "engines/errors.h"
#include "engines/model.h"
#include "engines/tls.h"

namespace rz {

// Connects with `spec` (its kind is mysql): probes TLS on the blocking
// pool, opens the read-write pool and its first connection within the
// connect time limit, creates the lazy read-only pool, and learns the
// version and flavour. Every failure is one EngineError; nothing opened on
// the way outlives it.
Task<EngineResult<EnginePtr>> mysql_connect(ConnectSpec spec, Executor blocking,
                                            TrustAnchors anchors = default_trust_anchors());

// The TLS step of a MySQL connect: the plan, and the SHA-1 of the leaf
// certificate the probe saw, which the driver is then told to insist on.
struct MySqlTlsStep {
  std::optional<TlsPlan> plan;
  std::optional<std::string> leaf_sha1;
};
EngineResult<MySqlTlsStep> mysql_tls_step_blocking(const ConnectSpec& spec,
                                                   const TrustAnchors& anchors);
Task<EngineResult<MySqlTlsStep>> mysql_tls_step(Executor blocking, ConnectSpec spec,
                                                TrustAnchors anchors);

// The capability map of a server with this version text.
Capabilities mysql_capabilities(std::string_view version);

}  // namespace rz
