// The model download peer (tests/peers/models/peer.py) serving a small test
// model set made here, and a plain HTTP/1.1 GET for the peer's own hooks
// (the downloads themselves go through http_fetch).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "speech/download.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace rz::speech::testing {

// Empty input is fine and gives the digest of zero bytes, which the single part of an empty file
// needs.
inline std::string sha256_hex(std::string_view bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Packed as the download service packs parts; a lower level packs faster.
inline std::string gzip(std::string_view bytes, int level = 6) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is asked for after deflateInit2. With that
  // much room, one deflate call with Z_FINISH completes the stream and no output loop is needed.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  // next_in may be declared without const, but deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from the bound down to the bytes really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Makes missing parent folders and replaces an existing file. The stream is a temporary, so the
// bytes are flushed and the file closed before the function returns.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A model set of a few files with random (so incompressible) contents, cut
// into parts of `part_size` bytes, packed into `root`/<set>/.
struct TestSet {
  // The manifest as text and as parsed from that text, so the two agree.
  std::string manifest_text;
  Manifest manifest;
  std::vector<std::string> contents;  // per file
};
// The same seed, names and sizes give the same contents on every run; sets that must differ in
// content need different seeds. part_size must be above zero, or the cutting loop would not
// advance.
inline TestSet make_test_set(const std::filesystem::path& root, const std::string& set,
                             const std::vector<std::pair<std::string, std::size_t>>& files,
                             std::size_t part_size, unsigned seed = 7) {
  TestSet t;
  std::mt19937 rng(seed);
  Json m;
  m["set"] = set;
  m["created"] = "2026-11-27T23:42:20Z";
  Json jfiles = Json::array();
  std::uint64_t size = 0, packed = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string data(files[i].second, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    Json parts = Json::array();
    // With parts of 16384 bytes, a file of 40000 is cut at 0, 16384 and 32768, the last piece
    // being 7232 bytes. The second condition gives an empty file one empty part instead of none.
    for (std::size_t off = 0, k = 0; off < data.size() || (data.empty() && k == 0);
         off += part_size, ++k) {
      std::string piece = data.substr(off, part_size);
      std::string gz = gzip(piece);
      char name[32];
      // File index, then part index, both from 0: the second part of the first file is 00-01.gz,
      // the name a test uses to put a fault on it.
      std::snprintf(name, sizeof name, "%02zu-%02zu.gz", i, k);
      write_file(root / set / name, gz);
      // size and sha256 describe the piece after unpacking, packed and packed_sha256 the gzip file
      // as it is served. offset is the piece's place in the unpacked file.
      parts.push_back({{"name", name},
                       {"offset", off},
                       {"size", piece.size()},
                       {"sha256", sha256_hex(piece)},
                       {"packed", gz.size()},
                       {"packed_sha256", sha256_hex(gz)}});
      packed += gz.size();
      if (data.empty()) break;
    }
    size += data.size();
    jfiles.push_back({{"path", files[i].first},
                      {"size", data.size()},
                      {"sha256", sha256_hex(data)},
                      {"parts", parts}});
    // Moved only now, as the size and the digest above still needed the data.
    t.contents.push_back(std::move(data));
  }
  m["size"] = size;
  m["packed"] = packed;
  m["files"] = jfiles;
  // Must be present even when empty: parse_manifest refuses a manifest without this field.
  m["licenses"] = Json::array();
  t.manifest_text = m.dump();
  t.manifest = *parse_manifest(t.manifest_text);
  return t;
}

// A GET over a fresh loopback connection: status, then the body as it
// comes (a close before the announced length ends the body early).
class SocketBody : public BodyReader {
 public:
  // Takes over the descriptor and closes it in the destructor. `already` holds body bytes that
  // arrived together with the head, and `left` is the whole announced length, those bytes
  // included.
  SocketBody(int fd, std::string already, std::uint64_t left)
      : fd_(fd), buffered_(std::move(already)), left_(left) {}
  ~SocketBody() override { ::close(fd_); }
  std::expected<std::size_t, std::string> read(char* into, std::size_t room) override {
    // Ends at the announced length without another recv, which could block if the server kept the
    // connection open.
    if (left_ == 0) return 0;
    std::size_t n = 0;
    if (!buffered_.empty()) {
      // Buffered bytes come before anything still in the socket, so they are used up first. A read
      // may return less than `room` even though more follows.
      n = std::min({room, buffered_.size(), static_cast<std::size_t>(left_)});
      std::copy_n(buffered_.data(), n, into);
      buffered_.erase(0, n);
    } else {
      ssize_t r = ::recv(fd_, into, std::min<std::uint64_t>(room, left_), 0);
      if (r < 0) return std::unexpected(std::string("recv failed"));
      n = static_cast<std::size_t>(r);
      // The server closed early; with nothing left, later reads also answer 0 and do not touch the
      // socket.
      if (n == 0) left_ = 0;
    }
    left_ -= std::min<std::uint64_t>(left_, n);
    return n;
  }

 private:
  int fd_;
  std::string buffered_;
  std::uint64_t left_;
};

inline std::expected<FetchAnswer, std::string> socket_fetch(const std::string& url,
                                                            std::uint64_t offset) {
  // http://127.0.0.1:PORT/path
  auto rest = url.substr(std::string("http://127.0.0.1:").size());
  int port = std::stoi(rest);
  std::string path = rest.substr(rest.find('/'));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::unexpected(std::string("could not connect"));
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // An offset of 16384 asks for "bytes=16384-", from there to the end. At 0 no Range is sent and
  // the plain answer is the whole file.
  if (offset > 0) req += "Range: bytes=" + std::to_string(offset) + "-\r\n";
  req += "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  char buf[4096];
  // The head may come in several pieces, and the last recv may already contain the start of the
  // body. That surplus is cut off below and handed to SocketBody, otherwise it would be lost.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) {
      ::close(fd);
      return std::unexpected(std::string("no answer"));
    }
    head.append(buf, static_cast<std::size_t>(r));
  }
  auto end = head.find("\r\n\r\n");
  std::string body = head.substr(end + 4);
  head.resize(end);
  // The number after the first space: "HTTP/1.1 206 Partial Content" gives 206.
  int status = std::stoi(head.substr(head.find(' ') + 1));
  // Stays 0 when the answer names no length, and the body then reads as empty.
  std::uint64_t length = 0;
  auto cl = head.find("Content-Length: ");
  if (cl != std::string::npos) length = std::stoull(head.substr(cl + 16));
  if (status >= 400) {
    ::close(fd);
    return std::unexpected("the download server answered " + std::to_string(status));
  }
  // From here the body owns the descriptor. The flag is true only for 206, when the server
  // honoured the range; on 200 the bytes start at the file's beginning.
  return FetchAnswer{std::make_unique<SocketBody>(fd, std::move(body), length), status == 206};
}

struct ModelsPeer {
  // Members are destroyed after the destructor's body has run, so the server is killed and reaped
  // before its folder goes.
  rz::testing::TempDir root{"rz-models-peer"};
  pid_t pid = -1;
  int port = 0;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  ~ModelsPeer() {
    // The guard matters: kill with the initial -1 would signal every process this user may signal.
    // waitpid then collects the child, so no zombie is left.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // POST to a hook; the answer's status is not looked at.
  void hook(const std::string& path, const Json& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string text = body.dump();
      std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[512];
      // Reads until the peer closes the connection, so that the hook does not return while the
      // peer is still busy with it.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(fd);
  }
  // `path` is the path as requested, with its leading slash and the set's folder, such as
  // /t1/00-01.gz. By default one request is hit and a retry goes through.
  void fault(const std::string& path, const std::string& what, int times = 1) {
    hook("/_peer/fault", {{"path", path}, {"fault", what}, {"times", times}});
  }
  void reset() { hook("/_peer/reset", Json::object()); }
  // The requests so far: (path, Range header or "").
  std::vector<std::pair<std::string, std::string>> log() {
    auto got = socket_fetch(base() + "_peer/log", 0);
    std::vector<std::pair<std::string, std::string>> out;
    // A failed request or unreadable JSON gives an empty list, which a test sees as a wrong number
    // of requests.
    if (!got) return out;
    std::string text;
    char buf[4096];
    while (true) {
      auto n = got->body->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    auto j = parse_json(text);
    if (!j) return out;
    for (const auto& r : (*j)["requests"])
      out.emplace_back(r[0].get<std::string>(), r[1].is_string() ? r[1].get<std::string>() : "");
    return out;
  }
};

// Starts the peer; ends the test when it does not start (a failure under CI).
inline std::unique_ptr<ModelsPeer> start_models_peer() {
  auto peer = std::make_unique<ModelsPeer>();
  ProcessSpec spec;
  // Port 0 leaves the choice to the system, so test runs side by side do not collide. The peer
  // tells the port in its first line of output, which is why that output is piped.
  spec.argv = {"/usr/bin/python3",
               (rz::testing::source_dir() / "tests" / "peers" / "models" / "peer.py").string(),
               "--port",
               "0",
               "--root",
               peer->root.path().string()};
  spec.out = ChildStream::pipe;
  spec.die_with_parent = true;
  auto started = start_process(spec);
  if (!started) RZ_MISSING_PEER("the models peer (tests/peers/models/peer.py) did not start");
  // Stored before the port is read, so the destructor also ends a process that started but never
  // reported its port.
  peer->pid = started->pid;
  // Read byte by byte up to the newline. If the process exits early, the read ends the loop too,
  // and the incomplete line fails the check for "port ".
  std::string line;
  char c;
  while (::read(started->out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  if (!line.starts_with("port "))
    RZ_MISSING_PEER("the models peer (tests/peers/models/peer.py) did not start");
  peer->port = std::stoi(line.substr(5));
  return peer;
}

}  // namespace rz::speech::testing
