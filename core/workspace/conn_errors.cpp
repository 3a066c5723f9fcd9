/*
 * Turns failures of the engine and of the SSH tunnel into the RpcError records that callers
 * receive, giving each kind an error code, a message in Chinese or English and, for certificate
 * and host-key refusals, a JSON payload with the fingerprints. connect_error and
 * tunnel_error_to_rpc are independent switches over the two sources. name_address is a separate
 * step on a finished RpcError: it looks at the code already set there, so it belongs after a
 * conversion. Nothing is stored between calls.
 */
#include "core/workspace/conn_errors.h"

#include "base/lang.h"

namespace rz {

namespace {

// Picks the sentence that names the rule behind the TLS demand; the code is tls_required in each
// case. `environment` breaks out of the switch to the return at the end, which also covers a value
// outside the enumerators.
RpcError tls_required_error(TlsCause cause) {
  switch (cause) {
    case TlsCause::environment:
      break;
    case TlsCause::pin:
      return RpcError::msg(ErrorCode::tls_required,
                           tr("这个连接固定了服务器证书，必须用 TLS，但服务器没有提供加密连接",
                              "This connection has a pinned certificate, so it needs TLS, but the "
                              "server offers no encrypted connection"));
    case TlsCause::setting:
      return RpcError::msg(ErrorCode::tls_required,
                           tr("这个连接设为必须用 TLS，但服务器没有提供加密连接",
                              "This connection is set to require TLS, but the server offers no "
                              "encrypted connection"));
    case TlsCause::address:
      return RpcError::msg(ErrorCode::tls_required,
                           tr("这个地址要求 TLS（https），但服务器没有提供加密连接",
                              "This address asks for TLS (https), but the server offers no "
                              "encrypted connection"));
  }
  return RpcError::msg(ErrorCode::tls_required,
                       tr("这个环境要求 TLS，但服务器没有提供加密连接",
                          "This environment requires TLS, but the server offers no encrypted "
                          "connection"));
}

}  // namespace

// Takes the error by value so that its message can be moved into the result. TlsRequired,
// CertUnknown, CertChanged and Timeout drop the engine's text for a fixed one; the other kinds
// pass it on. `cause` is read for TlsRequired alone.
RpcError connect_error(EngineError e, TlsCause cause) {
  switch (e.kind) {
    case EngineErrorKind::Connect:
      return RpcError::make(ErrorCode::connect, std::move(e.message));
    case EngineErrorKind::Auth:
      return RpcError::make(ErrorCode::auth, std::move(e.message));
    case EngineErrorKind::Query:
      return RpcError::make(ErrorCode::query, std::move(e.message));
    case EngineErrorKind::TlsRequired:
      return tls_required_error(cause);
    case EngineErrorKind::CertUnknown:
      return RpcError::with_data(
          RpcError::msg(ErrorCode::cert_unknown,
                        tr("服务器证书不受信任：首次连接请核对指纹后信任",
                           "The server certificate isn't trusted: check its fingerprint and trust "
                           "it on first connect")),
          Json{{"fingerprint", e.fingerprint},
               {"subject", e.subject},
               {"selfSigned", e.self_signed}});
    // Carries both fingerprints under a code of its own, so that a caller can tell a changed
    // certificate from one seen for the first time.
    case EngineErrorKind::CertChanged:
      return RpcError::with_data(
          RpcError::msg(ErrorCode::cert_changed,
                        tr("服务器证书指纹变了——可能有中间人，已拒绝连接",
                           "The server certificate changed — possible man-in-the-middle; "
                           "connection refused")),
          Json{{"expected", e.expected}, {"got", e.got}});
    case EngineErrorKind::ReadOnly:
      return RpcError::make(ErrorCode::read_only, std::move(e.message));
    case EngineErrorKind::Unsupported:
      return RpcError::make(ErrorCode::unsupported, std::move(e.message));
    case EngineErrorKind::Parse:
      return RpcError::make(ErrorCode::parse, std::move(e.message));
    case EngineErrorKind::Timeout:
      return RpcError::msg(ErrorCode::timeout, tr("超时", "Timed out"));
  }
  // Reached only by a kind that the switch doesn't list. With no default label there, a compiler
  // can warn when a new enumerator lacks a case.
  return RpcError::make(ErrorCode::connect, std::move(e.message));
}

RpcError name_address(RpcError error, std::string_view host, std::uint16_t port) {
  // Port 0 or an empty host means there is no address to name.
  if (error.code != ErrorCode::connect || host.empty() || port == 0) return error;
  // A single colon isn't in this list because a bare IPv6 address contains colons. The comma rules
  // out a list of hosts, the slash a path.
  if (host.find("://") != std::string_view::npos || host.find('@') != std::string_view::npos ||
      host.find('/') != std::string_view::npos || host.find(',') != std::string_view::npos) {
    return error;
  }
  const std::string port_text = std::to_string(port);
  if (error.message.find(host) != std::string::npos &&
      error.message.find(port_text) != std::string::npos) {
    return error;
  }
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with 5432 gives
  // "[::1]:5432", and "[::1]" isn't bracketed twice.
  const bool v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  const std::string address =
      (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + port_text;
  error.message =
      tr("无法连接 " + address + "：", "Could not connect to " + address + ": ") + error.message;
  return error;
}

// Connect, Forward and Dropped share the code connect and differ only in the prefix before the
// tunnel's own text. The tunnel id goes into the two host-key payloads alone, where the answer has
// to say which tunnel's key is meant.
RpcError tunnel_error_to_rpc(const tunnel::TunnelError& e, std::string_view tunnel_id) {
  using Kind = tunnel::TunnelError::Kind;
  switch (e.kind) {
    case Kind::Connect:
      return RpcError::make(ErrorCode::connect,
                            tr("SSH 连接失败：", "SSH connection failed: ") + e.text);
    case Kind::Auth:
      return RpcError::make(ErrorCode::auth, tr("SSH 登录失败：", "SSH sign-in failed: ") + e.text);
    case Kind::HostKeyUnknown:
      return RpcError::with_data(
          RpcError::msg(ErrorCode::hostkey_unknown,
                        tr("首次连接这台 SSH 服务器：请核对主机指纹后信任",
                           "First connection to this SSH server: check the host key fingerprint "
                           "and trust it")),
          Json{{"fingerprint", e.got}, {"tunnelId", tunnel_id}});
    case Kind::HostKeyChanged:
      return RpcError::with_data(
          RpcError::msg(ErrorCode::hostkey_changed,
                        tr("SSH 主机指纹变了——可能有中间人，已拒绝连接",
                           "The SSH host key changed — possible man-in-the-middle; connection "
                           "refused")),
          Json{{"expected", e.expected}, {"got", e.got}, {"tunnelId", tunnel_id}});
    case Kind::Forward:
      return RpcError::make(ErrorCode::connect,
                            tr("SSH 端口转发失败：", "SSH port forwarding failed: ") + e.text);
    case Kind::Dropped:
      return RpcError::make(ErrorCode::connect,
                            tr("SSH 隧道断开了：", "The SSH tunnel failed: ") + e.text);
  }
  return RpcError::make(ErrorCode::connect, e.text);
}

}  // namespace rz
