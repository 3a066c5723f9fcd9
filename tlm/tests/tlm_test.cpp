// The command-line tool's own pieces: which addresses it sends its token
// to, how it reads an event-stream answer, and which profile it picks.
#include <gtest/gtest.h>

#include "tlm/mcp_client.h"
#include "tlm/profile.h"

namespace rz::tlm {
namespace {

TEST(TlmUrl, OnlyThisComputersAddressesTakeTheToken) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7466/mcp/personal", "127.0.0.1", "7466", "/mcp/personal"},
      {"HTTP://LocalHost:9/mcp/t/abc", "localhost", "9", "/mcp/t/abc"},
      {"http://[::1]:8123/mcp", "::1", "8123", "/mcp"},
      {"http://localhost", "localhost", "80", "/"},
      {"https://127.0.0.1:7466/mcp", nullptr, nullptr, nullptr},
      {"http://127.0.0.2:7466/mcp", nullptr, nullptr, nullptr},
      {"http://example.test:7466/mcp", nullptr, nullptr, nullptr},
      {"http://localhost.:7466/mcp", nullptr, nullptr, nullptr},
      {"http://127.0.0.1@example.test/mcp", nullptr, nullptr, nullptr},
      {"http://127.0.0.1:0/mcp", nullptr, nullptr, nullptr},
      {"http://127.0.0.1:65536/mcp", nullptr, nullptr, nullptr},
      {"http://127.0.0.1:80a/mcp", nullptr, nullptr, nullptr},
      {"http://[::1/mcp", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = parse_loopback_url(c.url);
    if (!c.host) {
      EXPECT_FALSE(ep.has_value());
      continue;
    }
    ASSERT_TRUE(ep.has_value()) << ep.error();
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->target, c.target);
  }
}

TEST(TlmEventStream, KeepAlivesSkippedMessagesInOrder) {
  const std::string body =
      ": keepalive\n\n: keepalive\n\nevent: message\ndata: {\"id\":1}\n\n"
      "event: message\r\ndata: {\"id\":2,\r\ndata: \"x\":3}\r\n\r\nevent: other\ndata: "
      "{\"id\":9}\n\n"
      "data: {\"id\":4}";
  auto messages = event_stream_messages(body);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["id"], 1);
  EXPECT_EQ(messages[1]["x"], 3);
  EXPECT_EQ(messages[2]["id"], 4);
}

TEST(TlmProfile, NamedSpaceOrTheDefault) {
  Json file = Json::parse(R"({
    "profiles": {
      "personal": {"name": "This computer", "workspaceId": "personal",
                   "url": "http://127.0.0.1:1/mcp/personal", "token": "tlm_pat_a"},
      "ops": {"name": "Ops", "workspaceId": "w2", "url": "http://127.0.0.1:1/mcp/t/t2",
              "token": null}
    },
    "space": "personal", "url": "http://127.0.0.1:1/mcp/personal", "token": "tlm_pat_a"})");
  auto d = pick_profile(file, std::nullopt);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->space, "personal");
  EXPECT_EQ(d->token, "tlm_pat_a");
  auto named = pick_profile(file, std::string("personal"));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->url, "http://127.0.0.1:1/mcp/personal");
  // A space whose token record had none, an unknown space, and a file of
  // the older form without profiles.
  EXPECT_FALSE(pick_profile(file, std::string("ops")).has_value());
  EXPECT_NE(pick_profile(file, std::string("nope")).error().find("no space named nope"),
            std::string::npos);
  auto flat = pick_profile(Json{{"url", "http://localhost:2/mcp"}, {"token", "t"}}, std::nullopt);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->space, "");
  EXPECT_FALSE(pick_profile(Json::array(), std::nullopt).has_value());
}

}  // namespace
}  // namespace rz::tlm
