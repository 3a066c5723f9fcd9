// Where the real test servers are. scripts/peers starts them and writes
// their details as KEY=VALUE lines to $RZ_PEERS_DIR/peers.env; a test that
// needs a server and finds no such file ends with RZ_REQUIRE_PEERS (or
// RZ_MISSING_PEER): skipped here, failed under CI.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <source_location>
#include <sstream>
#include <string>

#include "engines/tls.h"
#include "tests/support/missing_peer.h"
#include "tests/support/peers_env.h"

namespace rz::testing {

// A whole file's text (fixtures, certificates); empty when unreadable.
inline std::string read_file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fingerprint, as the TLS layer writes it, of the certificate in a PEM
// file (the test servers' certificates); empty when it can't be read.
inline std::string pem_file_fingerprint(const std::string& path) {
  const std::string pem = read_file_text(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "";
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out =
      len > 0 ? cert_fingerprint(std::string_view(reinterpret_cast<char*>(der), len)) : "";
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Holds a named lock shared by every test process on the same peers, for
// as long as it lives. ctest runs each test in a process of its own, in
// parallel: tests that build and drop the same database or schema take the
// same name, so one never drops what another is using.
class PeerLock {
 public:
  explicit PeerLock(const std::string& name) {
    const char* dir = std::getenv("RZ_PEERS_DIR");
    if (dir == nullptr || *dir == '\0') return;
    fd_ = ::open((std::string(dir) + "/lock-" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PeerLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  PeerLock(const PeerLock&) = delete;
  PeerLock& operator=(const PeerLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace rz::testing

#define RZ_NO_PEERS_TEXT \
  "no test servers: set RZ_PEERS_DIR to a folder holding peers.env (scripts/peers start)"

namespace rz::testing {

// The details, for a fixture's SetUp or a test: when there are none it ends
// the test (skipped here, failed under CI), reported at the caller's line.
inline Peers require_peers(std::source_location where = std::source_location::current()) {
  auto peers = load_peers();
  if (!peers) missing_peer(where.file_name(), static_cast<int>(where.line()), RZ_NO_PEERS_TEXT);
  return std::move(*peers);
}

}  // namespace rz::testing

// Declares `peers` (the loaded details), or ends the test when there are none.
#define RZ_REQUIRE_PEERS(peers)                   \
  const auto peers = ::rz::testing::load_peers(); \
  if (!peers) RZ_MISSING_PEER(RZ_NO_PEERS_TEXT)

// Loads the details into `peers`, a fixture's member, or ends the test when
// there are none.
#define RZ_LOAD_PEERS(peers)           \
  peers = ::rz::testing::load_peers(); \
  if (!peers) RZ_MISSING_PEER(RZ_NO_PEERS_TEXT)
