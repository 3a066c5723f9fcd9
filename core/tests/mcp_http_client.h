// A small blocking HTTP/1.1 client for the MCP server tests: one request
// per connection ("connection: close"), the reply read to its end with the
// time each piece of the body arrived; and raw connections for the tests of
// what the server does with connections that say too little.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "base/fd.h"
#include "base/text.h"
#include "tests/support/loopback.h"

namespace rz::testing {

// A task without a value, for block_on.
inline Task<int> completed(Task<void> task) {
  co_await std::move(task);
  co_return 0;
}

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // chunked bodies decoded
  // Each decoded chunk of a chunked body with its arrival since the send.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends `head` (request line and headers, without the blank line; the
// connection and content-length headers are added) and `body`. With
// `give_up`, a reply that stays silent that long ends the read: what came
// so far is the reply (status 0 when no head came).
inline HttpReply http_exchange(std::uint16_t port, const std::string& head,
                               const std::string& body = {},
                               std::chrono::milliseconds give_up = {}) {
  HttpReply reply;
  const int fd = connect_loopback(port).release();
  if (fd < 0) return reply;
  if (give_up.count() > 0) {
    timeval tv{static_cast<time_t>(give_up.count() / 1000),
               static_cast<suseconds_t>(give_up.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::string req = head +
                    "\r\nconnection: close\r\ncontent-length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  std::vector<std::pair<std::chrono::milliseconds, std::size_t>> arrivals;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    arrivals.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start),
                          raw.size());
  }
  ::close(fd);
  auto end_head = raw.find("\r\n\r\n");
  if (end_head == std::string::npos) return reply;
  std::string head_text = raw.substr(0, end_head);
  std::string rest = raw.substr(end_head + 4);
  auto line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  reply.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    auto e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[to_ascii_lower(line.substr(0, colon))] = value;
    }
    pos = e + 2;
  }
  if (reply.header("transfer-encoding") != "chunked") {
    reply.body = rest;
    return reply;
  }
  std::size_t p = 0;
  const std::size_t base = end_head + 4;
  while (p < rest.size()) {
    auto e = rest.find("\r\n", p);
    if (e == std::string::npos) break;
    std::size_t size = std::stoul(rest.substr(p, e - p), nullptr, 16);
    if (size == 0) break;
    std::string data = rest.substr(e + 2, size);
    std::size_t last_byte = base + e + 2 + size;
    std::chrono::milliseconds at{0};
    for (auto& [t, upto] : arrivals) {
      if (upto >= last_byte) {
        at = t;
        break;
      }
    }
    reply.body += data;
    reply.chunks.emplace_back(at, data);
    p = e + 2 + size + 2;
  }
  return reply;
}

inline bool send_text(int fd, std::string_view text) {
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads (and keeps in `seen`) what the server sends until it closes the
// connection; how long that took, or nothing when it is still open after
// `limit`.
inline std::optional<std::chrono::milliseconds> closed_within(int fd,
                                                              std::chrono::milliseconds limit,
                                                              std::string* seen = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (spent > limit) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>((limit - spent).count()) + 1) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    if (seen) seen->append(buf, static_cast<std::size_t>(n));
  }
}

// Whether the server has closed the connection (without waiting).
inline bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace rz::testing
