// Pooled tunnels, the SSH settings of a tunnel record and the connect
// input of a connection.
#include "core/workspace/tunnel_pool.h"

#include <charconv>
#include <vector>

#include "base/lang.h"
#include "base/text.h"
#include "core/runtime/core.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/pins.h"
#include "core/workspace/pool.h"

namespace rz {

namespace {

// "a:1,b,c:3" with `default_port` where a member names none.
std::vector<tunnel::Target> host_list(std::string_view hosts, std::uint16_t default_port) {
  std::vector<tunnel::Target> out;
  while (!hosts.empty()) {
    auto comma = hosts.find(',');
    std::string_view item = hosts.substr(0, comma);
    hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    tunnel::Target t{std::string(item), default_port};
    const auto colon = item.rfind(':');
    // A bracketed IPv6 address keeps its colons.
    if (colon != std::string_view::npos && item.find(']', colon) == std::string_view::npos &&
        (item.front() == '[' || item.find(':') == colon)) {
      unsigned port = 0;
      auto digits = item.substr(colon + 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec == std::errc() && p == digits.data() + digits.size() && port > 0 && port < 65536) {
        t.host = std::string(item.substr(0, colon));
        t.port = static_cast<std::uint16_t>(port);
      }
    }
    if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') {
      t.host = t.host.substr(1, t.host.size() - 2);
    }
    out.push_back(std::move(t));
  }
  return out;
}

TlsMode tls_mode_of(std::string_view text) {
  if (text == "require") return TlsMode::Require;
  if (text == "disable") return TlsMode::Disable;
  return TlsMode::Prefer;
}

}  // namespace

Result<tunnel::SshSettings> ssh_settings(LocalStore& store,
                                         const std::optional<std::string>& tunnel_id,
                                         const TunnelBody& body) {
  tunnel::SshSettings s;
  s.host = body.host;
  s.port = body.port;
  s.user = body.user;
  if (body.uses_key()) {
    if (!body.private_key) {
      return fail(RpcError::msg(ErrorCode::bad_request,
                                tr("隧道没有保存私钥", "No private key is saved for this tunnel")));
    }
    s.credential = tunnel::KeyAuth{*body.private_key, body.passphrase};
  } else {
    s.credential = tunnel::PasswordAuth{body.password.value_or("")};
  }
  if (body.host_key) {
    s.expected_host_key = body.host_key;
  } else if (tunnel_id) {
    s.expected_host_key = load_pin(store, kSshPin, *tunnel_id);
  }
  return s;
}

Task<Result<std::shared_ptr<tunnel::Tunnel>>> pooled_tunnel(CorePtr core, Ctx ctx,
                                                            std::string tunnel_id) {
  const std::string ws = current_workspace_id(core->spaces, ctx);
  const std::string key = tunnel_id + "|" + ws;
  auto& pool = core->pool;
  if (auto t = pool.tunnel(key)) co_return t;
  auto turn = co_await pool.open_turn("tunnel|" + key);
  if (auto t = pool.tunnel(key)) co_return t;

  auto body = resolve_tunnel(core, ctx, tunnel_id);
  if (!body) co_return fail(std::move(body.error()));
  auto settings = ssh_settings(*core->store, tunnel_id, *body);
  if (!settings) co_return fail(std::move(settings.error()));

  set_live_state(*core, "tunnel", tunnel_id, "connecting", std::nullopt, ws);
  auto opened = co_await tunnel::test_ssh_session(std::move(*settings));
  if (!opened) {
    auto err = tunnel_error_to_rpc(opened.error(), tunnel_id);
    set_live_state(*core, "tunnel", tunnel_id, "error", err, ws);
    co_return fail(std::move(err));
  }
  std::shared_ptr<tunnel::Tunnel> replaced = pool.put_tunnel(key, *opened);
  if (replaced && replaced != *opened) co_await replaced->close();
  set_live_state(*core, "tunnel", tunnel_id, "open", std::nullopt, ws);
  // The shown state follows the session: when it drops, the tunnel and the
  // connections through it read "error" at once (their engines leave the
  // pool, so the next use opens them again through a session set up
  // again); when setting it up again fails, the tunnel says why; when that
  // succeeds, it reads "open". The core owns the pool that owns the
  // tunnel, so the observer holds the core weakly.
  std::weak_ptr<Core> weak = core;
  (*opened)->on_session_change(
      [weak, tunnel_id, ws, key](const std::optional<tunnel::TunnelError>& err) {
        auto c = weak.lock();
        if (!c) return;
        if (err) {
          const RpcError e = tunnel_error_to_rpc(*err, tunnel_id);
          set_live_state(*c, "tunnel", tunnel_id, "error", e, ws);
          drop_tunnel_engines(*c, key, e, ws);
        } else {
          set_live_state(*c, "tunnel", tunnel_id, "open", std::nullopt, ws);
        }
      });
  co_return std::move(*opened);
}

Task<Result<void>> tunnel_connect(CorePtr core, Ctx ctx, std::string tunnel_id) {
  auto t = co_await pooled_tunnel(std::move(core), std::move(ctx), std::move(tunnel_id));
  if (!t) co_return fail(std::move(t.error()));
  co_return Result<void>{};
}

Task<Result<ConnectPlan>> open_tunnel_for_pool(CorePtr core, Ctx ctx, ResolvedConnection conn,
                                               Account account, std::optional<std::string> conn_id,
                                               std::optional<std::string> database) {
  const ConnBody& body = conn.body;
  auto kind = engine_kind_of(body.kind);
  if (!kind) co_return fail(std::move(kind.error()));
  ConnectPlan plan;
  ConnectSpec& spec = plan.spec;
  spec.kind = *kind;
  spec.host = body.host;
  spec.port = body.port;
  spec.database = present(database) ? database : body.database;
  spec.user = std::move(account.user);
  spec.password = std::move(account.password);
  spec.pinned_cert = body.pinned_cert;
  if (!present(spec.pinned_cert) && conn_id) {
    spec.pinned_cert = load_pin(*core->store, kCertPin, *conn_id);
  }
  spec.options = body.options.is_object() ? body.options : Json::object();
  if (body.es_api_key) spec.options["apiKey"] = *body.es_api_key;
  spec.timeout_ms = 15000;
  spec.tls_mode =
      present(spec.pinned_cert) || conn.env.require_tls ? TlsMode::Require : tls_mode_of(body.tls);
  if (conn.env.require_tls) {
    plan.tls_cause = TlsCause::environment;
  } else if (present(spec.pinned_cert)) {
    plan.tls_cause = TlsCause::pin;
  } else if (spec.tls_mode == TlsMode::Require) {
    plan.tls_cause = TlsCause::setting;
  }
  if (!body.tunnel_id) co_return plan;

  const std::string tunnel_id = *body.tunnel_id;
  auto t = co_await pooled_tunnel(core, ctx, tunnel_id);
  if (!t) co_return fail(std::move(t.error()));
  plan.tunnel = *t;
  plan.tunnel_key = tunnel_id + "|" + current_workspace_id(core->spaces, ctx);

  auto targets = host_list(body.host, body.port ? body.port : 27017);
  const bool mongo = spec.kind == EngineKind::Mongo;
  if (mongo && option_bool(spec, "srv").value_or(false)) {
    // The members of a DNS seed list are only known after a lookup that
    // the SSH host would have to make; nothing here can ask it to.
    co_return fail(tunnel_error_to_rpc(
        tunnel::TunnelError::forward("a DNS seed list (srv) can't be reached through an SSH "
                                     "tunnel: list the hosts instead"),
        tunnel_id));
  }
  if (mongo && targets.size() > 1) {
    auto proxy = co_await plan.tunnel->socks_proxy(targets);
    if (!proxy) co_return fail(tunnel_error_to_rpc(proxy.error(), tunnel_id));
    spec.proxy = SocksProxy{proxy->host, proxy->user, proxy->password, proxy->port};
    co_return plan;
  }
  if (targets.empty()) targets.push_back({body.host, body.port});
  auto local = co_await plan.tunnel->forward(targets.front().host, targets.front().port);
  if (!local) co_return fail(tunnel_error_to_rpc(local.error(), tunnel_id));
  spec.tls_name = targets.front().host;
  spec.host = "127.0.0.1";
  spec.port = *local;
  if (mongo) spec.options["directConnection"] = true;
  co_return plan;
}

std::pair<std::string, std::uint16_t> shown_address(const ConnectPlan& plan,
                                                    const std::string& body_host,
                                                    std::uint16_t body_port) {
  if (!plan.tunnel && !plan.spec.proxy) return {plan.spec.host, plan.spec.port};
  return {body_host, body_port};
}

}  // namespace rz
