// The one HTTP client against a small HTTP/1.1 server on loopback that runs
// on threads of the test: connection reuse, the body cap, deadlines,
// streamed pieces, a cut-off mid-body and redirects.
#include "net/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/block_on.h"
#include "tests/support/loopback.h"

namespace rz::net {
namespace {

using namespace std::chrono_literals;
using rz::testing::block_on;
using rz::testing::test_runtime;

// Answers by path: /hello, /big (1 MiB), /slow (the body after 1 s),
// /drip (three chunked pieces 100 ms apart), /endless (a chunked piece
// every 20 ms until the client goes), /moved (302 to /hello), /echo (the
// request's method, a header and its body).
class TestServer {
 public:
  // The socket is listening before the constructor returns, so a test can connect at once. The
  // thread starts last because accept_loop() reads fd_ and also uses m_, open_ and conns_, which
  // are declared after it but already built when this body runs.
  TestServer() {
    auto l = rz::testing::listen_loopback(64);
    fd_ = l.fd;
    port_ = l.port;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() {
    // Set before the shutdown so that a connection still accepted in between is closed by
    // accept_loop() instead of served. The shutdown then wakes the blocked accept().
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined first: once the accept thread is gone, nothing can add to open_ or conns_ while they
    // are walked below.
    accept_thread_.join();
    std::lock_guard lock(m_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    // Joining with m_ held cannot deadlock, since serve() and answer() never take it. A thread
    // asleep in /slow finishes its second before it can be joined.
    for (auto& t : conns_) t.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string port() const { return std::to_string(port_); }
  // Counts connections, not requests, which is what shows whether the client reused one.
  int accepted() const { return accepted_; }
  bool endless_ended() const { return endless_ended_; }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stopping_) {
        ::close(c);
        return;
      }
      ++accepted_;
      std::lock_guard lock(m_);
      open_.push_back(c);
      // One thread per connection, so a slow or endless answer on one does not hold up the next.
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // Loops because send() may take only part of the bytes. False means the peer is gone;
  // MSG_NOSIGNAL turns that into an error return where SIGPIPE would otherwise end the whole test
  // process.
  static bool send_all(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The Content-Length tells the client where the body ends, so the connection can stay open for
  // another request. `extra` holds whole header lines, each with its own "\r\n", because the blank
  // line follows it directly.
  static std::string reply(std::string_view status, std::string_view body,
                           std::string_view extra = {}) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
           "\r\n" + std::string(body);
  }

  // The size is written in hex: "three" becomes "5\r\nthree\r\n". An empty piece would give
  // "0\r\n\r\n", which is the end of the body, so callers pass only non-empty ones.
  static std::string chunk(std::string_view s) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", s.size());
    return std::string(size) + "\r\n" + std::string(s) + "\r\n";
  }

  // Answers requests on one connection until the peer closes or answer() returns false. `in` lives
  // across rounds, so bytes received beyond one request are kept as the start of the next.
  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      std::size_t length = 0;
      // `p` stands on the line break before each header, which skips the request line. The last
      // header has no break after it, as the head was cut there; both substr calls then take what
      // is left.
      for (std::size_t p = head.find("\r\n"); p != std::string::npos;
           p = head.find("\r\n", p + 2)) {
        std::string_view line(head.data() + p + 2, head.size() - p - 2);
        line = line.substr(0, line.find("\r\n"));
        // "content-length:" is 15 characters long and is matched without case. For
        // "Content-Length: 7" the rest is " 7", and stoul skips the space.
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
          length = std::stoul(std::string(line.substr(15)));
      }
      // Part of the body may have come in with the head, so only the missing bytes are awaited.
      // Without the header `length` stays 0 and nothing is read.
      while (in.size() < length) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string body = in.substr(0, length);
      in.erase(0, length);
      std::string method = head.substr(0, head.find(' '));
      // For "PUT /echo HTTP/1.1" the method has 3 characters, so the path starts at index 4 and
      // ends at the next space.
      std::string path = head.substr(method.size() + 1);
      path = path.substr(0, path.find(' '));
      if (!answer(c, method, path, head, body)) {
        ::close(c);
        return;
      }
    }
  }

  // True keeps the connection for another request; false makes serve() close it, either because a
  // send failed or because the answer has no proper end.
  bool answer(int c, const std::string& method, const std::string& path, const std::string& head,
              const std::string& body) {
    if (path == "/hello") return send_all(c, reply("200 OK", "hello", "X-Test: one\r\n"));
    if (path == "/big") return send_all(c, reply("200 OK", std::string(1u << 20, 'x')));
    if (path == "/moved") return send_all(c, reply("302 Found", "moved", "Location: /hello\r\n"));
    if (path == "/echo") {
      std::string agent;
      if (auto p = head.find("X-Probe: "); p != std::string::npos)
        agent = head.substr(p + 9, head.find("\r\n", p) - p - 9);
      return send_all(c, reply("201 Created", method + " " + agent + " " + body));
    }
    if (path == "/slow") {
      // Not even the head is sent before the sleep, so the client has nothing to read for a whole
      // second.
      std::this_thread::sleep_for(1s);
      return send_all(c, reply("200 OK", "late"));
    }
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (path == "/drip") {
      if (!send_all(c, chunked)) return false;
      for (const char* piece : {"one", "two", "three"}) {
        // Sleeping before the first piece too leaves a gap of about 100 ms between the head and
        // "one".
        std::this_thread::sleep_for(100ms);
        if (!send_all(c, chunk(piece))) return false;
      }
      return send_all(c, "0\r\n\r\n");
    }
    if (path == "/endless") {
      if (!send_all(c, chunked)) return false;
      // Ends by itself after 500 rounds of 20 ms, about 10 s. Checking stopping_ each round keeps
      // the destructor from waiting that long.
      for (int i = 0; i < 500 && !stopping_; ++i) {
        std::this_thread::sleep_for(20ms);
        // A failed send is how the server learns that the client has cut the transfer off.
        if (!send_all(c, chunk("tick"))) {
          endless_ended_ = true;
          return false;
        }
      }
      // The closing zero-size chunk was never sent, so the connection cannot carry another reply
      // and has to be closed.
      return false;
    }
    return send_all(c, reply("404 Not Found", "no such path"));
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the test's thread and the server's threads use these without holding m_.
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> endless_ended_{false};
  std::thread accept_thread_;
  std::mutex m_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
};

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  // Bounds each request, so a transfer that hangs fails its test instead of blocking the run.
  r.overall_limit = 10s;
  return r;
}

template <typename T>
T run(Task<T> task) {
  return block_on(test_runtime().executor(), std::move(task));
}

TEST(HttpClient, KeepsOneConnectionAliveAcrossRequests) {
  TestServer server;
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto r = run(client.fetch(get(server.url("/hello"))));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->header("x-test"), "one");
  }
  auto blocking = client.fetch_blocking(get(server.url("/hello")));
  ASSERT_TRUE(blocking);
  EXPECT_EQ(blocking->body, "hello");
  // Five awaited requests and a blocking one make six transfers over a single connection, so both
  // forms draw on the same pool.
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(client.connections_opened(), 1u);
  EXPECT_EQ(client.transfers_started(), 6u);
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  TestServer server;
  HttpClient client;
  auto r = get(server.url("/echo"));
  r.method = "PUT";
  r.headers = {"X-Probe: yes"};
  r.body = "payload";
  auto reply = run(client.fetch(std::move(r)));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 201);
  // /echo joins the method, the X-Probe value and the body with spaces, so one comparison covers
  // all three.
  EXPECT_EQ(reply->body, "PUT yes payload");
}

TEST(HttpClient, AnyStatusIsAReply) {
  TestServer server;
  auto r = run(HttpClient::shared().fetch(get(server.url("/nowhere"))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no such path");
}

TEST(HttpClient, RefusesABodyPastItsCap) {
  TestServer server;
  HttpClient client;
  auto r = get(server.url("/big"));
  // 64 KiB against a body of 1 MiB. The second request's cap equals the body exactly and succeeds:
  // only growing past the cap is a failure.
  r.body_cap = 64u << 10;
  auto reply = run(client.fetch(std::move(r)));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpFailure::Kind::too_large);
  auto whole = get(server.url("/big"));
  whole.body_cap = 1u << 20;
  auto fits = client.fetch_blocking(std::move(whole));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), 1u << 20);
}

TEST(HttpClient, OverallDeadlineEndsAWaitingRequest) {
  TestServer server;
  HttpClient client;
  auto r = get(server.url("/slow"));
  r.overall_limit = 200ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto reply = run(client.fetch(std::move(r)));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpFailure::Kind::timed_out);
  // The server answers after 1 s, so ending within 900 ms shows that the 200 ms deadline ended the
  // wait, not the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
}

TEST(HttpClient, StreamsPiecesAsTheyArrive) {
  TestServer server;
  HttpClient client;
  // The coroutine reaches `client` and `server` through the lambda's captures, so the lambda is
  // kept in a variable that outlives run().
  auto task = [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> pieces;
    auto resp = co_await client.start(get(server.url("/drip")));
    if (!resp) co_return pieces;
    // The head comes before any piece of the body.
    pieces.push_back("status " + std::to_string(resp->status()));
    // The head is here but "one" is about 100 ms away, so a 20 ms wait ends as `silent`. That does
    // not end the reply: the loop below still receives all three pieces.
    auto first = co_await resp->next_chunk(20ms);
    pieces.push_back(first.kind == BodyChunk::Kind::silent ? "silent" : "not silent");
    if (first.kind == BodyChunk::Kind::data) pieces.push_back(first.bytes);
    for (;;) {
      auto c = co_await resp->next_chunk();
      if (c.kind != BodyChunk::Kind::data) {
        pieces.push_back(c.kind == BodyChunk::Kind::end ? "end" : "error");
        break;
      }
      pieces.push_back(c.bytes);
    }
    co_return pieces;
  };
  auto pieces = run(task());
  EXPECT_EQ(pieces,
            (std::vector<std::string>{"status 200", "silent", "one", "two", "three", "end"}));
}

TEST(HttpClient, DroppingAReplyCutsTheTransferOff) {
  TestServer server;
  HttpClient client;
  auto task = [&]() -> Task<int> {
    auto resp = co_await client.start(get(server.url("/endless")));
    if (!resp) co_return -1;
    int got = 0;
    while (got < 3) {
      auto c = co_await resp->next_chunk();
      if (c.kind != BodyChunk::Kind::data) co_return -2;
      ++got;
    }
    co_return got;  // the reply goes here, mid-body
  };
  EXPECT_EQ(run(task()), 3);
  // The server notices only when a later send fails, so the flag is polled for up to 2 s (100
  // times 20 ms).
  for (int i = 0; i < 100 && !server.endless_ended(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.endless_ended());

  // An aborted task unwinds and cuts its transfer off too.
  auto reader = [&]() -> Task<void> {
    auto resp = co_await client.start(get(server.url("/endless")));
    if (!resp) co_return;
    // Has no way out of its own; only the abort below ends this task.
    for (;;) co_await resp->next_chunk();
  };
  auto handle = spawn(test_runtime().executor(), reader());
  // Gives the request time to start, so that the abort lands in the middle of the body.
  std::this_thread::sleep_for(100ms);
  handle.abort();
  auto joined = run(handle.join());
  EXPECT_FALSE(joined);
  // The pool is free for the next request at once.
  auto after = run(client.fetch(get(server.url("/hello"))));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "hello");
}

TEST(HttpClient, FollowsNoRedirectUnlessAsked) {
  TestServer server;
  HttpClient client;
  auto plain = run(client.fetch(get(server.url("/moved"))));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("location"), "/hello");

  // Asked, it still goes to https only...
  auto asked = get(server.url("/moved"));
  asked.max_redirects = 3;
  // Passed as a copy because `asked` is used again below. The Location is relative, so the target
  // keeps the server's plain http and is refused.
  auto refused = run(client.fetch(asked));
  EXPECT_FALSE(refused);
  // ...unless plain http is allowed for redirects too.
  asked.plain_http_redirects = true;
  auto followed = run(client.fetch(std::move(asked)));
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello");
}

TEST(HttpClient, FailuresHaveTheirKinds) {
  HttpClient client;
  // A port nobody listens on.
  auto l = rz::testing::listen_loopback();
  // Listening and then closing yields a port that was free a moment ago, so connecting to it is
  // refused.
  const auto port = l.port;
  ::close(l.fd);
  auto refused = client.fetch_blocking(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpFailure::Kind::connect);

  auto https_only = get("http://127.0.0.1:" + std::to_string(port) + "/");
  https_only.allow_plain_http = false;
  auto plain = client.fetch_blocking(std::move(https_only));
  ASSERT_FALSE(plain);
  // The same dead port would give `connect`; `other` shows that the scheme was refused instead.
  EXPECT_EQ(plain.error().kind, HttpFailure::Kind::other);

  // A fixed address for a name that does not resolve.
  TestServer server;
  auto fixed = get("http://rz-fixed.invalid:" + server.port() + "/hello");
  // Names under .invalid are reserved never to resolve, so a reply proves the entry was used. Its
  // port is the one in the URL.
  fixed.resolve = {"rz-fixed.invalid:" + server.port() + ":127.0.0.1"};
  auto via = client.fetch_blocking(std::move(fixed));
  ASSERT_TRUE(via) << via.error().text();
  EXPECT_EQ(via->body, "hello");
}

TEST(HttpClient, SinkTakesTheBodyAndMayStopIt) {
  TestServer server;
  HttpClient client;
  std::string seen;
  long seen_status = 0;
  auto r = get(server.url("/big"));
  // Capturing locals by reference works because fetch_blocking parks this thread while the sink
  // runs on the transfer thread; `seen` is read only after it returns.
  r.sink = [&](long status, const Headers& headers, std::string_view piece) {
    seen_status = status;
    EXPECT_EQ(header_value(headers, "content-length"), std::to_string(1u << 20));
    seen.append(piece);
    return true;
  };
  auto reply = client.fetch_blocking(r);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.empty());
  EXPECT_EQ(seen.size(), 1u << 20);
  EXPECT_EQ(seen_status, 200);

  // Refuses the first piece, which ends the transfer as `stopped` rather than as a short reply.
  r.sink = [](long, const Headers&, std::string_view) { return false; };
  auto stopped = client.fetch_blocking(std::move(r));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpFailure::Kind::stopped);
}

}  // namespace
}  // namespace rz::net
