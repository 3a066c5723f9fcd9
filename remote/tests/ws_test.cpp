/*
 * Checks how a websocket close reason is shortened and which error text a failed opening reports.
 * The openings run against the shared relay peer, whose refusal setting is switched through a hook
 * before each one and cleared at the end.
 */
#include "remote/ws.h"

#include <gtest/gtest.h>

#include "remote/tests/relay_peer.h"

namespace rz::testing {
namespace {

TEST(RelayWebsocket, ClipReasonKeepsWholeCharacters) {
  // The limit is 120 bytes, not characters. In the last check 119 letters and a three-byte
  // character make 122 bytes; cutting at 120 would split that character, so it goes entirely and
  // 119 remain.
  EXPECT_EQ(remote::clip_reason(std::string(120, 'a')).size(), 120u);
  EXPECT_EQ(remote::clip_reason(std::string(121, 'a')).size(), 120u);
  EXPECT_EQ(remote::clip_reason(std::string(119, 'a') + "\xe2\x82\xac"), std::string(119, 'a'));
}

// Why an opening fails, by the beginning of its text.
TEST(RelayWebsocket, OpeningFailures) {
  RZ_NEED_RELAY_PEER();
  std::string ws = relay_peer().base();
  ws.replace(0, 4, "ws");
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> protocols;
    bool refuse;
    std::string starts;
  };
  // The last row is not refused by the peer: the opening fails because two subprotocols were
  // offered and the answer picked neither.
  const Case cases[] = {
      {"refused with 403",
       ws + "/hosts/h/connect?role=host",
       {},
       {"rozuzover.v1", "ticket.t"},
       true,
       "Unexpected server response: 403"},
      {"http scheme", relay_peer().base() + "/x", {}, {}, false, "URL error: "},
      {"no host", "ws:///x", {}, {}, false, "URL error: "},
      {"bad header name", ws + "/x", {{"Bad Name", "v"}}, {}, false, "invalid HTTP header name"},
      {"bad header value", ws + "/x", {{"X-A", "a\nb"}}, {}, false, "failed to parse header value"},
      {"no subprotocol answered",
       ws + "/screens/connect?host=none&device=d",
       {},
       {"a", "b"},
       false,
       "WebSocket protocol error: SubProtocol error: Server sent no subprotocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row, because the peer keeps the setting between openings; status 0 lets them
    // through.
    relay_hook("refuse", {{"what", "connect"}, {"status", c.refuse ? 403 : 0}, {"body", "{}"}});
    auto got =
        block_on(test_runtime().executor(),
                 remote::ws_connect(test_runtime().executor(), c.address, c.headers, c.protocols));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.starts)) << got.error();
  }
  relay_hook("refuse", {{"what", "connect"}, {"status", 0}});
}

}  // namespace
}  // namespace rz::testing
