// The error records of failed connections and tunnels: every engine or SSH
// failure that reaches the front end, an agent or an MCP client passes
// through one of these two conversions. The certificate and host-key
// refusals carry what the front end needs to offer trust on first use.
#pragma once

#include <string_view>

#include "base/error.h"
#include "engines/errors.h"
#include "tunnel/error.h"

namespace rz {

// Why a connection was opened with TLS required: the refusal of a server
// that offers no encryption names the rule that asked for it, so that a
// person knows what to change.
enum class TlsCause {
  environment,  // the connection's environment requires TLS
  pin,          // a certificate is pinned for the connection
  setting,      // the connection's own "tls" is "require"
  address,      // the address itself asks for TLS (an https URL)
};

// Engine texts travel unchanged; the fixed messages follow the language.
// Without a cause, a server without TLS is refused in the environment's
// words.
RpcError connect_error(EngineError error, TlsCause cause = TlsCause::environment);
// A connect failure (code connect) says which address it could not reach,
// "host:port", unless its text names both already; other errors, and an
// address that is a connection string or URL (which may carry an account),
// are left as they are.
RpcError name_address(RpcError error, std::string_view host, std::uint16_t port);
// `tunnel_id` is the empty text for a tunnel that is not saved.
RpcError tunnel_error_to_rpc(const tunnel::TunnelError& error, std::string_view tunnel_id);

}  // namespace rz
