// The key view of a key whose type the browser has no reader for, such as
// a module's type, which a stock server cannot make: a small server on
// loopback answers TYPE with such a name and records every command it is
// sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engines/redis/keys.h"
#include "engines/redis/pool.h"
#include "engines/redis/resp.h"
#include "engines/redis/tests/redis_test_support.h"
#include "tests/support/loopback.h"

namespace rz {
namespace {

using testing::run;

// Answers one connection: PONG to PING, `type_reply` (wire bytes) to TYPE,
// 42 to TTL, 96 to MEMORY USAGE and an error to anything else.
class TypeServer {
 public:
  explicit TypeServer(std::string type_reply)
      : listener_(testing::listen_loopback()), type_reply_(std::move(type_reply)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TypeServer() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    if (const int c = client_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(listener_.fd);
  }

  std::uint16_t port() const { return listener_.port; }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void serve() {
    const int c = ::accept(listener_.fd, nullptr, nullptr);
    if (c < 0) return;
    client_ = c;
    RespReader reader;
    char buf[4096];
    for (;;) {
      const ssize_t got = ::recv(c, buf, sizeof buf, 0);
      if (got <= 0) break;
      std::string_view in(buf, static_cast<std::size_t>(got));
      RespReply cmd;
      while (!in.empty()) {
        auto r = reader.feed(in, cmd);
        if (!r || !*r) break;
        std::string line;
        for (const auto& arg : cmd.elements) line += (line.empty() ? "" : " ") + arg.text;
        const std::string answer = answer_to(line);
        {
          std::lock_guard lock(mutex_);
          commands_.push_back(line);
        }
        if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    ::close(c);
  }

  std::string answer_to(const std::string& line) const {
    const std::string name = line.substr(0, line.find(' '));
    if (name == "PING") return "+PONG\r\n";
    if (name == "TYPE") return type_reply_;
    if (name == "TTL") return ":42\r\n";
    if (line.starts_with("MEMORY USAGE ")) return ":96\r\n";
    return "-ERR not expected here\r\n";
  }

  testing::LoopbackListener listener_;
  std::string type_reply_;
  std::atomic<int> client_{-1};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

TEST(RedisKeyViewTest, TypeWithoutReaderAnswersTypeTtlAndSizeOnly) {
  struct Case {
    std::string type_reply;
    std::string type;
  };
  const Case cases[] = {
      {"+ReJSON-RL\r\n", "ReJSON-RL"},  // a module's type name
      {"$9\r\nTSDB-TYPE\r\n", "TSDB-TYPE"},
      {"+String\r\n", "String"},  // type names are compared exactly
      {"-ERR unknown\r\n", "none"},
  };
  for (const auto& c : cases) {
    TypeServer server(c.type_reply);
    RedisParams params;
    params.host = "127.0.0.1";
    params.port = server.port();
    params.timeout = std::chrono::milliseconds(3000);
    auto conn = run(redis_connect(params));
    ASSERT_TRUE(conn) << conn.error().fmt();
    auto engine = std::make_shared<RedisEngine>();
    engine->pool = RedisPool::make(params, std::move(*conn));
    engine->server_major = 7;
    engine->memory_usage = true;

    auto view = run(redis_key_value(engine, "", "doc:1", 0, 10));
    ASSERT_TRUE(view) << view.error().fmt();
    EXPECT_EQ(view->dump(), R"({"type":")" + c.type +
                                R"(","ttl":42,"size":96,"total":0,"value":null,"offset":0,)"
                                R"("truncated":false})")
        << c.type_reply;
    // No content command is sent, and the connection goes back to the pool.
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{"PING", "TYPE doc:1", "TTL doc:1", "MEMORY USAGE doc:1"}))
        << c.type_reply;
    EXPECT_EQ(engine->pool->idle_count(), 1u);
  }
}

}  // namespace
}  // namespace rz
