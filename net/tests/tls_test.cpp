// The client's TLS: the system's CA store by default, and a caller's own
// check of the peer's chain that decides inside the handshake, so that a
// refused server never sees a byte of the request.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "net/http.h"
#include "tests/support/loopback.h"

namespace rz::net {
namespace {

// A TLS server on loopback with a fresh self-signed certificate, answering
// "ok" to each request; it counts the request bytes it read.
class TlsServer {
 public:
  TlsServer() {
    // The server writes through OpenSSL's socket BIO, which does not ask
    // the kernel to spare it a signal when the client has gone.
    std::signal(SIGPIPE, SIG_IGN);
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    auto l = rz::testing::listen_loopback();
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string der() const {
    unsigned char* out = nullptr;
    int len = i2d_X509(cert_, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return s;
  }
  std::size_t request_bytes() const { return request_bytes_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conn_ = c;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string in;
        char buf[4096];
        for (;;) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request_bytes_ += static_cast<std::size_t>(n);
          in.append(buf, static_cast<std::size_t>(n));
          if (in.find("\r\n\r\n") != std::string::npos) {
            in.clear();
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
          }
        }
      }
      ERR_clear_error();
      SSL_free(ssl);
      conn_ = -1;
      ::close(c);
    }
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> request_bytes_{0};
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.overall_limit = std::chrono::seconds(10);
  return r;
}

TEST(HttpTls, ACallersCheckDecidesInsideTheHandshake) {
  TlsServer server;
  HttpClient client;

  // The system's store does not know a self-signed certificate.
  auto plain = client.fetch_blocking(get(server.url()));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, HttpFailure::Kind::tls);
  EXPECT_EQ(server.request_bytes(), 0u);

  // Refused by the caller: the request (its credentials too) never leaves.
  auto refused = get(server.url());
  refused.headers = {"Authorization: Bearer secret"};
  PeerChain seen;
  refused.peer_check = [&](const PeerChain& chain) {
    seen = chain;
    return false;
  };
  auto no = client.fetch_blocking(std::move(refused));
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().kind, HttpFailure::Kind::tls);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], server.der());
  EXPECT_EQ(server.request_bytes(), 0u);

  // Accepted by the caller, for every request of the pool.
  for (int i = 0; i < 2; ++i) {
    auto accepted = get(server.url());
    accepted.peer_check = [&](const PeerChain& chain) {
      return chain.size() == 1 && chain[0] == server.der();
    };
    auto yes = client.fetch_blocking(std::move(accepted));
    ASSERT_TRUE(yes) << yes.error().text();
    EXPECT_EQ(yes->body, "ok");
  }
  EXPECT_GT(server.request_bytes(), 0u);
}

}  // namespace
}  // namespace rz::net
