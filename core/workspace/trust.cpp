// conn.trustCert and tunnel.trustHostKey: trust on first use. The pin on
// this computer is stored first; the owner of the record also writes the
// fingerprint into it, so that everyone who reads the record trusts it.
// What is open of the connection or tunnel is closed at the end, so that
// the next use connects afresh under the new trust.
#include "base/lang.h"
#include "base/text.h"
#include "core/runtime/core.h"
#include "core/workspace/object_access.h"
#include "core/workspace/pins.h"
#include "core/workspace/pool.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"
#include "engines/tls.h"
#include "tunnel/host_key.h"

namespace rz {

namespace {

struct Owned {
  bool owned = false;
  std::string env_id;
};

Owned ownership(const CorePtr& core, const Ctx& ctx, std::string_view id) {
  auto ws = current_workspace(core->spaces, ctx);
  const WorkspaceObject* obj = find_object(ws->objects, id);
  if (!obj) return {};
  return {owns_object(*ws, *obj), obj->env_id};
}

// A certificate's SHA-256 fingerprint as people copy it: 64 hexadecimal
// digits, optionally in pairs joined by ":" or spaces, optionally after
// "sha256:". Anything else would be pinned as the hex letters it happens to
// hold, and the next connection would fail as a changed certificate.
bool cert_fingerprint_form(std::string_view text) {
  text = trim_space(text);
  if (text.size() > 7 && (text.starts_with("sha256:") || text.starts_with("SHA256:")))
    text.remove_prefix(7);
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != ' ') return false;
  }
  return normalize_pin(text).size() == 64;
}

// An SSH host key's SHA-256 fingerprint: "SHA256:" and 43 Base64 digits.
bool host_key_fingerprint_form(std::string_view text) {
  auto normal = tunnel::normalize_host_key(text);
  return normal && normal->size() == std::string_view("SHA256:").size() + 43;
}

}  // namespace

Task<Result<void>> conn_trust_cert(CorePtr core, Ctx ctx, std::string conn_id,
                                   std::string fingerprint) {
  if (!cert_fingerprint_form(fingerprint)) {
    co_return fail(RpcError::msg(ErrorCode::bad_request,
                                 tr("这不是证书的 SHA-256 指纹（64 位十六进制）",
                                    "That is not a certificate's SHA-256 fingerprint (64 "
                                    "hexadecimal digits)")));
  }
  const Owned own = ownership(core, ctx, conn_id);
  if (auto r = save_pin(*core->store, kCertPin, conn_id, fingerprint); !r)
    co_return fail(r.error());
  if (own.owned) {
    auto conn = resolve_connection(core, ctx, conn_id);
    if (!conn) co_return fail(std::move(conn.error()));
    conn->body.pinned_cert = fingerprint;
    std::optional<Json> write;
    if (conn->write) write = conn_write_json(*conn->write);
    auto saved = co_await save_edited_object(core, ctx, own.env_id, conn_id, "connection",
                                             conn_body_json(conn->body), write);
    if (!saved) co_return fail(std::move(saved.error()));
    if (auto r = co_await tree_refresh(core, ctx); !r) co_return fail(std::move(r.error()));
  }
  close_pooled_connection(*core, conn_id);
  co_return Result<void>{};
}

Task<Result<void>> tunnel_trust_host_key(CorePtr core, Ctx ctx, std::string tunnel_id,
                                         std::string fingerprint) {
  if (!host_key_fingerprint_form(fingerprint)) {
    co_return fail(RpcError::msg(ErrorCode::bad_request,
                                 tr("这不是主机密钥的 SHA256 指纹（SHA256: 加 43 个字符）",
                                    "That is not a host key's SHA256 fingerprint (SHA256: and 43 "
                                    "characters)")));
  }
  const Owned own = ownership(core, ctx, tunnel_id);
  if (auto r = save_pin(*core->store, kSshPin, tunnel_id, fingerprint); !r) {
    co_return fail(r.error());
  }
  if (own.owned) {
    if (auto body = resolve_tunnel(core, ctx, tunnel_id)) {
      const std::string env_id = ownership(core, ctx, tunnel_id).env_id;
      body->host_key = fingerprint;
      auto saved = co_await save_edited_object(core, ctx, env_id, tunnel_id, "tunnel",
                                               tunnel_body_json(*body), std::nullopt);
      if (!saved) co_return fail(std::move(saved.error()));
      if (auto r = co_await tree_refresh(core, ctx); !r) co_return fail(std::move(r.error()));
    }
  }
  // The engines through the tunnel go with it: their forward is gone.
  close_tunnel(*core, tunnel_id);
  co_return Result<void>{};
}

}  // namespace rz
