#include <gtest/gtest.h>

#include "remote/tests/host_fixture.h"
#include "remote/tests/tablet.h"
#include "remote/tunnel.h"

namespace rz::testing {
namespace {

class RemoteChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_NEED_RELAY_PEER();
    relay_hook("refuse", {{"what", "register"}, {"status", 0}});
    relay_hook("refuse", {{"what", "connect"}, {"status", 0}});
    host = setup.connected();
    ASSERT_TRUE(host);
  }
  void TearDown() override {
    if (host) host->stop();
  }

  // A tablet connected through the relay and paired with the host.
  std::unique_ptr<TestTablet> paired(const std::string& device) {
    auto tablet = std::make_unique<TestTablet>(device);
    EXPECT_TRUE(tablet->connect(relay_peer().base(), *host->host_id())) << tablet->error;
    auto commit = tablet->ask_to_pair();
    EXPECT_TRUE(commit && (*commit)["op"] == "pair-commit");
    EXPECT_TRUE(tablet->send_nonce());
    EXPECT_TRUE(eventually([&] { return host->status().pairings.size() == 1; }));
    EXPECT_EQ(host->answer_pairing(host->status().pairings.front().id, true),
              remote::PairingAnswer::done);
    auto ok = tablet->next();
    EXPECT_TRUE(ok && (*ok)["op"] == "pair-ok");
    return tablet;
  }
  // A paired tablet whose channel is keyed, and greeted unless told not.
  std::unique_ptr<TestTablet> keyed(const std::string& device, bool greet = true) {
    auto tablet = paired(device);
    auto hs2 = tablet->handshake(*host->host_id());
    EXPECT_TRUE(hs2 && (*hs2)["op"] == "hs2") << (hs2 ? to_text(*hs2) : "none");
    if (greet) {
      tablet->send_sealed(Json{{"t", "ping"}});
      auto pong = tablet->next_sealed();
      auto hello = tablet->next_sealed();
      EXPECT_TRUE(pong && hello && (*hello)["t"] == "host");
    }
    return tablet;
  }
  std::optional<remote::LogEntry> last_channel_entry() {
    std::optional<remote::LogEntry> out;
    for (const auto& e : host->log()) {
      if (e.kind == "channel") out = e;
    }
    return out;
  }

  HostSetup setup;
  std::shared_ptr<remote::RemoteHost> host;
};

TEST_F(RemoteChannelTest, HandshakeKeysTheChannelAndFramesCrossTheRelay) {
  auto tablet = keyed("tab-keys", false);
  ASSERT_TRUE(eventually([&] { return last_channel_entry().has_value(); }));
  EXPECT_FALSE(last_channel_entry()->outcome);
  EXPECT_EQ(last_channel_entry()->screen, "tab-keys");
  EXPECT_TRUE(host->find_screen("tab-keys")->last_seen);
  ASSERT_EQ(host->status().screens.size(), 1u);
  EXPECT_TRUE(host->status().screens[0].online);

  // The first frame is a ping: the pong comes first, then the greeting.
  tablet->send_sealed(Json{{"t", "ping"}});
  auto pong = tablet->next_sealed();
  ASSERT_TRUE(pong);
  EXPECT_EQ(to_text(*pong), R"({"t":"pong"})");
  auto hello = tablet->next_sealed();
  ASSERT_TRUE(hello);
  EXPECT_EQ(to_text(*hello), R"({"t":"host","name":"studio","platform":"windows"})");
  EXPECT_EQ(tablet->receive_counter, 2u);

  // A message cut in pieces is joined; a rename reaches the open channel.
  tablet->send_piece(std::string("\x01{\"t\":", 6));
  tablet->send_piece(std::string("\x00\"ping\"}", 8));
  pong = tablet->next_sealed();
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["t"], "pong");
  EXPECT_TRUE(host->set_name("studio two"));
  hello = tablet->next_sealed();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["name"], "studio two");

  // A second handshake: fresh keys, both counters from 0, the old log
  // entry closed and a new one opened. A rename before the new keys have
  // opened a frame waits for the greeting.
  const auto first_entry = last_channel_entry()->id;
  auto hs2 = tablet->handshake(*host->host_id());
  ASSERT_TRUE(hs2 && (*hs2)["op"] == "hs2");
  EXPECT_EQ((*hs2)["e"].get<std::string>().size(), 87u);
  EXPECT_EQ((*hs2)["n"].get<std::string>().size(), 22u);
  EXPECT_TRUE(host->set_name("studio three"));
  EXPECT_FALSE(tablet->next_sealed(std::chrono::milliseconds(300)));
  tablet->send_piece("");  // an empty piece opens and greets
  hello = tablet->next_sealed();
  ASSERT_TRUE(hello);
  EXPECT_EQ(to_text(*hello), R"({"t":"host","name":"studio three","platform":"windows"})");
  EXPECT_EQ(tablet->receive_counter, 1u);
  auto log = host->log();
  auto old = std::find_if(log.begin(), log.end(), [&](auto& e) { return e.id == first_entry; });
  ASSERT_NE(old, log.end());
  EXPECT_EQ(old->outcome, "closed");
  EXPECT_TRUE(old->disconnected_at);
  EXPECT_NE(last_channel_entry()->id, first_entry);
  EXPECT_FALSE(last_channel_entry()->outcome);

  // The relay going away closes the channel with "relay lost".
  relay_hook("drop");
  ASSERT_TRUE(eventually([&] { return last_channel_entry()->outcome.has_value(); }));
  EXPECT_EQ(last_channel_entry()->outcome, "relay lost");
  EXPECT_FALSE(host->status().screens[0].online);
}

// The relay's details of a screen's channel go into each of its log
// entries, cut to a small object: short ones as they came, long texts cut
// at a whole character, and members past the bound left out with
// everything after them.
TEST_F(RemoteChannelTest, TheRelaysChannelDetailsAreCutForTheLog) {
  Json many = Json::object();
  for (int i = 0; i < 200; ++i) many["k" + std::to_string(i)] = "value " + std::to_string(i);
  Json kept_of_many = Json::object();
  for (const auto& [name, value] : many.items()) {
    Json more = kept_of_many;
    more[name] = value;
    if (to_text(more).size() > 1024) break;
    kept_of_many = std::move(more);
  }
  struct Case {
    const char* name;
    Json info, logged;
  };
  const std::string long_text = std::string(255, 'a') + "\xc3\xa9" + std::string(100000, 'b');
  const Case cases[] = {
      {"small", Json{{"via", "relay peer"}, {"ip", "10.0.0.1"}},
       Json{{"via", "relay peer"}, {"ip", "10.0.0.1"}}},
      {"a long text", Json{{"agent", long_text}, {"ip", "10.0.0.2"}},
       Json{{"agent", std::string(255, 'a')}, {"ip", "10.0.0.2"}}},
      {"many members", many, kept_of_many},
      {"a large nested value",
       Json{{"ip", "10.0.0.3"}, {"trace", Json::array({long_text, long_text})}, {"via", "x"}},
       Json{{"ip", "10.0.0.3"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_hook("info", {{"info", c.info}});
    const std::string device = "tab-info-" + std::to_string(n++);
    auto tablet = paired(device);
    std::optional<remote::LogEntry> entry;
    for (const auto& e : host->log()) {
      if (e.kind == "pairing" && e.screen == device) entry = e;
    }
    ASSERT_TRUE(entry && entry->info);
    EXPECT_EQ(to_text(*entry->info), to_text(c.logged));
    EXPECT_LE(to_text(*entry->info).size(), 1024u);
  }
  relay_hook("info", Json::object());
}

TEST_F(RemoteChannelTest, HandshakesThatFail) {
  // Not paired: "unpaired", and no log entry.
  {
    TestTablet stranger("tab-stranger");
    ASSERT_TRUE(stranger.connect(relay_peer().base(), *host->host_id()));
    auto answer = stranger.handshake(*host->host_id());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["op"], "unpaired");
    EXPECT_FALSE(last_channel_entry());
  }
  const std::string short_point = remote::encode_base64url(remote::Bytes(64, 4));
  remote::Bytes off_curve(65, 1);
  off_curve[0] = 4;
  struct Case {
    const char* name;
    std::optional<std::string> e, n;
  };
  const Case cases[] = {
      {"nonce of 15 bytes", std::nullopt, remote::encode_base64url(remote::Bytes(15, 7))},
      {"nonce of 17 bytes", std::nullopt, remote::encode_base64url(remote::Bytes(17, 7))},
      {"nonce not base64url", std::nullopt, "AAAA+AAAAAAAAAAAAAAAAA"},
      {"key of 64 bytes", short_point, std::nullopt},
      {"key off the curve", remote::encode_base64url(off_curve), std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tablet = paired("tab-hsfail-" + std::to_string(i++));
    auto answer = tablet->handshake(*host->host_id(), c.e, c.n);
    EXPECT_FALSE(answer);  // the relay closes the kicked screen
    EXPECT_EQ(tablet->close_reason, "Handshake failed.");
  }
  EXPECT_FALSE(last_channel_entry());
}

// Every frame fault ends the channel the same way: the relay is asked to
// kick the screen and the log says "bad frame".
TEST_F(RemoteChannelTest, FrameFaultsCloseTheChannel) {
  struct Case {
    const char* name;
    std::function<void(TestTablet&)> send;
    int answers;  // frames the host sends before the kick
  };
  const Case cases[] = {
      {"replayed",
       [](TestTablet& t) {
         auto f = t.frame(t.send_counter++, std::string("\x00{\"t\":\"ping\"}", 13));
         t.send_frame(f);
         t.send_frame(f);
       },
       2},
      {"skipped", [](TestTablet& t) { t.send_frame(t.frame(1, std::string("\x00{}", 3))); }, 0},
      {"ciphertext bit flipped",
       [](TestTablet& t) {
         auto f = t.frame(0, std::string("\x00{\"t\":\"ping\"}", 13));
         f[14] ^= 0x01;
         t.send_frame(f);
       },
       0},
      {"tag bit flipped",
       [](TestTablet& t) {
         auto f = t.frame(0, std::string("\x00{\"t\":\"ping\"}", 13));
         f.back() ^= 0x80;
         t.send_frame(f);
       },
       0},
      {"short",
       [](TestTablet& t) { t.send_frame(t.frame(0, "").substr(0, remote::kShortestFrame - 1)); },
       0},
      {"too many pieces",
       [](TestTablet& t) {
         for (int i = 0; i <= 4096; ++i) t.send_piece("\x01x");
       },
       1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tablet = keyed("tab-fault-" + std::to_string(i++), false);
    c.send(*tablet);
    // Whatever opened before the fault is answered; then the kick.
    int answers = 0;
    while (auto m = tablet->next_raw()) {
      if (tablet->close_code) break;
      if (m->kind == remote::WsMessage::Kind::binary) ++answers;
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(tablet->close_reason, "A frame failed to decrypt.");
    ASSERT_TRUE(eventually([&] { return last_channel_entry()->outcome.has_value(); }));
    EXPECT_EQ(last_channel_entry()->outcome, "bad frame");
  }
}

TEST_F(RemoteChannelTest, FramesForUnknownChannelsAreIgnored) {
  auto tablet = keyed("tab-unknown");
  std::string stray = tablet->frame(0, "");
  stray[3] ^= 0x40;  // another channel id
  tablet->send_frame(stray);
  tablet->send_frame(stray.substr(0, 10));
  tablet->send_frame("ab");
  tablet->send_sealed(Json{{"t", "ping"}});
  auto pong = tablet->next_sealed();
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["t"], "pong");
  EXPECT_FALSE(last_channel_entry()->outcome);
}

TEST(RemoteFrames, PiecesOfMessagesAndStreamData) {
  struct Case {
    std::size_t text;
    std::vector<std::pair<int, std::size_t>> pieces;  // kind, payload bytes
  };
  const Case cases[] = {
      {1, {{0, 1}}},
      {remote::kPieceBytes, {{0, remote::kPieceBytes}}},
      {remote::kPieceBytes + 1, {{1, remote::kPieceBytes}, {0, 1}}},
      {2 * remote::kPieceBytes, {{1, remote::kPieceBytes}, {0, remote::kPieceBytes}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pieces = remote::message_pieces(std::string(c.text, 'x'));
    ASSERT_EQ(pieces.size(), c.pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i][0], c.pieces[i].first);
      EXPECT_EQ(pieces[i].size() - 1, c.pieces[i].second);
    }
  }
  auto empty = remote::stream_pieces(7, "");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], std::string("\x02\x00\x00\x00\x07", 5));
  auto two = remote::stream_pieces(7, std::string(remote::kPieceBytes + 1, 'y'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].size(), 6u);

  // A sealed frame: 28 bytes over nothing, nonce from the counter, and the
  // label bound as associated data.
  const seal::SecretBytes key = seal::SecretBytes::random(32);
  const std::string f = remote::seal_frame(9, 5, key, remote::kToScreenLabel, "");
  ASSERT_EQ(f.size(), remote::kShortestFrame);
  EXPECT_EQ(remote::read_u32(f), 9u);
  EXPECT_EQ(remote::read_u64(f.substr(4)), 5u);
  const auto body = std::string_view(f).substr(remote::kFrameHeader);
  EXPECT_TRUE(remote::open_frame_body(key, remote::kToScreenLabel, 5, body));
  EXPECT_FALSE(remote::open_frame_body(key, remote::kToHostLabel, 5, body));
  EXPECT_FALSE(remote::open_frame_body(key, remote::kToScreenLabel, 6, body));
}

}  // namespace
}  // namespace rz::testing

namespace rz::testing {
namespace {

// Answers with what it was asked, and records the requests.
class EchoHandler final : public remote::HostHandler {
 public:
  Task<remote::TunnelResponse> serve_request(remote::Screen screen,
                                             remote::TunnelRequest request) override {
    {
      std::lock_guard l(m);
      seen.push_back(request);
    }
    Json out{{"screen", screen.id},
             {"method", request.method},
             {"path", request.path},
             {"size", request.body ? request.body->size() : 0}};
    if (request.path == "/big") {
      co_return remote::TunnelResponse{200, "text/plain", std::string(300000, 'z')};
    }
    co_return remote::json_response(200, out);
  }
  std::mutex m;
  std::vector<remote::TunnelRequest> seen;
};

class RemoteRequestTest : public RemoteChannelTest {
 protected:
  void SetUp() override {
    setup.handler = handler;
    RemoteChannelTest::SetUp();
  }
  // Sends one request and waits for its answer.
  std::optional<Json> ask(TestTablet& t, Json req) {
    req["t"] = "req";
    t.send_sealed(req);
    for (;;) {
      auto m = t.next_sealed();
      if (!m || (*m)["t"] == "res" || (*m)["t"] == "revoked") return m;
    }
  }
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
};

TEST_F(RemoteRequestTest, RequestsCrossTheRelaySealed) {
  auto tablet = keyed("tab-req");
  auto res = ask(*tablet, Json{{"id", 7},
                               {"m", "post"},
                               {"p", "/x?y=1"},
                               {
                                   "b",
                                   "aGk=",
                               },
                               {"b64", true}});
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["id"], 7);
  EXPECT_EQ((*res)["s"], 200);
  EXPECT_EQ((*res)["ct"], "application/json");
  EXPECT_EQ((*res)["b"], R"({"screen":"tab-req","method":"POST","path":"/x?y=1","size":2})");

  // Long messages are cut into pieces both ways.
  res = ask(*tablet, Json{{"id", "big"}, {"p", "/big"}, {"b", std::string(400000, 'q')}});
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["b"].get<std::string>().size(), 300000u);
  {
    std::lock_guard l(handler->m);
    EXPECT_EQ(handler->seen.back().body->size(), 400000u);
  }

  // Refused before the handler: bad body, bad headers; "/_remote?x" is the core's.
  res = ask(*tablet, Json{{"id", 1}, {"b", "a"}, {"b64", true}});
  EXPECT_EQ((*res)["s"], 400);
  res = ask(*tablet, Json{{"id", 2}, {"h", {{"x", "a\nb"}}}});
  EXPECT_EQ((*res)["s"], 400);
  res = ask(*tablet, Json{{"id", 3}, {"p", "/_remote?x"}});
  EXPECT_EQ(parse_json((*res)["b"].get<std::string>())->value("path", ""), "/_remote?x");
}

TEST_F(RemoteRequestTest, TheHostsOwnRoutes) {
  auto tablet = keyed("tab-own");
  auto other = keyed("tab-other");
  auto body = [](const std::optional<Json>& res) {
    return parse_json((*res)["b"].get<std::string>()).value_or(Json());
  };
  auto res = ask(*tablet, Json{{"id", 1}, {"p", "/_remote/info"}});
  auto info = body(res);
  EXPECT_EQ(info["protocol"], 2);
  EXPECT_EQ(info["hostId"], *host->host_id());
  EXPECT_EQ(info["fingerprintDigits"], remote::remote_fingerprint_digits(host->public_key()));
  EXPECT_EQ(to_text(info["screen"]),
            to_text(remote::serialize_own_screen(*host->find_screen("tab-own"))));

  res = ask(*tablet, Json{{"id", 2}, {"p", "/_remote/screens"}});
  auto screens = body(res)["screens"];
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0]["id"], "tab-own");
  EXPECT_EQ(screens[0]["self"], true);
  EXPECT_EQ(screens[0]["online"], true);
  EXPECT_EQ(screens[1]["self"], false);

  for (const char* p : {"/_remote", "/_remote/screens/", "/_remote/nothing"}) {
    res = ask(*tablet, Json{{"id", 3}, {"p", p}});
    EXPECT_EQ((*res)["s"], 404) << p;
    EXPECT_EQ(body(res)["error"], "no_route") << p;
  }
  res = ask(*tablet, Json{{"id", 4}, {"p", "/_remote/log?limit=1"}});
  EXPECT_EQ(body(res)["entries"].size(), 1u);

  // The signing key is pinned once set.
  const auto key = remote::new_p256_key();
  const std::string pub = remote::encode_base64url(key.public_key);
  for (int i = 0; i < 2; ++i) {
    res = ask(*tablet, Json{{"id", 5},
                            {"m", "PUT"},
                            {"p", "/_remote/screen"},
                            {"b", Json{{"signPub", pub}, {"name", "  Kitchen  "}}}});
    EXPECT_EQ((*res)["s"], 200);
  }
  EXPECT_EQ(host->find_screen("tab-own")->signing_key, pub);
  EXPECT_EQ(host->find_screen("tab-own")->name, "Kitchen");
  res = ask(
      *tablet,
      Json{{"id", 6},
           {"m", "PUT"},
           {"p", "/_remote/screen"},
           {"b", Json{{"signPub", remote::encode_base64url(remote::new_p256_key().public_key)}}}});
  EXPECT_EQ((*res)["s"], 409);
  EXPECT_EQ(host->find_screen("tab-own")->signing_key, pub);
  // Read in key order: a pinned key answers before a bad push registration.
  const Json bad_push{{"platform", "pager"}, {"token", "t"}};
  struct PutCase {
    const char* name;
    std::string sign_pub;
    int status;
    const char* error;
  };
  const PutCase puts[] = {
      {"other key, bad push", remote::encode_base64url(remote::new_p256_key().public_key), 409,
       "signing_key_pinned"},
      {"same key, bad push", pub, 400, "bad_push"},
  };
  for (const auto& c : puts) {
    SCOPED_TRACE(c.name);
    res = ask(*tablet, Json{{"id", 6},
                            {"m", "PUT"},
                            {"p", "/_remote/screen"},
                            {"b", Json{{"signPub", c.sign_pub}, {"push", bad_push}}}});
    EXPECT_EQ((*res)["s"], c.status);
    EXPECT_EQ(body(res)["error"], c.error);
  }
  EXPECT_EQ(host->find_screen("tab-own")->signing_key, pub);
  EXPECT_FALSE(host->find_screen("tab-own")->push);

  // Revoking another screen needs a signed decision; revoking itself not.
  res = ask(*tablet, Json{{"id", 7}, {"m", "DELETE"}, {"p", "/_remote/screens/tab-other"}});
  EXPECT_EQ((*res)["s"], 403);
  EXPECT_EQ(body(res)["error"], "malformed");
  res = ask(*tablet, Json{{"id", 8}, {"m", "DELETE"}, {"p", "/_remote/screens/tab-own"}});
  EXPECT_EQ((*res)["s"], 200);
  auto revoked = tablet->next_sealed();
  ASSERT_TRUE(revoked);
  EXPECT_EQ(to_text(*revoked), R"({"t":"revoked","by":"self"})");
  EXPECT_FALSE(host->find_screen("tab-own"));
  EXPECT_TRUE(host->find_screen("tab-other"));
  tablet->next_raw();
  EXPECT_EQ(tablet->close_reason, "This screen was removed on the computer.");
}

}  // namespace
}  // namespace rz::testing

namespace rz::testing {
namespace {

using remote::StreamItem;

// Offers "/events" and keeps the local ends of every stream it opens.
class StreamHandler final : public remote::HostHandler {
 public:
  struct Local {
    remote::StreamReceiver from_host;
    remote::StreamSender to_host;
  };
  Task<remote::TunnelResponse> serve_request(remote::Screen, remote::TunnelRequest) override {
    co_return remote::json_error_response(404, "none", "none");
  }
  Task<std::expected<remote::StreamEnds, remote::StreamRefusal>> open_stream(
      remote::Screen, std::string path) override {
    if (!path.starts_with("/events")) co_return std::unexpected(remote::StreamRefusal{});
    auto [to_local, from_host] = remote::Queue<StreamItem>::make();
    auto [to_host, from_local] = remote::Queue<StreamItem>::make();
    {
      std::lock_guard l(m);
      opened.push_back(std::make_shared<Local>(Local{std::move(from_host), std::move(to_host)}));
    }
    co_return remote::StreamEnds{std::move(to_local), std::move(from_local)};
  }
  std::shared_ptr<Local> latest() {
    std::lock_guard l(m);
    return opened.empty() ? nullptr : opened.back();
  }
  std::mutex m;
  std::vector<std::shared_ptr<Local>> opened;
};

// The next item the host hands the local stream.
std::optional<StreamItem> local_next(remote::StreamReceiver& r) {
  using namespace asio::experimental::awaitable_operators;
  auto task = [](remote::StreamReceiver& r) -> Task<std::optional<StreamItem>> {
    auto got = co_await (r.next() || sleep_for(std::chrono::seconds(10)));
    if (got.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(got));
  };
  return block_on(Executor(asio::make_strand(test_runtime().executor())), task(r));
}

class RemoteStreamTest : public RemoteChannelTest {
 protected:
  void SetUp() override {
    setup.handler = handler;
    RemoteChannelTest::SetUp();
  }
  // Opens a stream and waits for "opened"; the handler's local ends.
  std::shared_ptr<StreamHandler::Local> open(TestTablet& t, std::uint32_t sid) {
    const auto before = handler->latest();
    t.send_sealed(Json{{"t", "open"}, {"sid", sid}, {"p", "/events?since=1"}});
    auto m = t.next_sealed();
    EXPECT_TRUE(m && to_text(*m) == to_text(Json{{"t", "opened"}, {"sid", sid}}))
        << (m ? to_text(*m) : "none");
    EXPECT_NE(handler->latest(), before);
    return handler->latest();
  }
  std::shared_ptr<StreamHandler> handler = std::make_shared<StreamHandler>();
};

TEST_F(RemoteStreamTest, StreamsCarryTextAndDataBothWays) {
  auto tablet = keyed("tab-stream");
  auto local = open(*tablet, 5);
  local->to_host.send(StreamItem{StreamItem::Kind::text, "hello", 1000, {}});
  auto m = tablet->next_sealed();
  ASSERT_TRUE(m);
  EXPECT_EQ(to_text(*m), R"({"t":"text","sid":5,"d":"hello"})");
  local->to_host.send(StreamItem{StreamItem::Kind::binary, std::string(400000, 'd'), 1000, {}});
  local->to_host.send(StreamItem{StreamItem::Kind::text, "after", 1000, {}});
  m = tablet->next_sealed();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["d"], "after");
  ASSERT_EQ(tablet->stream_data.size(), 3u);
  EXPECT_EQ(tablet->stream_data[0].size(), 5 + 196608u);
  EXPECT_EQ(tablet->stream_data[2].size(), 5 + 6784u);
  EXPECT_EQ(tablet->stream_data[0].substr(0, 5), std::string("\x02\x00\x00\x00\x05", 5));

  tablet->send_sealed(Json{{"t", "text"}, {"sid", 5}, {"d", "up"}});
  tablet->send_piece(
      std::string("\x02\x00\x00\x00\x05"
                  "bytes",
                  10));
  tablet->send_sealed(Json{{"t", "text"}, {"sid", 99}, {"d", "nobody"}});
  auto item = local_next(local->from_host);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->data, "up");
  item = local_next(local->from_host);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, StreamItem::Kind::binary);
  EXPECT_EQ(item->data, "bytes");

  // The local side ending closes the stream with 1000.
  local->to_host = remote::StreamSender();
  m = tablet->next_sealed();
  ASSERT_TRUE(m);
  EXPECT_EQ(to_text(*m), R"({"t":"close","sid":5,"code":1000,"reason":""})");

  // Refused opens.
  for (const char* p : {"/_remote/screens", "/nothing"}) {
    tablet->send_sealed(Json{{"t", "open"}, {"sid", 6}, {"p", p}});
    m = tablet->next_sealed();
    ASSERT_TRUE(m);
    EXPECT_EQ(to_text(*m), R"({"t":"close","sid":6,"code":4404,"reason":"No such stream."})") << p;
  }
}

TEST_F(RemoteStreamTest, CloseCodesFromTheScreen) {
  auto tablet = keyed("tab-codes");
  struct Case {
    Json code;
    Json reason;
    std::uint16_t local_code;
    std::string local_reason;
  };
  const Case cases[] = {
      {4000, "done", 4000, "done"}, {1005, "x", 1000, "x"}, {999, "x", 1000, "x"},
      {5000, "x", 1000, "x"},       {4999, "x", 4999, "x"}, {70000, "x", 4464, "x"},
      {Json(), Json(), 1000, ""},   {-1, 5, 1000, ""},
  };
  std::uint32_t sid = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(to_text(c.code));
    auto local = open(*tablet, ++sid);
    Json close{{"t", "close"}, {"sid", sid}};
    if (!c.code.is_null()) close["code"] = c.code;
    if (!c.reason.is_null()) close["reason"] = c.reason;
    tablet->send_sealed(close);
    auto item = local_next(local->from_host);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind, StreamItem::Kind::close);
    EXPECT_EQ(item->code, c.local_code);
    EXPECT_EQ(item->reason, c.local_reason);
  }
  // A second "open" with a stream's id ends the first without a word to
  // the screen; the new one opens.
  auto first = open(*tablet, 50);
  auto second = open(*tablet, 50);
  auto item = local_next(first->from_host);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->code, 1001);
  second->to_host.send(StreamItem{StreamItem::Kind::text, "new", 1000, {}});
  auto m = tablet->next_sealed();
  ASSERT_TRUE(m);
  EXPECT_EQ(to_text(*m), R"({"t":"text","sid":50,"d":"new"})");
}

// The relay announcing a channel id again ends the channel it named
// before: its streams end, its keys go and its log entry is closed.
TEST_F(RemoteStreamTest, AChannelAnnouncedAgainIsClosedFirst) {
  auto tablet = keyed("tab-again");
  auto local = open(*tablet, 3);
  ASSERT_TRUE(last_channel_entry());
  const auto entry = last_channel_entry()->id;
  auto events = host->events().subscribe();
  relay_hook("send", {{"text", to_text(Json{{"op", "open"},
                                            {"cid", tablet->cid},
                                            {"device", "tab-again"},
                                            {"info", {{"via", "relay peer"}}}})}});
  auto item = local_next(local->from_host);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, StreamItem::Kind::close);
  EXPECT_EQ(item->code, 1001);
  EXPECT_EQ(item->reason, "replaced");
  ASSERT_TRUE(eventually([&] { return last_channel_entry()->outcome.has_value(); }));
  EXPECT_EQ(last_channel_entry()->id, entry);
  EXPECT_EQ(last_channel_entry()->outcome, "replaced");
  EXPECT_TRUE(last_channel_entry()->disconnected_at);
  EXPECT_FALSE(host->status().screens[0].online);
  std::optional<remote::HostEvent> closed;
  for (;;) {
    auto r = events.try_recv();
    auto* e = std::get_if<remote::HostEvent>(&r);
    if (!e) break;
    if (e->kind == remote::HostEvent::Kind::channel_closed) closed = *e;
  }
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->log_id, entry);
  EXPECT_EQ(closed->outcome, "replaced");
  // The old keys open nothing on the new channel, and the old stream's
  // local side can no longer reach the screen.
  local->to_host.send(StreamItem{StreamItem::Kind::text, "late", 1000, {}});
  tablet->send_sealed(Json{{"t", "ping"}});
  EXPECT_FALSE(tablet->next_sealed(std::chrono::milliseconds(500)));
  // The new channel keys up with a handshake of its own.
  auto hs2 = tablet->handshake(*host->host_id());
  ASSERT_TRUE(hs2 && (*hs2)["op"] == "hs2");
  tablet->send_sealed(Json{{"t", "ping"}});
  auto pong = tablet->next_sealed();
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["t"], "pong");
}

TEST_F(RemoteStreamTest, RevocationMidStream) {
  auto tablet = keyed("tab-revoke");
  auto local = open(*tablet, 1);
  local->to_host.send(StreamItem{StreamItem::Kind::text, "live", 1000, {}});
  auto m = tablet->next_sealed();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["d"], "live");
  auto events = host->events().subscribe();
  EXPECT_TRUE(host->revoke_screen("tab-revoke", std::nullopt));
  EXPECT_FALSE(host->revoke_screen("tab-revoke", std::nullopt));
  m = tablet->next_sealed();
  ASSERT_TRUE(m);
  EXPECT_EQ(to_text(*m), R"({"t":"revoked","by":"computer"})");
  auto item = local_next(local->from_host);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, StreamItem::Kind::close);
  EXPECT_EQ(item->code, 1001);
  EXPECT_EQ(item->reason, "revoked");
  // Nothing more reaches the screen: the kick closes its socket.
  local->to_host.send(StreamItem{StreamItem::Kind::text, "late", 1000, {}});
  EXPECT_FALSE(tablet->next_sealed());
  EXPECT_EQ(tablet->close_reason, "This screen was removed on the computer.");
  EXPECT_EQ(last_channel_entry()->outcome, "revoked");
  int revoked_events = 0;
  for (;;) {
    auto r = events.try_recv();
    auto* e = std::get_if<remote::HostEvent>(&r);
    if (!e) break;
    if (e->kind == remote::HostEvent::Kind::screen_revoked) {
      ++revoked_events;
      EXPECT_FALSE(e->revoker);
      EXPECT_EQ(e->screen.id, "tab-revoke");
    }
  }
  EXPECT_EQ(revoked_events, 1);
}

}  // namespace
}  // namespace rz::testing
