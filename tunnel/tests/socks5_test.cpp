#include "tunnel/socks5.h"

#include <gtest/gtest.h>

namespace rz::tunnel {
namespace {

using socks5::Handshake;
using State = Handshake::State;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string auth(const std::string& user, const std::string& pass) {
  return bytes({1, static_cast<int>(user.size())}) + user + bytes({static_cast<int>(pass.size())}) +
         pass;
}

std::string connect_domain(const std::string& host, int port) {
  return bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host +
         bytes({port >> 8, port & 0xff});
}

TEST(Socks5, ReadsAConnectRequestFedByteByByte) {
  Handshake hs("u", "secret");
  const std::string all =
      bytes({5, 2, 0, 2}) + auth("u", "secret") + connect_domain("db.example", 27017);
  std::string out;
  State st = State::need_more;
  for (std::size_t i = 0; i < all.size() && st == State::need_more; ++i) {
    st = hs.feed(all.substr(i, 1), out);
  }
  EXPECT_EQ(st, State::connect);
  EXPECT_EQ(out, bytes({5, 2, 1, 0}));
  EXPECT_EQ(hs.target(), (Target{"db.example", 27017}));
}

TEST(Socks5, KeepsBytesSentAfterTheRequest) {
  Handshake hs("u", "p");
  std::string out;
  const std::string all =
      bytes({5, 1, 2}) + auth("u", "p") + bytes({5, 1, 0, 1, 10, 0, 0, 7, 0x69, 0x89}) + "hello";
  ASSERT_EQ(hs.feed(all, out), State::connect);
  EXPECT_EQ(hs.target(), (Target{"10.0.0.7", 27017}));
  EXPECT_EQ(hs.take_rest(), "hello");
}

TEST(Socks5, ReadsAnIpv6Target) {
  Handshake hs("u", "p");
  std::string out;
  std::string req = bytes({5, 1, 0, 4});
  for (int i = 0; i < 15; ++i) req.push_back(0);
  req += bytes({1, 0x1f, 0x90});
  ASSERT_EQ(hs.feed(bytes({5, 1, 2}) + auth("u", "p") + req, out), State::connect);
  EXPECT_EQ(hs.target(), (Target{"::1", 8080}));
}

TEST(Socks5, Refusals) {
  const struct {
    const char* what;
    std::string input;
    std::string reply_tail;  // the last bytes the proxy sends before giving up
  } cases[] = {
      {"no user-name method offered", bytes({5, 1, 0}), bytes({5, 0xff})},
      {"wrong password", bytes({5, 1, 2}) + auth("u", "wrong"), bytes({1, 1})},
      {"wrong user", bytes({5, 1, 2}) + auth("x", "p"), bytes({1, 1})},
      {"empty password", bytes({5, 1, 2}) + auth("u", ""), bytes({1, 1})},
      {"BIND", bytes({5, 1, 2}) + auth("u", "p") + bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}),
       socks5::connect_reply(socks5::Reply::command_not_supported)},
      {"unknown address type",
       bytes({5, 1, 2}) + auth("u", "p") + bytes({5, 1, 0, 9, 1, 2, 3, 4, 0, 80}),
       socks5::connect_reply(socks5::Reply::address_not_supported)},
      {"empty name", bytes({5, 1, 2}) + auth("u", "p") + bytes({5, 1, 0, 3, 0, 0, 80}),
       socks5::connect_reply(socks5::Reply::address_not_supported)},
      {"SOCKS4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""},
  };
  for (const auto& c : cases) {
    Handshake hs("u", "p");
    std::string out;
    EXPECT_EQ(hs.feed(c.input, out), State::failed) << c.what;
    EXPECT_TRUE(out.ends_with(c.reply_tail)) << c.what;
    // Nothing more is read once refused.
    EXPECT_EQ(hs.feed(connect_domain("h", 1), out), State::failed) << c.what;
  }
}

TEST(Socks5, AllowsOnlyTheTunnelsTargets) {
  const std::vector<Target> allowed = {
      {"Mongo-A.example", 27017}, {"10.1.2.3", 27018}, {"::1", 27019}};
  const struct {
    Target wanted;
    bool ok;
  } cases[] = {
      {{"mongo-a.example", 27017}, true},
      {{"MONGO-A.EXAMPLE", 27017}, true},
      {{"mongo-a.example", 27018}, false},
      {{"mongo-b.example", 27017}, false},
      {{"10.1.2.3", 27018}, true},
      {{"10.1.2.3", 27017}, false},
      {{"10.1.2.4", 27018}, false},
      {{"0:0:0:0:0:0:0:1", 27019}, true},
      {{"[::1]", 27019}, true},
      {{"127.0.0.1", 27019}, false},
      {{"mongo-a.example.", 27017}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_allowed(allowed, c.wanted), c.ok) << c.wanted.host << ":" << c.wanted.port;
  }
}

}  // namespace
}  // namespace rz::tunnel
