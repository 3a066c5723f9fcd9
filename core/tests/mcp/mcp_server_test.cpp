// The HTTP face of one MCP server, driven over a real socket with a host of
// the test's own: request checks, POST and DELETE replies, sessions, batch
// order, the delayed event-stream reply with short timings, and the stop.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "core/mcp/request_checks.h"
#include "core/mcp/rpc.h"
#include "core/mcp/server.h"
#include "core/tests/mcp_http_client.h"
#include "tests/support/block_on.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using testing::http_exchange;
using testing::HttpReply;

// A result of `n` rows whose cells need every kind of escape, as its tree.
Json rows_result(int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i)
    rows.push_back(Json::array({i, "say \"hi\" \\ back\n\t\x01 é " + std::to_string(i), nullptr}));
  return Json{{"columns", Json::array({"id", "text", "none"})}, {"rows", std::move(rows)}};
}

// Accepts the token "good"; its tool `sleep` waits the given milliseconds
// (with "holds", holding for a give-up an answer that its outcome is not
// known, as a write gone to its server does), and `rows` answers
// rows_result of the given count (after `ms`) with the rows as a text
// value, the way an engine's raw rows reach an answer.
class TestHost : public McpHost {
 public:
  std::vector<ToolDef> list_tools(const McpPrincipal&) override {
    return {{"sleep", "", Json::object()}, {"rows", "", Json::object()}};
  }
  Task<Result<Json>> call_tool(McpPrincipal, std::string name, Json args,
                               std::shared_ptr<GiveUpAnswer> give_up,
                               std::shared_ptr<AfterAnswer> after_answer) override {
    if (args.value("leaves", false)) {
      // Work left until the answer is out, which holds its thread until
      // the test's client has read the whole reply (or long past when it
      // should have): work started before the reply is written holds the
      // reply back and counts as early.
      if (!after_answer) {
        ++left_nothing;
      } else {
        AfterAnswer::leave(after_answer, [this] {
          std::unique_lock l(gate_m);
          const bool read = gate_cv.wait_for(l, 10s, [this] { return reply_read; });
          ++(read ? left_after : left_early);
        });
      }
    }
    GiveUpAnswer::Held held;
    if (args.value("holds", false))
      held =
          GiveUpAnswer::hold(give_up, [] { return RpcError::msg(ErrorCode::timeout, "unknown"); });
    ++started;
    co_await sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
    ++finished;
    if (name == "rows") {
      Json out = Json::object();
      out["results"] = Json::array({text_value(to_text(rows_result(args.value("n", 0))))});
      out["summary"] = "rows";
      co_return out;
    }
    co_return Json{{"slept", args.value("ms", 0)}};
  }
  std::optional<McpPrincipal> authenticate(const std::string&) override { return std::nullopt; }
  Task<std::expected<McpPrincipal, AuthRefusal>> authorize(std::optional<std::string> token,
                                                           RequestAddress request) override {
    last_base_url = request.base_url;
    if (token == "good") co_return McpPrincipal{"t1", "test", {}, {}, CallerKind::mcp};
    if (token == "odd") co_return std::unexpected(AuthRefusal{1200, "odd", std::nullopt, false});
    if (token == "gone") co_return std::unexpected(AuthRefusal{403, "gone", std::nullopt, false});
    co_return std::unexpected(
        AuthRefusal{401, "Unauthorized: missing or invalid Rozuzover token",
                    token ? std::optional<std::string>("invalid_token") : std::nullopt,
                    request.path != "/mcp"});
  }
  std::optional<Json> protected_resource(const RequestAddress& request) override {
    asked_path = request.path;
    if (request.path == "/mcp") return std::nullopt;
    return Json{{"resource", request.base_url + request.path}};
  }
  std::atomic<int> started{0}, finished{0};
  std::string asked_path, last_base_url;
  // The client's word that it has read the whole reply, and how the work
  // calls left until their answers went out ran.
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool reply_read = false;
  std::atomic<int> left_after{0}, left_early{0}, left_nothing{0};
};

class McpServerHttp : public ::testing::Test {
 protected:
  void start(McpServerOptions options = {}) {
    auto s = mcp_router(runtime.executor(), host, 0, std::move(options));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = *s;
    port = server->port();
  }
  void TearDown() override {
    if (server) testing::block_on(runtime.executor(), testing::completed(server->stop(200ms)));
    server.reset();
    runtime.shutdown();
  }
  std::string host_line() { return "host: 127.0.0.1:" + std::to_string(port); }
  HttpReply post(const std::string& body, const std::string& extra = "authorization: Bearer good",
                 const std::string& path = "/mcp") {
    return http_exchange(port, "POST " + path + " HTTP/1.1\r\n" + host_line() + "\r\n" + extra,
                         body);
  }

  Runtime runtime{4, 1};
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  std::shared_ptr<McpServer> server;
  std::uint16_t port = 0;
};

TEST_F(McpServerHttp, RoutesAndChecks) {
  start();
  struct Case {
    std::string head;
    int status;
    std::string body;
  } cases[] = {
      {"GET /mcp HTTP/1.1\r\n" + host_line(), 405, ""},
      {"GET /mcp HTTP/1.1\r\n" + host_line() + "\r\norigin: http://evil.test", 403,
       R"({"error":"origin not allowed"})"},
      {"POST /mcp HTTP/1.1\r\nhost: attacker.test:" + std::to_string(port), 403,
       R"({"error":"host not allowed"})"},
      {"DELETE /mcp/personal HTTP/1.1\r\nhost: localhost\r\norigin: null", 403,
       R"({"error":"origin not allowed"})"},
      {"POST /mcp/t/a/b HTTP/1.1\r\n" + host_line(), 404, "not found"},
      {"GET /elsewhere HTTP/1.1\r\nhost: evil.test", 404, "not found"},
      {"POST /mcp HTTP/1.1\r\n" + host_line() + "\r\nauthorization: Bearer gone", 403,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"gone"}})"},
      {"POST /mcp HTTP/1.1\r\n" + host_line() + "\r\nauthorization: Bearer odd", 401,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"odd"}})"},
  };
  for (const auto& c : cases) {
    auto r = http_exchange(port, c.head, "");
    EXPECT_EQ(r.status, c.status) << c.head;
    EXPECT_EQ(r.body, c.body) << c.head;
  }
  auto get = http_exchange(port, "GET /mcp HTTP/1.1\r\n" + host_line());
  EXPECT_EQ(get.header("allow"), "POST, DELETE");

  // 401 challenges: with the metadata hint on an address, the realm on /mcp.
  auto personal = post("{}", "", "/mcp/personal");
  EXPECT_EQ(personal.status, 401);
  EXPECT_EQ(personal.header("www-authenticate"),
            "Bearer resource_metadata=\"http://127.0.0.1:" + std::to_string(port) +
                "/.well-known/oauth-protected-resource/mcp/personal\", scope=\"rozuzover:read "
                "rozuzover:write\"");
  auto plain = post("{}", "authorization: Bearer wrong");
  EXPECT_EQ(plain.header("www-authenticate"),
            "Bearer realm=\"rozuzover\", error=\"invalid_token\"");
  EXPECT_FALSE(
      http_exchange(port, "POST /mcp HTTP/1.1\r\n" + host_line() + "\r\nauthorization: Bearer gone")
          .has("www-authenticate"));

  // Without a Host header the base URL names the server itself.
  (void)http_exchange(port, "POST /mcp HTTP/1.1\r\nauthorization: Bearer good", "{}");
  EXPECT_EQ(host->last_base_url, "http://127.0.0.1:0");

  auto meta =
      http_exchange(port, "GET /.well-known/oauth-protected-resource HTTP/1.1\r\n" + host_line());
  EXPECT_EQ(meta.status, 200);
  EXPECT_EQ(host->asked_path, "/");
  meta = http_exchange(
      port, "GET /.well-known/oauth-protected-resource/mcp/personal HTTP/1.1\r\n" + host_line());
  EXPECT_EQ(host->asked_path, "/mcp/personal");
  EXPECT_EQ(meta.header("content-type"), "application/json");
  meta = http_exchange(port,
                       "GET /.well-known/oauth-protected-resource/mcp HTTP/1.1\r\n" + host_line());
  EXPECT_EQ(meta.status, 404);
  EXPECT_EQ(meta.body, R"({"error":"not_found"})");
}

TEST_F(McpServerHttp, BodiesBatchesAndSessions) {
  start();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto single = post(ping);
  EXPECT_EQ(single.status, 200);
  EXPECT_EQ(single.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(post("[" + ping + "]").body, R"([{"jsonrpc":"2.0","id":1,"result":{}}])");
  EXPECT_EQ(post(ping + " \t\r\n").status, 200);
  auto trailing = post(ping + "x");
  EXPECT_EQ(trailing.status, 400);
  EXPECT_NE(trailing.body.find("\"code\":-32700,\"message\":\"Parse error: "), std::string::npos);
  EXPECT_EQ(
      post("[]").body,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: empty batch"}})");
  auto note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");

  // A slow first call does not reorder the batch's answers.
  auto ordered = post(R"([
      {"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"sleep","arguments":{"ms":150}}},
      {"jsonrpc":"2.0","method":"notifications/x"},
      {"jsonrpc":"2.0","id":"c","method":"ping"}])");
  auto answers = parse_json(ordered.body);
  ASSERT_TRUE(answers && answers->size() == 2) << ordered.body;
  EXPECT_EQ((*answers)[0]["id"], "a");
  EXPECT_EQ((*answers)[1]["id"], "c");

  // A batch beyond the bound is refused whole, before anything runs.
  auto pings = [&ping](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + ping;
    return out + "]";
  };
  auto full = post(pings(kMcpBatchLimit));
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(parse_json(full.body)->size(), kMcpBatchLimit);
  auto over = post(pings(kMcpBatchLimit + 1));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: )"
            R"(a batch holds at most 100 messages, this one 101"}})");
}

// An answer that carries a large text value leaves as the very bytes of
// its tree's text, in a plain reply and in an event stream alike: the text
// content escaped, the structured content as it is, nothing joined twice
// or left out, and a length that counts them all.
TEST_F(McpServerHttp, LargeAnswersLeaveAsTheirTreesText) {
  McpServerOptions options;
  options.sse_delay = 100ms;
  options.keepalive = 1s;
  start(options);
  const int n = 20000;  // about a megabyte of rows
  Json tree = Json::object();
  tree["results"] = Json::array({rows_result(n)});
  tree["summary"] = "rows";
  auto call = [&](int id, int ms) {
    return to_text(Json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", "rows"}, {"arguments", {{"n", n}, {"ms", ms}}}}}});
  };
  auto expected = [&](int id) { return to_text(jsonrpc_result(id, mcp_tool_result(tree, false))); };

  auto plain = post(call(1, 0));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-length"), std::to_string(plain.body.size()));
  EXPECT_TRUE(plain.body == expected(1)) << plain.body.substr(0, 300);

  auto batch = post("[" + call(2, 0) + "," + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "]");
  EXPECT_TRUE(batch.body == "[" + expected(2) + R"(,{"jsonrpc":"2.0","id":3,"result":{}}])");

  auto streamed = post("[" + call(4, 300) + "," + call(5, 0) + "]",
                       "authorization: Bearer good\r\naccept: text/event-stream");
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  ASSERT_FALSE(streamed.chunks.empty());
  EXPECT_TRUE(streamed.chunks.back().second == "event: message\ndata: " + expected(4) +
                                                   "\n\nevent: message\ndata: " + expected(5) +
                                                   "\n\n");
}

// What a call leaves until its answer is out starts once the reply has been
// written, whether it goes out whole or on an event stream, while the
// connection stays open; a batch's calls leave nothing for later (one
// call's clean-up may be what another of the same reply waits for).
TEST_F(McpServerHttp, WorkLeftUntilTheAnswerStartsOnceTheReplyIsOut) {
  McpServerOptions options;
  options.sse_delay = 100ms;
  options.keepalive = 1s;
  start(options);
  auto call = [](int id, int ms) {
    return to_text(
        Json{{"jsonrpc", "2.0"},
             {"id", id},
             {"method", "tools/call"},
             {"params", {{"name", "sleep"}, {"arguments", {{"ms", ms}, {"leaves", true}}}}}});
  };
  struct Case {
    const char* what;
    std::string body;
    const char* accept;
    bool left;  // the call is given somewhere to leave work
  };
  const Case cases[] = {
      {"a whole reply", call(1, 0), "application/json", true},
      {"an event stream", call(2, 400), "application/json, text/event-stream", true},
      {"a batch", "[" + call(3, 0) + R"(,{"jsonrpc":"2.0","id":4,"method":"ping"}])",
       "application/json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard l(host->gate_m);
      host->reply_read = false;
    }
    host->left_after = host->left_early = host->left_nothing = 0;
    // Kept alive: the reply is read to its end by its length or its last
    // chunk, not by the server's close.
    auto fd = testing::connect_loopback(port);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(
        testing::send_text(fd.get(), "POST /mcp HTTP/1.1\r\n" + host_line() +
                                         "\r\nauthorization: Bearer good\r\naccept: " + c.accept +
                                         "\r\ncontent-length: " + std::to_string(c.body.size()) +
                                         "\r\n\r\n" + c.body));
    std::string raw;
    auto whole = [&raw] {
      const auto head_end = raw.find("\r\n\r\n");
      if (head_end == std::string::npos) return false;
      const std::string head = to_ascii_lower(raw.substr(0, head_end));
      if (head.find("transfer-encoding: chunked") != std::string::npos)
        return raw.ends_with("\r\n0\r\n\r\n");
      const auto at = head.find("content-length: ");
      return at != std::string::npos &&
             raw.size() >= head_end + 4 + std::stoul(head.substr(at + 16));
    };
    while (!whole()) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 15000) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(whole()) << raw;
    EXPECT_NE(raw.find("\"slept\":"), std::string::npos) << raw;
    {
      std::lock_guard l(host->gate_m);
      host->reply_read = true;
    }
    host->gate_cv.notify_all();
    if (c.left) {
      EXPECT_TRUE(testing::eventually([&] { return host->left_after == 1; }));
      EXPECT_EQ(host->left_nothing, 0);
    } else {
      EXPECT_EQ(host->left_nothing, 1);
    }
    EXPECT_EQ(host->left_early, 0);
    EXPECT_FALSE(testing::closed_by_server(fd.get()));
  }
}

// Only a live session id is served. One that ended and one the server never
// handed out both answer 404, before the body is read as JSON, so the
// client opens a new session; without a valid token nobody learns which.
TEST_F(McpServerHttp, SessionsAreLiveOrNotFound) {
  start();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string not_found =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session ended or unknown"}})";
  auto with = [](const std::string& sid, const std::string& token = "good") {
    return "authorization: Bearer " + token + "\r\nmcp-session-id: " + sid;
  };
  auto del = [this](const std::string& extra) {
    return http_exchange(port, "DELETE /mcp HTTP/1.1\r\n" + host_line() + "\r\n" + extra);
  };
  auto init = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  std::string sid = init.header("mcp-session-id");
  ASSERT_EQ(sid.size(), 32u);
  EXPECT_EQ(post(ping, with(sid)).status, 200);

  for (const std::string& unknown : {new_session_id(), std::string("x1"), std::string()}) {
    auto r = post("not json", with(unknown));
    EXPECT_EQ(r.status, 404) << unknown;
    EXPECT_EQ(r.body, not_found) << unknown;
    EXPECT_EQ(del(with(unknown)).status, 404) << unknown;
  }
  EXPECT_EQ(post(ping, with(new_session_id(), "wrong")).status, 401);
  auto reinit =
      post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", with(new_session_id()));
  EXPECT_EQ(reinit.status, 404) << "an initialize naming a dead session opens none";

  EXPECT_EQ(del("mcp-session-id: " + sid).status, 401);
  EXPECT_EQ(post(ping, with(sid)).status, 200) << "a refused DELETE ends nothing";
  EXPECT_EQ(del(with(sid)).status, 200);
  EXPECT_EQ(post("not json", with(sid)).body, not_found);
  EXPECT_EQ(del(with(sid)).status, 404);
  EXPECT_EQ(del("authorization: Bearer good").status, 200) << "no session named";
  EXPECT_EQ(post(ping).status, 200) << "requests without a session are served";
}

TEST_F(McpServerHttp, BodyLimit) {
  start();
  std::string exact(kMcpBodyLimit, ' ');
  exact[0] = '{';
  exact[exact.size() - 1] = '}';
  auto r = post(exact);
  EXPECT_EQ(r.status, 200) << "read whole, then answered as a message without a method";
  EXPECT_NE(r.body.find("Invalid Request"), std::string::npos) << r.body.substr(0, 200);
  auto over = post(exact + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(McpServerHttp, SlowAnswersSwitchToAnEventStream) {
  McpServerOptions options;
  options.sse_delay = 200ms;
  options.keepalive = 300ms;
  start(options);
  const std::string batch = R"([
      {"jsonrpc":"2.0","id":1,"method":"initialize","params":{}},
      {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":900}}}])";
  auto r = post(batch, "authorization: Bearer good\r\naccept: application/json, text/event-stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  // The session of the initialize in this POST still reaches the client.
  EXPECT_EQ(r.header("mcp-session-id").size(), 32u);
  ASSERT_EQ(r.chunks.size(), 3u) << r.body;
  EXPECT_EQ(r.chunks[0].second, ": keepalive\n\n");
  EXPECT_EQ(r.chunks[1].second, ": keepalive\n\n");
  // First tick one period after the switch, the next a period later.
  EXPECT_GE(r.chunks[0].first, 450ms);
  EXPECT_GE(r.chunks[1].first, 750ms);
  EXPECT_TRUE(
      r.chunks[2].second.starts_with("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,"));
  EXPECT_NE(r.chunks[2].second.find("\n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,"),
            std::string::npos);
  EXPECT_TRUE(r.chunks[2].second.ends_with("}\n\n"));

  // Without text/event-stream in accept (case matters) the reply waits.
  auto plain = post(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":400}}})",
      "authorization: Bearer good\r\naccept: TEXT/EVENT-STREAM");
  EXPECT_EQ(plain.header("content-type"), "application/json");
  EXPECT_NE(plain.body.find("\"slept\":400"), std::string::npos);
  // A quick answer with a stream accepted is plain JSON with its session.
  auto quick = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
                    "authorization: Bearer good\r\naccept: text/event-stream");
  EXPECT_EQ(quick.header("content-type"), "application/json");
  EXPECT_EQ(quick.header("mcp-session-id").size(), 32u);
}

// A client's notifications/cancelled stops its tool call, alone in its
// request or in a batch, and the stopped call answers nothing, plainly or
// on an event stream; the other calls of its batch still answer.
TEST_F(McpServerHttp, ACancelledToolCallStopsAndAnswersNothing) {
  McpServerOptions options;
  options.sse_delay = 50ms;
  start(options);
  const auto sleep_call = [](int id, int ms) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":)" +
           std::to_string(ms) + "}}}";
  };
  struct Case {
    std::string body;
    std::string accept;
    std::string answer;  // what the reply holds, or "" for nothing
  } cases[] = {
      {sleep_call(7, 3000), "", ""},
      {sleep_call(7, 3000), "\r\naccept: text/event-stream", ""},
      {"[" + sleep_call(7, 3000) + "," + sleep_call(8, 10) + "]", "", "\"slept\":10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + c.accept);
    const int started = host->started;
    HttpReply reply;
    auto t0 = std::chrono::steady_clock::now();
    std::thread client([&] { reply = post(c.body, "authorization: Bearer good" + c.accept); });
    while (host->started < started + 1) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    auto cancel =
        post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
    EXPECT_EQ(cancel.status, 202);
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(reply.body.find("\"slept\":3000"), std::string::npos) << reply.body;
    if (c.answer.empty()) {
      EXPECT_EQ(reply.body.find("jsonrpc"), std::string::npos) << reply.body;
    } else {
      EXPECT_NE(reply.body.find(c.answer), std::string::npos) << reply.body;
    }
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host->finished, 1) << "only the batch's short call ran to its end";
}

TEST_F(McpServerHttp, StopCutsAHeldStreamAndTheCallRunsOn) {
  McpServerOptions options;
  options.sse_delay = 50ms;
  options.keepalive = 5s;
  start(options);
  std::thread client([this] {
    (void)post(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":3000}}})",
        "authorization: Bearer good\r\naccept: text/event-stream");
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server->serving());
  auto t0 = std::chrono::steady_clock::now();
  testing::block_on(runtime.executor(), testing::completed(server->stop(500ms)));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(server->serving());
  EXPECT_LT(took, 2s);
  client.join();
  // The port is free again at once for a restart.
  auto again = mcp_router(runtime.executor(), host, port);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  testing::block_on(runtime.executor(), testing::completed((*again)->stop(100ms)));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(host->finished, 1) << "the dispatch is never cancelled by the HTTP side";
}

// One request on a kept-alive connection and its whole reply (status
// line, headers and body); empty when the connection failed first.
std::string kept_alive_call(int fd, std::uint16_t port, const std::string& body) {
  std::string req =
      "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
      "\r\nauthorization: Bearer good\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  if (!testing::send_text(fd, req)) return {};
  std::string raw;
  char buf[4096];
  for (;;) {
    auto head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto lower = to_ascii_lower(raw.substr(0, head_end));
      auto at = lower.find("content-length: ");
      std::size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 16));
      if (raw.size() >= head_end + 4 + length) return raw;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return {};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    raw.append(buf, static_cast<std::size_t>(n));
  }
}

std::string sleep_call(int id, int ms) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":)" +
         std::to_string(ms) + "}}}";
}

// Connections that never finish a header hold no place a client needs: at
// the cap one that has sat past its grace makes room for a new one, so a
// client behind many of them is served soon, and the server never holds
// more than the cap (and the one connection waiting for a place).
TEST_F(McpServerHttp, HalfOpenConnectionsBeyondTheCapDoNotShutAClientOut) {
  McpServerOptions options;
  options.max_connections = 8;
  options.unready_grace = 100ms;
  options.header_timeout = 60s;  // only the cap can help within the test
  start(options);
  std::vector<UniqueFd> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(testing::connect_loopback(port));
    ASSERT_TRUE(held.back().valid());
    ASSERT_TRUE(testing::send_text(held.back().get(), "POST /mcp HTTP/1.1\r\nhost: 127.0"));
  }
  auto t0 = std::chrono::steady_clock::now();
  auto init = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(init.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto call = post(sleep_call(2, 1), "authorization: Bearer good\r\nmcp-session-id: " +
                                         init.header("mcp-session-id"));
  EXPECT_NE(call.body.find("\"slept\":1"), std::string::npos) << call.body;
  std::size_t open = 0;
  for (auto& fd : held) open += testing::closed_by_server(fd.get()) ? 0 : 1;
  EXPECT_LE(open, options.max_connections + 1);
}

// The load of many clients, each keeping its connection between calls, at
// a cap that idle sockets also press on: no client's connection is closed
// under it between two calls, every call is answered, and the idle
// sockets are the ones that give way. Replies tell clients how long they
// may keep a connection unused.
TEST_F(McpServerHttp, KeptAliveClientsKeepTheirConnectionsAtTheCap) {
  McpServerOptions options;
  options.max_connections = 6;
  options.unready_grace = 100ms;
  options.idle_grace = 2s;
  start(options);
  constexpr int kClients = 4;
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(testing::connect_loopback(port));
    auto first = kept_alive_call(clients.back().get(), port, sleep_call(1, 1));
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
    EXPECT_NE(to_ascii_lower(first).find("keep-alive: timeout=2"), std::string::npos) << first;
  }
  // Twice the cap in sockets that never send a thing, while the clients
  // go on calling with pauses between their calls.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(testing::connect_loopback(port));
  std::atomic<int> failed{0};
  std::vector<std::thread> load;
  for (int i = 0; i < kClients; ++i) {
    load.emplace_back([&, fd = clients[i].get(), i] {
      for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 40 * i));
        auto r = kept_alive_call(fd, port, sleep_call(round, 5));
        if (!r.starts_with("HTTP/1.1 200") || r.find("\"slept\":5") == std::string::npos) ++failed;
      }
    });
  }
  for (auto& t : load) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::size_t idle_open = 0;
  for (auto& fd : idle) idle_open += testing::closed_by_server(fd.get()) ? 0 : 1;
  EXPECT_LE(idle_open + kClients, options.max_connections + 1);
  // A new client at the cap with every place held by a client that is
  // still within its grace waits for a place instead of taking one.
  std::vector<UniqueFd> fill;
  for (std::size_t i = kClients; i < options.max_connections; ++i) {
    fill.push_back(testing::connect_loopback(port));
    ASSERT_TRUE(
        kept_alive_call(fill.back().get(), port, sleep_call(1, 1)).starts_with("HTTP/1.1 200"));
  }
  auto waiting = testing::connect_loopback(port);
  std::string answer;
  std::thread late([&] { answer = kept_alive_call(waiting.get(), port, sleep_call(9, 1)); });
  std::this_thread::sleep_for(1s);
  for (auto& fd : clients) {
    auto r = kept_alive_call(fd.get(), port, sleep_call(2, 1));
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << "a client within its grace kept its place";
  }
  late.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << "served once an idle one passed its grace";
}

// When every connection at the cap is serving a request, a new one waits
// for a place and is served once one is done.
TEST_F(McpServerHttp, AtTheCapWithEveryConnectionBusyANewOneWaits) {
  McpServerOptions options;
  options.max_connections = 2;
  start(options);
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([this] { EXPECT_EQ(post(sleep_call(1, 800)).status, 200); });
  }
  rz::testing::eventually([&] { return host->started >= 2; }, 5s, 10ms);
  ASSERT_EQ(host->started, 2);
  auto t0 = std::chrono::steady_clock::now();
  auto waited = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(waited.status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << "it waited for a place";
  for (auto& t : slow) t.join();
}

// A header must be complete within its deadline, however slowly it keeps
// coming; a kept-alive connection is closed after the idle time, and one in
// use is not.
TEST_F(McpServerHttp, StalledHeadersAndIdleConnectionsAreClosed) {
  McpServerOptions options;
  options.header_timeout = 300ms;
  options.idle_timeout = 600ms;
  start(options);
  auto silent = testing::connect_loopback(port);
  auto partial = testing::connect_loopback(port);
  ASSERT_TRUE(testing::send_text(partial.get(), "POST /mcp HTTP/1.1\r\nhost: 127"));
  auto silent_closed = testing::closed_within(silent.get(), 3000ms);
  ASSERT_TRUE(silent_closed);
  EXPECT_GE(*silent_closed, 200ms);
  EXPECT_TRUE(testing::closed_within(partial.get(), 100ms)) << "closed at the same deadline";

  // One byte every 50 ms: never silent for long, still cut at the deadline.
  auto trickle = testing::connect_loopback(port);
  const std::string head = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\nx-slow: ";
  auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    cut = !testing::send_text(trickle.get(), std::string(1, head[i % head.size()])) ||
          testing::closed_by_server(trickle.get());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut || testing::closed_within(trickle.get(), 500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // Kept alive: a request, then nothing.
  auto kept = testing::connect_loopback(port);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  ASSERT_TRUE(testing::send_text(kept.get(), "POST /mcp HTTP/1.1\r\n" + host_line() +
                                                 "\r\nauthorization: Bearer good\r\n"
                                                 "content-length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string seen;
  auto idle_closed = testing::closed_within(kept.get(), 3000ms, &seen);
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200")) << seen;
  ASSERT_TRUE(idle_closed);
  EXPECT_GE(*idle_closed, 500ms) << "the idle time, not the header deadline";

  // A call longer than both deadlines is answered in full.
  auto slow = post(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":900}}})");
  EXPECT_NE(slow.body.find("\"slept\":900"), std::string::npos) << slow.body;
}

// At the program's end every call still at work is answered "the program
// is ending", unless its work holds another answer for a give-up (a write
// that went to its server): then that one, as the tool's error. Alone or in
// a batch, plainly or on an event stream alike.
TEST_F(McpServerHttp, TheEndAnswersWhatEachOpenCallHolds) {
  McpServerOptions options;
  options.sse_delay = 50ms;
  options.keepalive = 5s;
  start(options);
  const std::string holding =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":8000,"holds":true}}})";
  const std::string cancelled = R"("error":{"code":-32000,"message":")";
  const std::string held =
      R"("isError":true,"structuredContent":{"error":{"code":"timeout","message":"unknown"})";
  struct Case {
    std::string body, accept;
    std::vector<std::string> answers;  // in the reply's order
  } cases[] = {
      {holding, "", {held}},
      {holding, "\r\naccept: application/json, text/event-stream", {held}},
      {sleep_call(1, 8000), "", {cancelled}},
      {"[" + holding + "," + sleep_call(2, 8000) + "]", "", {held, cancelled}},
      {"[" + sleep_call(2, 8000) + "," + holding + "]",
       "\r\naccept: application/json, text/event-stream",
       {cancelled, held}},
  };
  std::vector<HttpReply> replies(std::size(cases));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    clients.emplace_back([&, i] {
      replies[i] = post(cases[i].body, "authorization: Bearer good" + cases[i].accept);
    });
  ASSERT_TRUE(testing::eventually([&] { return host->started == 7; }, 5s, 5ms));
  std::this_thread::sleep_for(100ms);  // the streamed ones have switched
  auto t0 = std::chrono::steady_clock::now();
  testing::block_on(runtime.executor(), testing::completed(server->end(200ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (auto& c : clients) c.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].body + cases[i].accept);
    std::size_t at = 0;
    for (const auto& answer : cases[i].answers) {
      at = replies[i].body.find(answer, at);
      ASSERT_NE(at, std::string::npos) << replies[i].body;
    }
  }
  EXPECT_EQ(host->finished, 0);
  server.reset();
}

TEST_F(McpServerHttp, PortInUse) {
  auto taken = testing::listen_loopback();
  auto s = mcp_router(runtime.executor(), host, taken.port);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, McpListenError::Kind::port_in_use);
  EXPECT_EQ(s.error().text(), "port " + std::to_string(taken.port) + " is already in use");
  ::close(taken.fd);
}

}  // namespace
}  // namespace rz
