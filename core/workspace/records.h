// Connection and tunnel records: the readable part of a connection
// (`ConnBody`), its read-write account (`ConnWrite`), an SSH tunnel
// (`TunnelBody`), the merging of the front end's forms into them, and the
// resolving of a connection or tunnel of the call's workspace, through
// which the pool, the tests and the browsing views get their settings.
//
// Secrets (passwords, private keys, API keys) live only in these records
// and in their sealed parts: nothing here is ever sent to the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/workspace_record.h"
#include "engines/model.h"

namespace rz {

// The engine a connection's kind text names (engines/model.h compares the
// texts exactly); bad_request "Unknown database type" for any other text.
Result<EngineKind> engine_kind_of(std::string_view text);

struct ConnBody {
  std::string name;
  std::string kind;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> database;
  std::optional<std::string> tunnel_id;
  std::string tls = "prefer";  // "require", "disable"; anything else means prefer
  Json options = nullptr;      // engine settings; never holds "apiKey" after a form save
  std::optional<std::string> read_user;
  std::optional<std::string> read_password;
  // The read account is a copy of the read-write account.
  bool soft_read_only = false;
  std::optional<std::string> write_user;  // copy of the ConnWrite's
  bool has_write_password = false;
  std::optional<std::string> pinned_cert;
  std::optional<std::string> es_api_key;
};

struct ConnWrite {
  std::optional<std::string> write_user;
  std::optional<std::string> write_password;
};

struct TunnelBody {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string auth;  // "key"; any other text means password
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> passphrase;
  std::optional<std::string> host_key;

  bool uses_key() const { return auth == "key"; }
};

Result<ConnBody> read_conn_body(const Json& value);
Result<ConnWrite> read_conn_write(const Json& value);
Result<TunnelBody> read_tunnel_body(const Json& value);
Json conn_body_json(const ConnBody& body);
Json conn_write_json(const ConnWrite& write);
Json tunnel_body_json(const TunnelBody& body);

// The text of a JSON string with Unicode white space trimmed at both ends;
// none for a non-string or when nothing is left.
std::optional<std::string> trimmed_text(const Json& value);

struct MergedConn {
  ConnBody body;
  ConnWrite write;
};
// The connection form and its secrets (non-objects count as empty) merged
// into the starting records; the first validation error otherwise.
Result<MergedConn> merge_conn_form(const Json& form, const Json& secrets, ConnBody body,
                                   ConnWrite write);
// The tunnel form and its secrets merged into the starting body.
Result<TunnelBody> merge_tunnel_form(const Json& form, const Json& secrets, TunnelBody body);

// What every user of a connection gets of it: copies, nothing shared with
// the cached workspace.
struct ResolvedConnection {
  EnvRec env;
  ConnBody body;
  std::optional<ConnWrite> write;
};
// The connection `conn_id` of a workspace the caller holds, its readable
// part read; not_found for an unknown connection or environment, forbidden
// for one this computer can't open.
Result<ResolvedConnection> resolve_connection(const Workspace& ws, std::string_view conn_id);
// The same in the call's workspace.
Result<ResolvedConnection> resolve_connection(const CorePtr& core, const Ctx& ctx,
                                              std::string_view conn_id);
Result<TunnelBody> resolve_tunnel(const CorePtr& core, const Ctx& ctx, std::string_view tunnel_id);

}  // namespace rz
