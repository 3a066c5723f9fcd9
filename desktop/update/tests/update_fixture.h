// Test helpers for the updater: minisign keys made here with OpenSSL (no
// private key is ever stored), a small HTTP/1.1 server on 127.0.0.1 that
// serves fixed replies (whole, cut short, held or stalled), and a way to run
// a task to its end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/c_handle.h"
#include "base/exec.h"
#include "base/text.h"
#include "desktop/update/minisign.h"

namespace rz::update::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// An Ed25519 key in minisign's formats.
class TestKey {
 public:
  // Makes a fresh key pair and a random key id for each object, so two TestKeys differ in both.
  // The private half stays inside pkey_, and the 32 raw public bytes are copied to pub_ for the
  // key file.
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &raw) != 1)
      throw std::runtime_error("Ed25519 key generation failed");
    EVP_PKEY_CTX_free(ctx);
    pkey_.reset(raw);
    std::size_t len = pub_.size();
    EVP_PKEY_get_raw_public_key(raw, pub_.data(), &len);
    RAND_bytes(id_.data(), static_cast<int>(id_.size()));
  }
  // The same key id with another key: a signature of one must not pass the other.
  void set_key_id(const KeyId& id) { id_ = id; }
  const KeyId& key_id() const { return id_; }

  std::string public_key_file() const {
    // The key line is the tag "Ed", the 8 id bytes and the 32 key bytes: 42 bytes, which base64
    // turns into 56 characters without padding.
    std::vector<std::uint8_t> line = {'E', 'd'};
    line.insert(line.end(), id_.begin(), id_.end());
    line.insert(line.end(), pub_.begin(), pub_.end());
    // minisign names the key id in the comment, as 16 hex digits of the
    // id read as a little-endian number.
    std::string hex;
    // Goes from the last byte to the first to print the little-endian number: id bytes 01 02 03 04
    // 05 06 07 08 give 0807060504030201.
    for (int i = 7; i >= 0; --i) {
      static const char* digits = "0123456789ABCDEF";
      hex += digits[id_[i] >> 4];
      hex += digits[id_[i] & 15];
    }
    return "untrusted comment: minisign public key " + hex + "\n" + base64_encode(line) + "\n";
  }
  // The settings form: the file text, base64-encoded.
  std::string pubkey_setting() const { return base64_encode(bytes_of(public_key_file())); }

  // Signs with the one-shot call, as OpenSSL has no piecewise signing for Ed25519. The digest
  // stays null because Ed25519 does its own hashing.
  std::array<std::uint8_t, 64> sign_raw(std::span<const std::uint8_t> msg) const {
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_.get());
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  // A signature file over `data`; `prehashed` signs its BLAKE2b-512 digest.
  std::string signature_file(std::span<const std::uint8_t> data, const std::string& trusted,
                             bool prehashed = true) const {
    std::vector<std::uint8_t> msg(data.begin(), data.end());
    // In this mode the signed message is the 64-byte digest, not the data itself.
    if (prehashed) {
      std::array<std::uint8_t, 64> d{};
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_blake2b512(), nullptr);
      msg.assign(d.begin(), d.end());
    }
    auto sig = sign_raw(msg);
    // The second tag letter tells a verifier which message was signed: "ED" for the digest, "Ed"
    // for the data. The line holds 2 + 8 + 64 = 74 bytes.
    std::vector<std::uint8_t> line = {'E', prehashed ? std::uint8_t('D') : std::uint8_t('d')};
    line.insert(line.end(), id_.begin(), id_.end());
    line.insert(line.end(), sig.begin(), sig.end());
    // The second signature covers the first signature followed by the trusted comment's text,
    // without its "trusted comment: " label. It ties the comment to this file, so the version
    // named there can't be swapped on its own.
    std::vector<std::uint8_t> global(sig.begin(), sig.end());
    global.insert(global.end(), trusted.begin(), trusted.end());
    auto gsig = sign_raw(global);
    return "untrusted comment: signature from minisign secret key\n" + base64_encode(line) +
           "\ntrusted comment: " + trusted + "\n" + base64_encode(gsig) + "\n";
  }
  // The manifest form of a signature: the file text, base64-encoded.
  std::string manifest_signature(std::span<const std::uint8_t> data, const std::string& version,
                                 bool prehashed = true) const {
    // The trusted comment holds tab-separated fields, and the version field is the one tests vary
    // to get a correctly signed file for the wrong release.
    return base64_encode(bytes_of(signature_file(
        data, "timestamp:1700000000\tfile:rozuzover\tversion:" + version, prehashed)));
  }

 private:
  CHandle<EVP_PKEY, EVP_PKEY_free> pkey_;
  std::array<std::uint8_t, 32> pub_{};
  KeyId id_{};
};

// One canned reply.
struct Reply {
  Reply(int s = 200, std::string b = {}, std::string type = "application/octet-stream")
      : status(s), body(std::move(b)), content_type(std::move(type)) {}
  int status = 200;
  std::string body;
  std::string content_type;
  bool send_length = true;
  // Content-Length still states the whole body, so the client can tell that bytes are missing. If
  // hold_after is set too, this one wins.
  std::optional<std::size_t> cut_after;   // send this many body bytes, then close
  // A value of 0 sends the headers and no body byte before the wait.
  std::optional<std::size_t> hold_after;  // send this many, wait for release(), then the rest
  bool stall = false;                     // with hold_after: never send the rest
};

class TestServer {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back for url(). The
  // thread starts last, when fd_ and port_ are final, and a failed bind throws before there is a
  // thread to join.
  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("test server: bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: stopping_ ends the accept loop and wakes held replies, then the accept
  // thread is joined before workers_ is walked, because that thread is the one that appends to it.
  ~TestServer() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    accept_thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(m_);
    routes_[path] = std::move(reply);
  }
  // Counts requests for unknown paths as well. A path nobody asked for gives 0, since the map
  // lookup creates an empty entry.
  int requests(const std::string& path) {
    std::lock_guard lock(m_);
    return counts_[path];
  }
  std::string last_accept(const std::string& path) {
    std::lock_guard lock(m_);
    return accepts_[path];
  }
  // Lets held replies send their rest.
  void release() {
    {
      std::lock_guard lock(m_);
      // This stays set for the server's life, so a later reply with hold_after doesn't wait
      // either, unless it has stall.
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits until a held reply has sent its first part.
  bool wait_held(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    // Returns false if no reply is being held when the limit runs out, so callers should assert
    // the result.
    return cv_.wait_for(lock, limit, [&] { return holding_ > 0; });
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop look at stopping_ again even when no client connects.
      // Without it the destructor's join could wait forever.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(m_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Repeats because send may take just part of the data. MSG_NOSIGNAL turns a client that hung up
  // early, such as one that hit its size limit, into an error return instead of a SIGPIPE that
  // would end the test program.
  static void send_all(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Runs on its own thread and answers one request per connection. It reads up to the blank line
  // after the headers.
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      req.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from position 4:
    // "/a".
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string accept;
    if (auto a = req.find("Accept: "); a != std::string::npos)
      accept = req.substr(a + 8, req.find("\r\n", a) - a - 8);
    Reply reply;
    bool known;
    {
      std::lock_guard lock(m_);
      ++counts_[path];
      accepts_[path] = accept;
      auto it = routes_.find(path);
      known = it != routes_.end();
      // Copies the reply under the lock, so set() can replace the route while this one is still
      // being sent.
      if (known) reply = it->second;
    }
    if (!known) reply = Reply{404, "not found", "text/plain"};
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                       " X\r\nContent-Type: " + reply.content_type + "\r\nConnection: close\r\n";
    if (reply.send_length && reply.status != 204)
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    send_all(c, head + "\r\n");
    std::string_view body = reply.status == 204 ? std::string_view() : std::string_view(reply.body);
    if (reply.cut_after) {
      send_all(c, body.substr(0, *reply.cut_after));
    } else if (reply.hold_after) {
      send_all(c, body.substr(0, *reply.hold_after));
      std::unique_lock lock(m_);
      // Counted after the first part has gone out, which is what lets wait_held() promise a
      // download in progress. The wait below gives up m_, so other requests are still answered
      // meanwhile.
      ++holding_;
      cv_.notify_all();
      // With stall set, release() has no effect and just the server's destruction ends the wait.
      cv_.wait(lock, [&] { return stopping_ || (released_ && !reply.stall); });
      --holding_;
      bool rest = !stopping_;
      lock.unlock();
      // hold_after must not exceed the body's size, or this substr throws on the worker thread;
      // the earlier substr merely clamps.
      if (rest) send_all(c, body.substr(*reply.hold_after));
    } else {
      send_all(c, body);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
  // Guards the flags, the counter and the maps below, which test threads, the accept thread and
  // the workers share.
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  int holding_ = 0;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> accepts_;
};

// Starts the task on the runtime and blocks the calling thread until it ends, rethrowing its
// exception if it had one. Call it from the test's thread, since a runtime thread that blocks here
// can't run tasks. T needs a default constructor, because the handler gets a T even on failure.
template <typename T>
T block_on(Runtime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&p](std::exception_ptr ep, T v) {
    if (ep)
      p.set_exception(ep);
    else
      p.set_value(std::move(v));
  });
  return f.get();
}

}  // namespace rz::update::testing
