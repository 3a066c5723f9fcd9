// Pooled SSH tunnels and the connect input of a connection: one pooled
// session per tunnel and workspace, opened on first use and shared by
// every connection through it, and the `ConnectSpec` that reaches a
// connection's server directly or through that session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/store.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/records.h"
#include "engines/model.h"
#include "tunnel/tunnel.h"

namespace rz {

// The account a connection signs in with; either part may be absent.
struct Account {
  std::optional<std::string> user;
  std::optional<std::string> password;
};
// The read account, or the read-write one; forbidden when the connection
// has accounts but this computer holds no read-write one.
Result<Account> choose_account(const ResolvedConnection& conn, bool write);

// What a tunnel body asks of an SSH session. The expected host key is the
// body's, else this computer's pin for `tunnel_id` when one is given.
Result<tunnel::SshSettings> ssh_settings(LocalStore& store,
                                         const std::optional<std::string>& tunnel_id,
                                         const TunnelBody& body);

// The pooled session of the tunnel in the call's workspace, opened when
// there is none; the attempt is published as the tunnel's live state.
Task<Result<std::shared_ptr<tunnel::Tunnel>>> pooled_tunnel(CorePtr core, Ctx ctx,
                                                            std::string tunnel_id);

struct ConnectPlan {
  ConnectSpec spec;
  // The rule that makes `spec` require TLS, for the refusal of a server
  // that offers none.
  TlsCause tls_cause = TlsCause::address;
  std::shared_ptr<tunnel::Tunnel> tunnel;  // the pooled tunnel it goes through
  std::optional<std::string> tunnel_key;
};
// The address a person knows the server by, for a connect failure's
// message: the plan's own when it goes straight there, else the body's
// `host` and `port` (the plan's is a local forward or a proxy's target).
std::pair<std::string, std::uint16_t> shown_address(const ConnectPlan& plan,
                                                    const std::string& body_host,
                                                    std::uint16_t body_port);

// The connect input of a resolved connection for one account: the server
// itself, or a forward or SOCKS5 proxy of the connection's pooled tunnel.
// `conn_id` names the "cert" pin to expect (none: no pin is read);
// `database` replaces the body's when present and not empty.
Task<Result<ConnectPlan>> open_tunnel_for_pool(CorePtr core, Ctx ctx, ResolvedConnection conn,
                                               Account account, std::optional<std::string> conn_id,
                                               std::optional<std::string> database);

}  // namespace rz
