// TLS negotiation against real TLS servers on loopback threads, with
// certificates made in the fixture: a trusted chain, an unknown self-signed
// certificate, a pin, a changed pin, a wrong name, an expired certificate;
// and the strict checks that hold the real session to the probe's decision.
#include "engines/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "base/c_handle.h"
#include "base/text.h"
#include "tests/support/loopback.h"

namespace rz {
namespace {

using Key = CHandle<EVP_PKEY, EVP_PKEY_free>;
using Cert = CHandle<X509, X509_free>;

// Makes a fresh P-256 key on each call, so two certificates share a key only when the same handle
// is passed for both.
Key new_key() { return Key(EVP_EC_gen("P-256")); }

struct CertSpec {
  std::vector<std::pair<std::string, std::string>> subject;  // short name, value
  std::string san;                                           // "DNS:localhost,IP:127.0.0.1"
  // Picks the extensions make_cert adds: true gives CA:TRUE and the right to sign certificates,
  // false gives a plain leaf.
  bool ca = false;
  // Both limits count days from now, negative for the past. The defaults run from yesterday to 30
  // days ahead; -30 and -1 give a certificate that ran out a day ago.
  long not_before_days = -1;
  long not_after_days = 30;
};

// Signed by `issuer`/`issuer_key`, or self-signed when they are null.
Cert make_cert(const CertSpec& s, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // Static and atomic, so each certificate in the process gets its own serial number even when
  // issuer and subject repeat.
  static std::atomic<long> serial{1};
  Cert c(X509_new());
  // X.509 counts versions from zero, so 2 means version 3, the one that may carry the extensions
  // added below.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), s.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), s.not_after_days * 86400);
  X509_set_pubkey(c.get(), key);
  // This name belongs to the certificate and is edited in place, so it must not be freed here.
  X509_NAME* name = X509_get_subject_name(c.get());
  for (const auto& [k, v] : s.subject) {
    X509_NAME_add_entry_by_txt(name, k.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
  }
  // The name is copied at this call, so a self-signed certificate must have its subject entries
  // added first; otherwise issuer and subject would differ.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  // X509_add_ext stores its own copy, which is why the extension built from the text is freed at
  // once.
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (s.ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!s.san.empty()) add(NID_subject_alt_name, s.san);
  // Signing comes last because the signature covers the name, dates, key and extensions set above.
  // Without an issuer key the certificate's own key signs.
  X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

// Writes to a memory BIO and copies the text out before BIO_free, because BIO_get_mem_data only
// points into the BIO's buffer.
std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string der_of(X509* c) {
  // The first call only measures. The second writes through `p`, which i2d_X509 moves forward, so
  // the start of the buffer is kept in `der`.
  int n = i2d_X509(c, nullptr);
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(c, &p);
  return der;
}

// A loopback server: optional PostgreSQL-style prelude, then a TLS
// handshake with the given certificate, then a short reply.
class TlsServer {
 public:
  // Tls starts the handshake at once; PgYes and PgNo first read an eight-byte request and answer S
  // or N; RedisPlain answers +PONG to whatever arrives and never reaches TLS.
  enum class Mode { Tls, PgYes, PgNo, RedisPlain };

  // The socket listens before the thread starts, so port() is valid and clients can connect as
  // soon as the constructor returns. The certificate, key and extra chain entry are not consumed:
  // the caller keeps its handles.
  TlsServer(Mode mode, X509* cert, EVP_PKEY* key, X509* chain_extra = nullptr) : mode_(mode) {
    ::signal(SIGPIPE, SIG_IGN);  // the probe closes right after its handshake
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    // With no certificate the context stays empty, so a Tls server accepts the connection but
    // cannot finish a handshake.
    if (cert) {
      SSL_CTX_use_certificate(ctx_.get(), cert);
      SSL_CTX_use_PrivateKey(ctx_.get(), key);
      if (chain_extra) SSL_CTX_add1_chain_cert(ctx_.get(), chain_extra);
    }
    const auto listener = testing::listen_loopback();
    listen_fd_ = listener.fd;
    port_ = listener.port;
    // Started last, because serve() reads mode_, ctx_ and listen_fd_ without a lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // Set before the listener is shut down, so that the loop in serve() ends whether the thread is
    // blocked in accept or busy with a client. The join below then waits for the current
    // connection to finish.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Serves one connection at a time until accept fails or stop_ is set. Some tests connect several
  // times to the same server, as a Redis negotiation may do for its plain check and its probe.
  void serve() {
    while (!stop_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      handle(fd);
      ::close(fd);
    }
  }
  void handle(int fd) {
    // A client that sends nothing holds the thread for at most five seconds per read, which also
    // limits how long the destructor's join can take.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (mode_ == Mode::RedisPlain) {
      char buf[64];
      if (::recv(fd, buf, sizeof buf, 0) > 0) (void)!::send(fd, "+PONG\r\n", 7, MSG_NOSIGNAL);
      return;
    }
    if (mode_ == Mode::PgYes || mode_ == Mode::PgNo) {
      char req[8];
      // MSG_WAITALL gathers the full eight bytes of the request; a shorter read means the client
      // left, and the connection is dropped unanswered.
      if (::recv(fd, req, 8, MSG_WAITALL) != 8) return;
      const char answer = mode_ == Mode::PgYes ? 'S' : 'N';
      (void)!::send(fd, &answer, 1, MSG_NOSIGNAL);
      if (mode_ == Mode::PgNo) return;
    }
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    // The greeting is sent only after a completed handshake. A client that refuses the certificate
    // makes SSL_accept fail, and the connection simply closes.
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "hello", 5);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  Mode mode_;
  SslCtxPtr ctx_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Certificates shared by the tests: one CA and leaves of each kind.
struct Pki {
  // Members are initialised in the order they are declared, so the keys must stay above the
  // certificates that use them, and `ca` above the leaves it signs.
  Key ca_key = new_key(), leaf_key = new_key(), self_key = new_key(), other_key = new_key();
  Cert ca = make_cert({{{"CN", "Rozuzover Test CA"}, {"O", "Rozuzover"}}, "", true, -1, 365},
                      ca_key.get(), nullptr, nullptr);
  // Carries both a DNS and an IP name, so it would match by host name or by loopback address.
  Cert good = make_cert({{{"CN", "localhost"}}, "DNS:localhost,IP:127.0.0.1"}, leaf_key.get(),
                        ca.get(), ca_key.get());
  // Signed by the same CA and within its dates, so the name is the only thing that can make it
  // fail.
  Cert wrong_name = make_cert({{{"CN", "other.example"}}, "DNS:other.example"}, leaf_key.get(),
                              ca.get(), ca_key.get());
  // Has the right name and issuer, but its validity ran from 30 days ago to one day ago.
  Cert expired = make_cert({{{"CN", "localhost"}}, "DNS:localhost", false, -30, -1}, leaf_key.get(),
                           ca.get(), ca_key.get());
  Cert self = make_cert({{{"CN", "selfie"}, {"O", "Rozuzover Test"}}, "DNS:localhost"},
                        self_key.get(), nullptr, nullptr);
  // Same common name as `self` but another key, so the fingerprint differs: a replaced certificate
  // that looks alike by name.
  Cert other_self =
      make_cert({{{"CN", "selfie"}}, "DNS:localhost"}, other_key.get(), nullptr, nullptr);
  // The built-in set is empty and the test CA stands in the system set, so a chain that verifies
  // here yields builtin_roots false.
  TrustAnchors anchors{RootSet::from_pem(""), RootSet::from_pem(pem_of(ca.get()))};
};

// Built once on first use and shared, so fingerprints stay the same across all tests in the
// process.
Pki& pki() {
  static Pki p;
  return p;
}

ConnectSpec spec_for(std::uint16_t port, TlsMode mode = TlsMode::Prefer) {
  ConnectSpec s;
  s.host = "127.0.0.1";
  s.tls_name = "localhost";
  s.port = port;
  s.timeout_ms = 3000;
  s.tls_mode = mode;
  return s;
}

TEST(TlsNegotiateTest, TrustDecisionsAgainstRealServers) {
  auto& p = pki();
  const std::string self_fp = cert_fingerprint(der_of(p.self.get()));
  {
    TlsServer s(TlsServer::Mode::Tls, p.good.get(), p.leaf_key.get());
    auto d = negotiate_tls_blocking(spec_for(s.port()), TlsProbe::Https, p.anchors);
    ASSERT_TRUE(d.has_value()) << d.error();
    ASSERT_TRUE(d->has_value());
    // Expects the leaf's fingerprint, trust "ca", and builtin_roots false because only the system
    // set holds the CA.
    EXPECT_EQ(**d, (TlsPlan{cert_fingerprint(der_of(p.good.get())), "ca", false}));
    // The same chain against the "built-in" set gives builtin_roots true.
    TrustAnchors as_builtin{p.anchors.system, RootSet::from_pem("")};
    auto b = negotiate_tls_blocking(spec_for(s.port()), TlsProbe::Https, as_builtin);
    EXPECT_TRUE(b && *b && (*b)->builtin_roots);
  }
  {
    TlsServer s(TlsServer::Mode::Tls, p.self.get(), p.self_key.get());
    auto d = negotiate_tls_blocking(spec_for(s.port()), TlsProbe::Https, p.anchors);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, EngineErrorKind::CertUnknown);
    EXPECT_EQ(d.error().fingerprint, self_fp);
    EXPECT_EQ(d.error().subject, "CN=selfie, O=Rozuzover Test");
    EXPECT_TRUE(d.error().self_signed);
    EXPECT_EQ((*d.error().data())["fingerprint"], self_fp);

    // Trusted once: the pin, written in upper case with colons and a prefix.
    std::string pin = "SHA256:";
    // Rebuilds the fingerprint two digits at a time, so "ab12" would become "SHA256:AB:12";
    // normalize_pin must bring it back to the plain form before it can match.
    for (std::size_t i = 0; i < self_fp.size(); i += 2) {
      if (i) pin += ":";
      pin += ascii_upper(self_fp[i]);
      pin += ascii_upper(self_fp[i + 1]);
    }
    auto spec = spec_for(s.port(), TlsMode::Require);
    spec.pinned_cert = pin;
    auto pinned = negotiate_tls_blocking(spec, TlsProbe::Https, p.anchors);
    ASSERT_TRUE(pinned && *pinned) << (pinned ? "plain" : pinned.error().fmt());
    EXPECT_EQ(**pinned, (TlsPlan{self_fp, "pinned", false}));

    spec.pinned_cert = "zz";  // no hex digit: counts as no pin
    EXPECT_EQ(negotiate_tls_blocking(spec, TlsProbe::Https, p.anchors).error().kind,
              EngineErrorKind::CertUnknown);
  }
  {
    // The server's certificate was replaced by another self-signed one.
    TlsServer s(TlsServer::Mode::Tls, p.other_self.get(), p.other_key.get());
    auto spec = spec_for(s.port());
    // The pin still names the old certificate, so the result must be CertChanged with both
    // fingerprints, not the CertUnknown that an unpinned server gets.
    spec.pinned_cert = self_fp;
    auto d = negotiate_tls_blocking(spec, TlsProbe::Https, p.anchors);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, EngineErrorKind::CertChanged);
    EXPECT_EQ(d.error().expected, self_fp);
    EXPECT_EQ(d.error().got, cert_fingerprint(der_of(p.other_self.get())));
  }
  // Both leaves come from the trusted CA, so what fails is the name or the date. Their issuer
  // differs from their subject, hence self_signed is false.
  for (X509* bad : {p.wrong_name.get(), p.expired.get()}) {
    TlsServer s(TlsServer::Mode::Tls, bad, p.leaf_key.get());
    auto d = negotiate_tls_blocking(spec_for(s.port()), TlsProbe::Https, p.anchors);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, EngineErrorKind::CertUnknown);
    EXPECT_FALSE(d.error().self_signed);
    EXPECT_EQ(d.error().fingerprint, cert_fingerprint(der_of(bad)));
  }
}

TEST(TlsNegotiateTest, ProbesAndModes) {
  auto& p = pki();
  {
    TlsServer s(TlsServer::Mode::PgYes, p.good.get(), p.leaf_key.get());
    auto d = negotiate_tls_blocking(spec_for(s.port()), TlsProbe::Postgres, p.anchors);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->trust, "ca");
  }
  {
    // The same N answer gives two results: an empty decision under Prefer, which means plain text,
    // and TlsRequired under Require.
    TlsServer s(TlsServer::Mode::PgNo, nullptr, nullptr);
    auto plain = negotiate_tls_blocking(spec_for(s.port()), TlsProbe::Postgres, p.anchors);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->has_value());
    auto req =
        negotiate_tls_blocking(spec_for(s.port(), TlsMode::Require), TlsProbe::Postgres, p.anchors);
    EXPECT_EQ(req.error().kind, EngineErrorKind::TlsRequired);
  }
  {
    TlsServer s(TlsServer::Mode::RedisPlain, nullptr, nullptr);
    auto d = negotiate_tls_blocking(spec_for(s.port()), TlsProbe::Redis, p.anchors);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->has_value());
    // A pin holds the connection to TLS even under Prefer.
    auto spec = spec_for(s.port());
    spec.pinned_cert = cert_fingerprint(der_of(p.self.get()));
    EXPECT_EQ(negotiate_tls_blocking(spec, TlsProbe::Redis, p.anchors).error().kind,
              EngineErrorKind::TlsRequired);
  }
  {
    // A server that cannot complete a handshake (it holds no certificate):
    // an error for a probe that goes to TLS at once, never plain.
    TlsServer s(TlsServer::Mode::Tls, nullptr, nullptr);
    auto d = negotiate_tls_blocking(spec_for(s.port()), TlsProbe::Https, p.anchors);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, EngineErrorKind::Connect);
    EXPECT_TRUE(d.error().message.starts_with("TLS handshake failed: ")) << d.error();
  }
  // Disable sends nothing: nothing listens on the port, yet it answers plain.
  auto off = negotiate_tls_blocking(spec_for(1, TlsMode::Disable), TlsProbe::Postgres, p.anchors);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->has_value());
  // Same closed port as above, but Prefer has to connect, so the refusal comes back as a Connect
  // error.
  auto refused = negotiate_tls_blocking(spec_for(1), TlsProbe::Postgres, p.anchors);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Connect);
}

// A client handshake through a context made by tls_client_config.
bool session_handshake(SSL_CTX* ctx, const SessionTrust& trust, std::uint16_t port) {
  // release() gives up the handle's ownership, so this function closes the descriptor itself;
  // SSL_free leaves it open.
  const int fd = testing::connect_loopback(port).release();
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  configure_ssl(ssl, trust);
  SSL_set_fd(ssl, fd);
  const bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

TEST(TlsSessionTest, RealSessionIsHeldToTheProbesDecision) {
  auto& p = pki();
  TlsServer pinned_server(TlsServer::Mode::Tls, p.self.get(), p.self_key.get());
  TlsServer swapped_server(TlsServer::Mode::Tls, p.other_self.get(), p.other_key.get());
  TlsServer good_server(TlsServer::Mode::Tls, p.good.get(), p.leaf_key.get());
  TlsServer wrong_server(TlsServer::Mode::Tls, p.wrong_name.get(), p.leaf_key.get());

  // One spec serves all the handshakes below: it supplies the name to verify, while the port is
  // passed to session_handshake separately.
  const auto spec = spec_for(pinned_server.port());
  const TlsPlan pinned{cert_fingerprint(der_of(p.self.get())), "pinned", false};
  auto ctx = tls_client_config(spec, pinned, false, p.anchors);
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  auto trust = session_trust(spec, pinned, p.anchors);
  ASSERT_TRUE(trust.has_value());
  EXPECT_TRUE(session_handshake(ctx->get(), *trust, pinned_server.port()));
  // A server presenting another certificate (a man in the middle after the
  // probe) is refused by the session itself.
  EXPECT_FALSE(session_handshake(ctx->get(), *trust, swapped_server.port()));

  const TlsPlan ca{cert_fingerprint(der_of(p.good.get())), "ca", false};
  auto ca_ctx = tls_client_config(spec, ca, true, p.anchors);
  ASSERT_TRUE(ca_ctx.has_value());
  auto ca_trust = session_trust(spec, ca, p.anchors);
  // With "ca" trust the chain and the name decide. The next two servers fail on one each: a
  // CA-signed leaf for another name, then a self-signed one.
  EXPECT_TRUE(session_handshake(ca_ctx->get(), *ca_trust, good_server.port()));
  EXPECT_FALSE(session_handshake(ca_ctx->get(), *ca_trust, wrong_server.port()));
  EXPECT_FALSE(session_handshake(ca_ctx->get(), *ca_trust, pinned_server.port()));

  // Clients that hand out the chain after their own handshake.
  std::vector<std::string> self_chain{der_of(p.self.get())};
  std::vector<std::string> swapped_chain{der_of(p.other_self.get())};
  std::vector<std::string> good_chain{der_of(p.good.get())};
  EXPECT_TRUE(check_peer_chain(*trust, self_chain).has_value());
  auto changed = check_peer_chain(*trust, swapped_chain);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind, EngineErrorKind::CertChanged);
  EXPECT_TRUE(check_peer_chain(*ca_trust, good_chain).has_value());
  EXPECT_EQ(check_peer_chain(*ca_trust, swapped_chain).error().kind, EngineErrorKind::CertUnknown);
  // An empty chain is an error in itself and must never pass for lack of anything to compare.
  EXPECT_FALSE(check_peer_chain(*ca_trust, {}).has_value());
}

TEST(TlsCertTest, SubjectPinsAndNames) {
  auto k = new_key();
  auto odd =
      make_cert({{{"emailAddress", "a@b"}, {"serialNumber", "7"}}, ""}, k.get(), nullptr, nullptr);
  // Neither attribute is one that cert_subject prints, so a well-formed name still ends up as "(no
  // subject)".
  EXPECT_EQ(cert_subject(der_of(odd.get())).subject, "(no subject)");
  // The header announces five bytes but only four follow, so the very first element is refused.
  EXPECT_EQ(cert_subject("\x30\x05junk").subject, "(unparsable certificate)");
  auto ca = cert_subject(der_of(pki().good.get()));
  EXPECT_EQ(ca.subject, "CN=localhost");
  EXPECT_FALSE(ca.self_signed);

  // Trimmed, the prefix cut, the colons dropped and AB lowered, this leaves abcd0f.
  EXPECT_EQ(normalize_pin("  sha256:AB:cd:0f "), "abcd0f");
  EXPECT_EQ(normalize_pin("Sha256:ab"), "a256ab");  // only the two exact prefixes are cut
  EXPECT_EQ(normalize_pin("xyz"), "");
  EXPECT_EQ(cert_fingerprint("").size(), 64u);

  EXPECT_TRUE(tls_server_name("[::1]")->ip);
  EXPECT_TRUE(tls_server_name("10.0.0.1")->ip);
  EXPECT_EQ(tls_server_name("db.example.com")->name, "db.example.com");
  auto bad = tls_server_name("bad name!");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid TLS server name bad name!: "));
}

}  // namespace
}  // namespace rz
