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

// Engine texts travel unchanged; the fixed messages follow the language.
RpcError connect_error(EngineError error);
// `tunnel_id` is the empty text for a tunnel that is not saved.
RpcError tunnel_error_to_rpc(const tunnel::TunnelError& error, std::string_view tunnel_id);

}  // namespace rz
