// More outside clients than the MCP server takes at once, through the
// windowless host from a fresh data folder: the server's places all held
// by kept-alive clients, a crowd behind them that keeps its connections
// too, and places freeing one at a time. Every client of the crowd hears
// within a bound of its own: a place and its answer, or the busy answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "core/tests/mcp_http_client.h"
#include "desktop/tests/host_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HostProcess;
using testing::TempDir;

// An MCP `ping` on a connection kept open, and the reply as far as it came
// within `limit`: its whole text, or what came before the server closed.
std::string ping(int fd, std::uint16_t port, const std::string& token,
                 std::chrono::milliseconds limit) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string request = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nauthorization: Bearer " + token +
                              "\r\ncontent-type: application/json\r\naccept: "
                              "application/json\r\ncontent-length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!testing::send_text(fd, request)) return {};
  std::string raw;
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = to_ascii_lower(raw.substr(0, head_end));
      const auto at = head.find("content-length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      if (raw.size() >= head_end + 4 + length) return raw;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return raw;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return raw;
    raw.append(buf, static_cast<std::size_t>(n));
  }
}

// 600 clients at the default cap of 512, every place held by a client that
// keeps its connection and is within its grace, so that no place may be
// taken from it. The 88 behind them call while a holder lets go of its
// connection every 400 ms: each is served in one of those places or told
// the server is busy, within its own wait of a few seconds, however many
// are ahead of it.
TEST(McpCrowd, EveryClientBeyondTheCapHearsWithinItsOwnWait) {
  constexpr std::size_t kCap = 512;
  constexpr std::size_t kClients = 600;
  constexpr auto kRoomWait = 3s;
  TempDir home, data;
  HostProcess host(
      testing::headless_args(data.path()),
      {"HOME=" + home.path().string(), "ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_MCP_ROOM_WAIT_MS=3000",
       "ROZUZOVER_MCP_IDLE_GRACE_MS=300000", "ROZUZOVER_MCP_IDLE_TIMEOUT_MS=300000"});
  host.call("app.locale", Json{{"lang", "en"}});
  const std::uint16_t port = testing::free_server_port();
  Json configured = host.call("mcp.configure", Json{{"port", port}});
  ASSERT_EQ(configured["result"]["running"], true) << to_text(configured);
  const std::string token =
      host.call("mcp.tokens.create", Json{{"name", "crowd"}})["result"].value("token", "");
  ASSERT_FALSE(token.empty());

  std::vector<UniqueFd> holders;
  for (std::size_t i = 0; i < kCap; ++i) {
    holders.push_back(testing::connect_loopback(port));
    ASSERT_TRUE(holders.back().valid());
    ASSERT_TRUE(ping(holders.back().get(), port, token, 10s).starts_with("HTTP/1.1 200"))
        << "holder " << i;
  }

  struct Heard {
    std::string reply;
    Clock::duration waited{};
  };
  std::vector<Heard> heard(kClients - kCap);
  // A client of the crowd that was served keeps its connection too.
  std::vector<UniqueFd> kept(heard.size());
  std::vector<std::thread> crowd;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    crowd.emplace_back([&, i] {
      kept[i] = testing::connect_loopback(port);
      const auto sent = Clock::now();
      heard[i].reply = ping(kept[i].get(), port, token, 60s);
      heard[i].waited = Clock::now() - sent;
    });
  }
  std::thread letting_go([&] {
    for (std::size_t i = 0; i < 25; ++i) {
      std::this_thread::sleep_for(400ms);
      holders[i].reset();
    }
  });
  for (auto& t : crowd) t.join();
  letting_go.join();

  std::size_t served = 0;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(kCap + i));
    const bool ok = heard[i].reply.starts_with("HTTP/1.1 200");
    served += ok ? 1 : 0;
    EXPECT_TRUE(ok || heard[i].reply.starts_with("HTTP/1.1 503")) << heard[i].reply;
    EXPECT_LT(heard[i].waited, kRoomWait + 3s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(heard[i].waited).count() << " ms";
  }
  EXPECT_GT(served, 0u) << "the places that freed up went to the crowd";
  holders.clear();
  kept.clear();
  host.close_input();
  EXPECT_EQ(host.wait_exit(20s), 0) << host.error_text();
}

}  // namespace
}  // namespace rz
