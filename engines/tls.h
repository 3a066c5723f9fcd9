// TLS negotiation and certificate pinning.
//
// Before a driver opens its real connection, the TLS step probes the server
// itself: does it speak TLS on this path, which chain does it present, and
// how far can that chain be trusted (built-in roots, the system's roots, or
// a pin the user accepted earlier). The answer is plain, a TlsPlan, or an
// EngineError (CertUnknown with the fingerprint for the user to trust,
// CertChanged when a pinned certificate was replaced).
//
// The probe's connection never carries the engine's traffic, so a plan is
// only worth something when the real session is held to it too. Every
// engine therefore checks its own session with the same decision:
//  - clients over OpenSSL that we configure (Redis, Beast, libcurl's
//    CURLOPT_SSL_CTX_FUNCTION) use `tls_client_config`, whose context runs
//    `strict_verify_callback`: the pinned leaf is accepted by fingerprint,
//    anything else must verify against the system roots for the server name;
//  - clients that only hand out the peer certificate after the handshake
//    (libpq's PQsslStruct, libmongoc, libcurl's CURLINFO_CERTINFO) call
//    `check_peer_chain` or `check_peer_ssl` before sending a password or a
//    statement, and drop the connection on an error.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_handle.h"
#include "base/exec.h"
#include "engines/errors.h"
#include "engines/model.h"

namespace rz {

enum class TlsProbe : std::uint8_t { Postgres = 0, MySql = 1, Https = 2, Redis = 3, Http = 4 };

struct ProbeOutcome {
  bool tls = false;
  std::string reason;              // NoTls
  std::vector<std::string> chain;  // Tls: DER certificates, leaf first, never empty
};

// A set of trusted root certificates, loaded once and shared read-only.
class RootSet {
 public:
  ~RootSet();
  RootSet(const RootSet&) = delete;
  RootSet& operator=(const RootSet&) = delete;

  // Every certificate of a PEM bundle; unreadable entries are skipped.
  static std::shared_ptr<const RootSet> from_pem(std::string_view pem);
  // The operating system's trusted roots (OpenSSL's default locations,
  // which honour SSL_CERT_FILE and SSL_CERT_DIR).
  static std::shared_ptr<const RootSet> system();

  X509_STORE* store() const { return store_; }
  std::size_t size() const { return count_; }

 private:
  struct Key {};

 public:
  explicit RootSet(Key);

 private:
  X509_STORE* store_;
  std::size_t count_ = 0;
};

// The two root sets a decision is made against. The defaults are the
// process-wide sets, created on first use; tests pass their own.
struct TrustAnchors {
  std::shared_ptr<const RootSet> builtin;
  std::shared_ptr<const RootSet> system;
};
const TrustAnchors& default_trust_anchors();

// The plain answer is an empty optional.
using TlsDecision = std::optional<TlsPlan>;

// The mode the TLS step runs under. A usable pin is a trust decision the
// user already made about this server's certificate, so the connection is
// held to TLS whatever its own mode says: a server that stops offering TLS
// is refused (TlsRequired), never talked to in plain text.
TlsMode effective_tls_mode(const ConnectSpec& spec);

// The whole TLS step, run on the blocking pool (its waits are bounded by
// the connection's time limit). Plain is answered only when TLS is disabled
// or, under Prefer, when the server does not offer it (PostgreSQL's N, a
// MySQL greeting without CLIENT_SSL, a plain-text answer to the Redis or
// HTTP pre-check). Once the server has agreed to TLS, a handshake that
// fails, stalls or shows no certificate is an error (Connect, or Timeout),
// never a reason to go on without TLS.
Task<EngineResult<TlsDecision>> negotiate_tls(Executor blocking, ConnectSpec spec, TlsProbe probe,
                                              TrustAnchors anchors = default_trust_anchors());
// The same, blocking the calling thread.
EngineResult<TlsDecision> negotiate_tls_blocking(const ConnectSpec& spec, TlsProbe probe,
                                                 const TrustAnchors& anchors);
EngineResult<ProbeOutcome> probe_tls(const ConnectSpec& spec, TlsProbe probe);
EngineResult<TlsDecision> decide_tls(const ConnectSpec& spec, const ProbeOutcome& outcome,
                                     const TrustAnchors& anchors);

// SHA-256 of the DER bytes as 64 lower-case hex digits.
std::string cert_fingerprint(std::string_view der);
// The pin reduced to lower-case hex digits ("SHA256:" prefix and separators
// dropped); empty when it holds none.
std::string normalize_pin(std::string_view pin);

struct CertSubject {
  std::string subject;  // "CN=..., O=..." or "(no subject)" / "(unparsable certificate)"
  bool self_signed = false;
};
CertSubject cert_subject(std::string_view der);

// The chain (leaf first) verifies for the server name against the roots now.
bool chain_verifies(const RootSet& roots, std::span<const std::string> chain,
                    std::string_view server_name);

struct TlsServerName {
  std::string name;  // without brackets
  bool ip = false;
};
EngineResult<TlsServerName> tls_server_name(std::string_view name);

// What a real session must be checked against: the pin of a "pinned" plan,
// otherwise the system roots and the server name.
struct SessionTrust {
  std::optional<std::string> pinned;
  TlsServerName server_name;
  std::shared_ptr<const RootSet> roots;
};
EngineResult<SessionTrust> session_trust(const ConnectSpec& spec, const TlsPlan& plan,
                                         const TrustAnchors& anchors = default_trust_anchors());

using SslCtxPtr = CHandle<SSL_CTX, SSL_CTX_free>;

// A client context (TLS 1.2 and 1.3) that verifies every handshake with
// `strict_verify_callback` for the trust of `plan`; with `http`, ALPN
// offers exactly "http/1.1". Each SSL made from it still needs
// `configure_ssl` for the server name indication.
EngineResult<SslCtxPtr> tls_client_config(const ConnectSpec& spec, const TlsPlan& plan, bool http,
                                          const TrustAnchors& anchors = default_trust_anchors());
// Sets the server name indication (DNS names only) on one connection.
void configure_ssl(SSL* ssl, const SessionTrust& trust);
// The verify callback of contexts from tls_client_config; usable with
// SSL_CTX_set_verify or SSL_set_verify on any SSL made from such a context.
int strict_verify_callback(int preverify_ok, X509_STORE_CTX* ctx);

// After-the-handshake check for clients that give out the peer chain (DER,
// leaf first): the pin must match the leaf, or the chain must verify for
// the name. CertChanged or CertUnknown otherwise.
EngineResult<void> check_peer_chain(const SessionTrust& trust, std::span<const std::string> chain);
EngineResult<void> check_peer_ssl(const SessionTrust& trust, const SSL* ssl);

}  // namespace rz
