// API-mode turns against the scripted Messages API peer: streamed text,
// thinking and tool calls through whole turns, errors and overload, the stop
// at every stage, usage totals, and what a turn writes to its conversation.
#include <gtest/gtest.h>

#include <thread>

#include "agent/messages.h"
#include "agent/tests/support.h"
#include "agent/title.h"

namespace rz::agent {
namespace {

using namespace testing;

// GoogleTest builds a new fixture for each test, so env and maps start fresh, while the peer is
// reached through a function and its request log is reset by the tests that need it.
struct ApiTurn : ::testing::Test {
  EnglishTexts en;
  std::shared_ptr<FakeEnv> env = std::make_shared<FakeEnv>();
  std::shared_ptr<AgentMaps> maps = std::make_shared<AgentMaps>();

  void SetUp() override { RZ_NEED_MESSAGES_PEER(); }

  // The model name selects the script the peer plays. Each call overwrites the one endpoint
  // "model-1", so run a request before making the next. The blanks around the key are there for
  // the header checks on trimming.
  TurnRequest request(const std::string& model, std::string tab = "tab-1") {
    env->endpoints["model-1"] = ApiEndpoint{messages_peer().base(), " sk-test ", model, {}};
    return turn_request(env, maps, std::move(tab), false);
  }
  // Blocks until the turn has ended, so the checks after it see the finished events and rows.
  void run(TurnRequest r) { block_on(test_runtime().executor(), run_turn(std::move(r))); }
  // Needs at least one recorded event, since back() on an empty list is undefined.
  Json last() { return env->snapshot().back(); }
  Json stored_message(const std::string& tab = "tab-1") { return env->rows[tab].data.back(); }
};

TEST_F(ApiTurn, StreamedTextAndThinkingReachTheFrontEndAndTheConversation) {
  run(request("echo"));
  auto ev = env->snapshot();
  EXPECT_EQ(env->types(), (std::vector<std::string>{"text", "text", "done"}));
  // The two pieces are joined before comparing, so the test does not depend on where the peer
  // splits the text.
  EXPECT_EQ(ev[0]["delta"].get<std::string>() + ev[1]["delta"].get<std::string>(),
            "Hello from the peer");
  EXPECT_EQ(ev[0]["tabId"], "tab-1");
  EXPECT_EQ(ev[0]["messageId"], "m-tab-1");
  Json done = last();
  EXPECT_EQ(done["stopReason"], "end_turn");
  // Counters take the larger of message_start and message_delta; no cost.
  EXPECT_EQ(
      done["usage"].dump(),
      R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":2,"cache_creation_input_tokens":1})");

  auto& row = env->rows["tab-1"];
  ASSERT_EQ(row.api_history.size(), 2u);
  // Comparing the dumped text also pins the order of the members and rules out extra ones.
  EXPECT_EQ(row.api_history[0].dump(),
            R"({"role":"user","content":[{"type":"text","text":"hello"}]})");
  EXPECT_EQ(row.api_history[1]["content"][0]["text"], "Hello from the peer");
  Json msg = stored_message();
  EXPECT_EQ(msg["role"], "assistant");
  EXPECT_EQ(msg["parts"].dump(), R"([{"type":"text","text":"Hello from the peer"}])");
  EXPECT_TRUE(msg["error"].is_null());
  // A finished turn has to take its entries out of both maps.
  EXPECT_TRUE(maps->running_turns.empty());
  EXPECT_TRUE(maps->live_messages.empty());

  // The request as sent: the trimmed key in both headers (not the public
  // host), the protocol headers, a streamed body without system or tools
  // when there are none.
  auto reqs = peer_requests();
  const Json& h = reqs.back()["headers"];
  EXPECT_EQ(h["x-api-key"], "sk-test");
  EXPECT_EQ(h["authorization"], "Bearer sk-test");
  EXPECT_EQ(h["anthropic-version"], "2023-06-01");
  EXPECT_EQ(h["accept"], "text/event-stream");
  EXPECT_EQ(h["User-Agent"], "Rozuzover/0.3.3");
  EXPECT_EQ(reqs.back()["body"]["max_tokens"], 8192);
  EXPECT_EQ(reqs.back()["body"]["tools"][0]["name"], "list_connections");
  EXPECT_FALSE(reqs.back()["body"].contains("system"));

  // Events pile up across turns in the same env, so they are cleared before a second turn whose
  // list is checked whole.
  env->events.clear();
  run(request("think", "tab-2"));
  EXPECT_EQ(env->types(), (std::vector<std::string>{"thinking", "text", "text", "done"}));
  auto& hist = env->rows["tab-2"].api_history;
  // The signature has to stay with the thinking block, because the Messages API checks it when the
  // block is sent back in a later request.
  EXPECT_EQ(hist[1]["content"][0].dump(),
            R"({"type":"thinking","thinking":"Let me think.","signature":"sig-1"})");
  EXPECT_EQ(stored_message("tab-2")["parts"][0]["type"], "thinking");
}

TEST_F(ApiTurn, ToolRoundsRunThroughTheHostAndSumTheUsage) {
  run(request("tool"));
  EXPECT_EQ(env->types(),
            (std::vector<std::string>{"tool_start", "tool_end", "text", "text", "done"}));
  auto ev = env->snapshot();
  EXPECT_EQ(ev[0]["name"], "list_connections");
  EXPECT_EQ(ev[0]["input"].dump(), R"({"limit":5})");  // streamed in two pieces
  EXPECT_EQ(ev[1]["summary"], "2 connections");
  EXPECT_EQ(ev[1]["ok"], true);
  // The turn makes two requests, and the totals are twice the 10 and 5 that the single echo round
  // reports.
  EXPECT_EQ(last()["usage"]["input_tokens"], 20);
  EXPECT_EQ(last()["usage"]["output_tokens"], 10);
  auto& hist = env->rows["tab-1"].api_history;
  // The question, the answer with the tool use, the tool result and the final answer.
  ASSERT_EQ(hist.size(), 4u);
  EXPECT_EQ(hist[2]["content"][0]["type"], "tool_result");
  EXPECT_EQ(hist[2]["content"][0]["tool_use_id"], "toolu_1");
  Json parts = stored_message()["parts"];
  // The stored part must be updated when the tool ends; left as running, a reloaded conversation
  // would show a call that never finishes.
  EXPECT_EQ(parts[0]["running"], false);
  EXPECT_EQ(parts[0]["summary"], "2 connections");

  // An expired agent session fails the call, not the turn.
  env->events.clear();
  env->runner->expired = true;
  run(request("tool", "tab-2"));
  auto ev2 = env->snapshot();
  EXPECT_EQ(ev2[1]["ok"], false);
  EXPECT_EQ(ev2[1]["summary"], "Error: This Agent session has expired");
  EXPECT_EQ(last()["type"], "done");
}

TEST_F(ApiTurn, UnreadableToolInputFailsTheCallWithoutRunningIt) {
  run(request("badinput"));
  auto ev = env->snapshot();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[1]["type"], "tool_end");
  EXPECT_EQ(ev[1]["ok"], false);
  EXPECT_EQ(ev[1]["output"]["error"]["code"], "invalid_args");
  // The message quotes the input as it arrived, here an object without its closing brace. The call
  // still gets its tool_end, while the runner's count stays at zero.
  EXPECT_EQ(ev[1]["output"]["error"]["message"],
            R"(tool input was not valid JSON: "{\"limit\": 5")");
  EXPECT_EQ(env->runner->calls, 0);
}

TEST_F(ApiTurn, FailuresBecomeOneErrorEvent) {
  // Only the status-401 case has different texts: the event tells the person where to look, while
  // the stored message keeps the HTTP status.
  struct Case {
    const char* model;
    const char* shown;   // the event, after the sign-in rewording
    const char* stored;  // the final message's error
  } cases[] = {
      {"status-401", "Peer model refused the key — check it in Settings → Models",
       "HTTP 401: scripted status 401"},
      {"status-501", "HTTP 501: scripted status 501", "HTTP 501: scripted status 501"},
      {"overload", "HTTP 529: Overloaded", "HTTP 529: Overloaded"},
      {"error-event", "overloaded_error: Overloaded", "overloaded_error: Overloaded"},
      {"cut", "invalid response: stream ended before the message was complete",
       "invalid response: stream ended before the message was complete"},
  };
  for (const auto& c : cases) {
    env->events.clear();
    peer_reset();
    // A tab of its own gives each case an empty history, which the size check of 1 below relies
    // on.
    std::string tab = std::string("tab-") + c.model;
    run(request(c.model, tab));
    EXPECT_EQ(last()["type"], "error") << c.model;
    EXPECT_EQ(last()["message"], c.shown) << c.model;
    EXPECT_EQ(stored_message(tab)["error"], c.stored) << c.model;
    // The failed round leaves only the person's message in the history.
    EXPECT_EQ(env->rows[tab].api_history.size(), 1u) << c.model;
  }
  // Retried statuses are sent three times; 501 once.
  int overload = 0, s501 = 0;
  peer_reset();
  run(request("overload", "tab-o"));
  run(request("status-501", "tab-s"));
  for (const auto& r : peer_requests()) {
    // Both turns land in one request log, so the model name tells them apart; each comparison adds
    // 0 or 1.
    overload += r["body"]["model"] == "overload";
    s501 += r["body"]["model"] == "status-501";
  }
  EXPECT_EQ(overload, 3);
  EXPECT_EQ(s501, 1);

  // One overload then an answer: the turn succeeds.
  env->events.clear();
  run(request("overload-once", "tab-once"));
  EXPECT_EQ(last()["type"], "done");

  // The endpoint is gone: the set-up failure, not reworded.
  env->events.clear();
  auto r = request("echo", "tab-gone");
  // request() registers only "model-1", so this id finds no endpoint.
  r.model_choice = Json{{"kind", "custom"}, {"id", "deleted"}};
  run(std::move(r));
  EXPECT_EQ(env->types(), std::vector<std::string>{"error"});
  EXPECT_EQ(last()["message"], "Model not found");

  // No model name.
  env->events.clear();
  // A name of blanks alone counts as no name.
  run(request("  ", "tab-blank"));
  EXPECT_EQ(last()["message"], "no model configured for this endpoint");
}

TEST_F(ApiTurn, JsonAnswersCitationsAndUnknownBlocks) {
  run(request("json"));
  // A plain JSON answer arrives as one text event, where the streamed echo gives two.
  EXPECT_EQ(env->types(), (std::vector<std::string>{"text", "done"}));
  EXPECT_EQ(env->snapshot()[0]["delta"], "Hello from the peer");

  env->events.clear();
  run(request("json-error", "tab-2"));
  EXPECT_EQ(last()["message"], "prompt is too long");

  // Blocks keep what the server sent them: citations gathered, a block of
  // a type the reader does not know passed on as announced.
  run(request("cite", "tab-3"));
  const Json& content = env->rows["tab-3"].api_history[1]["content"];
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["citations"].size(), 2u);
  EXPECT_EQ(content[1].dump(), R"({"type":"web_search_tool_result","content":[]})");
}

TEST_F(ApiTurn, PauseTurnAsksAgainWithoutRunningTools) {
  run(request("pause"));
  EXPECT_EQ(last()["stopReason"], "end_turn");
  auto& hist = env->rows["tab-1"].api_history;
  // The resumed answer is the third entry, so only the paused answer stands between it and the
  // question: no tool results and no extra user message.
  ASSERT_EQ(hist.size(), 3u);
  EXPECT_EQ(hist[2]["content"][0]["text"], "Resumed.");
}

TEST_F(ApiTurn, AModelThatAlwaysAsksForToolsStopsAfterTwentyFourRounds) {
  run(request("always-tool"));
  EXPECT_EQ(last()["stopReason"], "max_tool_rounds");
  auto& hist = env->rows["tab-1"].api_history;
  // One question, then an answer and its tool results for each of 24 rounds: 1 + 24 × 2 = 49. The
  // last entry has the user role because the results of the final round are kept too.
  EXPECT_EQ(hist.size(), 1u + 24u * 2u);
  EXPECT_EQ(hist.back()["role"], "user");
  EXPECT_EQ(env->runner->calls, 24);
}

TEST_F(ApiTurn, StopAtEveryStage) {
  // Before the first round: no request at all.
  peer_reset();
  auto r = request("echo", "tab-before");
  r.turn_handle.stop();
  run(std::move(r));
  EXPECT_EQ(env->types(), std::vector<std::string>{"done"});
  EXPECT_EQ(last()["stopReason"], "cancelled");
  EXPECT_EQ(peer_requests().size(), 0u);
  // A stop is not stored as an error, and the turn still ends with its one done event.
  EXPECT_TRUE(stored_message("tab-before")["error"].is_null());

  // While the answer hangs mid-stream.
  env->events.clear();
  auto r2 = request("hang", "tab-hang");
  // The handle is copied first because run() takes the request away; the copy still stops the same
  // turn.
  auto h2 = r2.turn_handle;
  // run() blocks this thread, so the stop has to come from another one. The 300 ms give the turn
  // time to reach the hanging answer.
  std::thread stop([h2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    h2.stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  run(std::move(r2));
  stop.join();
  // The stop comes at about 0.3 s, which leaves over four seconds of slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(last()["stopReason"], "cancelled");

  // During the second of three tool calls.
  env->events.clear();
  auto r3 = request("tools3", "tab-tools");
  auto h3 = r3.turn_handle;
  // The second call would take 30 s: only the stop, raised as it starts,
  // ends it.
  env->runner->on_call = [h3, runner = env->runner.get()](int n) {
    if (n != 2) return;
    runner->delay = std::chrono::seconds(30);
    h3.stop();
  };
  run(std::move(r3));
  env->runner->on_call = nullptr;
  env->runner->delay = {};
  EXPECT_EQ(env->types(),
            (std::vector<std::string>{"tool_start", "tool_end", "tool_start", "tool_end", "done"}));
  auto ev = env->snapshot();
  EXPECT_EQ(ev[1]["ok"], true);
  EXPECT_EQ(ev[3]["summary"], "Cancelled");
  EXPECT_EQ(ev[3]["output"]["error"]["code"], "cancelled");
  EXPECT_EQ(last()["stopReason"], "cancelled");
  auto& hist = env->rows["tab-tools"].api_history;
  ASSERT_EQ(hist.size(), 3u);
  // The third call never started and has no events, yet it gets a result: the Messages API refuses
  // a history in which a tool use has no matching tool result.
  ASSERT_EQ(hist[2]["content"].size(), 3u);
  EXPECT_EQ(hist[2]["content"][2]["content"], "cancelled by the user");
  EXPECT_EQ(hist[2]["content"][2]["is_error"], true);
}

TEST_F(ApiTurn, OnlyACurrentTurnWritesAndAnUnreadableRowIsNeverReplaced) {
  auto r = request("echo");
  // The change comes after request(), so the turn runs with an outdated generation and must not
  // save.
  maps->generations["tab-1"] = 1;  // cleared after the turn was sent
  run(std::move(r));
  EXPECT_EQ(last()["type"], "done");  // events still go out
  EXPECT_EQ(env->saves, 0);

  env->events.clear();
  env->rows["tab-2"].data = {Json{{"role", "user"}, {"id", "u1"}}};
  // With the row unreadable, a save would replace the message already there, so the turn must
  // report the load error and leave the row at one message.
  env->load_fails = true;
  run(request("echo", "tab-2"));
  EXPECT_EQ(env->saves, 0);
  EXPECT_EQ(env->rows["tab-2"].data.size(), 1u);
  EXPECT_EQ(last()["type"], "error");
  EXPECT_NE(last()["message"].get<std::string>().find("disk I/O error"), std::string::npos);

  // A stopped turn still finishing leaves the next turn's slot alone.
  env->load_fails = false;
  // The request is made first and the two slots are filled afterwards, as if a newer turn had
  // taken over the tab. When the old turn cleans up, it must remove only entries that are its own.
  auto old = request("echo", "tab-3");
  StopToken newer;
  {
    std::lock_guard l(maps->turns_m);
    maps->running_turns["tab-3"] = newer;
  }
  {
    std::lock_guard l(maps->live_m);
    maps->live_messages["tab-3"] = LiveMessage{"m-newer", {}};
  }
  run(std::move(old));
  EXPECT_EQ(maps->running_turns["tab-3"], newer);
  EXPECT_EQ(maps->live_messages["tab-3"].message_id, "m-newer");
}

// The stream reader on its own: the silence limit, a body left open after
// the message ends, a refused connection.
TEST_F(ApiTurn, StreamReaderLimits) {
  // Built by hand because these rounds call the reader directly, without run_turn.
  TurnSink sink{"direct:x", "x", "tab-r", "m", maps, env};
  auto round = [&](std::string model, std::chrono::milliseconds silence) {
    ApiEndpoint ep{messages_peer().base(), "k", model, {}};
    Json body = round_body(ep, {Json{{"role", "user"}, {"content", "hi"}}}, "", Json::array());
    // The coroutine captures nothing and takes its arguments by value, so they live in its frame
    // across the co_await. Captures would live in the lambda object instead and dangle if that
    // went first.
    auto task = [](ApiEndpoint ep, Json body, TurnSink sink,
                   std::chrono::milliseconds silence) -> Task<StreamAnswer> {
      std::string text;
      co_return co_await read_messages_stream(ep, body, text, sink, StopToken(), silence);
    };
    return block_on(test_runtime().executor(), task(ep, body, sink, silence));
  };
  auto hang = round("hang", std::chrono::milliseconds(500));
  // Checked with ASSERT because std::get on the wrong alternative throws.
  ASSERT_TRUE(std::holds_alternative<AgentError>(hang));
  EXPECT_EQ(std::get<AgentError>(hang).text(), "timed out");

  // The limit applies to the silence between chunks: gaps of 0.3 s stay below 1 s, so the round
  // completes.
  auto slow = round("slow", std::chrono::milliseconds(1000));  // chunks 0.3 s apart
  ASSERT_TRUE(std::holds_alternative<StreamOutcome>(slow));

  auto t0 = std::chrono::steady_clock::now();
  // The silence limit is 60 s, so ending within 5 s means the reader returned at the end of the
  // message instead of waiting for the body to close.
  auto open = round("stop-open", std::chrono::seconds(60));
  EXPECT_TRUE(std::holds_alternative<StreamOutcome>(open));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // A line past the bound ends the round; the reader never holds it whole.
  auto longline = round("longline", std::chrono::seconds(10));
  ASSERT_TRUE(std::holds_alternative<AgentError>(longline));
  // The bound is 8 × 1024 × 1024 bytes.
  EXPECT_EQ(std::get<AgentError>(longline).text(),
            "invalid response: event line longer than 8388608 bytes");

  auto big = round("big", std::chrono::seconds(10));
  ASSERT_TRUE(std::holds_alternative<StreamOutcome>(big));
  // Long text below the line bound must arrive in full; size() counts bytes.
  EXPECT_EQ(std::get<StreamOutcome>(big).content[0]["text"].get<std::string>().size(), 300000u);
}

TEST_F(ApiTurn, RequestFailuresBeforeAnyResponse) {
  auto ask = [](ApiEndpoint ep) {
    auto task = [](ApiEndpoint ep) -> Task<std::expected<std::string, AgentError>> {
      co_return co_await ask_once(std::chrono::seconds(5), ep, "sys", "hi", 60);
    };
    return block_on(test_runtime().executor(), task(std::move(ep)));
  };
  // The line break sits inside the key, where trimming the ends cannot remove it, and a header
  // value cannot carry one.
  auto bad_key = ask(ApiEndpoint{messages_peer().base(), "sk\ntest", "echo", {}});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().text(), "API key contains characters that cannot be sent in a header");

  auto t0 = std::chrono::steady_clock::now();
  // Relies on nothing listening on port 1 of the local machine, so the connection is refused at
  // once.
  auto refused = ask(ApiEndpoint{"http://127.0.0.1:1", "k", "echo", {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<AgentError::Network>()) << refused.error().text();
  // A refused connection is retried: two waits, 2400 ms together, mean three attempts, all within
  // the 5 s given to ask_once.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2400));  // 800 + 1600

  peer_reset();
  // A key of blanks counts as no key: the request goes out without either key header and is still
  // answered.
  auto ok = ask(ApiEndpoint{messages_peer().base(), "  ", "echo", {}});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "Hello from the peer");
  Json all = peer_requests();
  ASSERT_FALSE(all.empty());
  const Json& req = all.back();
  EXPECT_FALSE(req["headers"].contains("x-api-key"));
  EXPECT_FALSE(req["headers"].contains("authorization"));
  // The exact body also shows that a single question carries no stream or tools member.
  EXPECT_EQ(
      req["body"].dump(),
      R"({"model":"echo","max_tokens":60,"system":"sys","messages":[{"role":"user","content":"hi"}]})");
}

TEST_F(ApiTurn, TabTitlesFromACustomModelWithTheStatementRedacted) {
  peer_reset();
  auto title = [](TitleTarget t, std::string stmt, std::string ctx) {
    return block_on(test_runtime().executor(),
                    tab_title(std::move(t), std::move(stmt), std::move(ctx)));
  };
  ApiEndpoint ep{messages_peer().base(), "k", "echo", {}};
  // The peer's answer is cut to its first 16 characters, without an ellipsis.
  EXPECT_EQ(title(ep, "select * from users where email = 'a@b.c' and id = 42", "orders dashboard"),
            "Hello from the p");
  Json all = peer_requests();
  ASSERT_FALSE(all.empty());
  const Json& req = all.back();
  std::string sent = req["body"]["messages"][0]["content"];
  // rfind with position 0 matches only at the start, so this is a prefix check. The string and the
  // number from the statement must not appear in what is sent.
  EXPECT_EQ(sent.rfind("Name this tab:\n\norders dashboard\n", 0), 0u) << sent;
  EXPECT_EQ(sent.find("a@b.c"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("42"), std::string::npos) << sent;
  EXPECT_EQ(req["body"]["max_tokens"], 60);

  ApiEndpoint refusing{messages_peer().base(), "k", "status-401", {}};
  // When the model fails, the title comes from the statement, clipped to 16 characters with the
  // "…" included.
  EXPECT_EQ(title(refusing, "SELECT * FROM orders", ""), "SELECT * FROM o…");
  // Without a model the statement is used too, its line breaks and runs of blanks made single
  // spaces; at 15 characters it fits uncut.
  EXPECT_EQ(title(std::monostate{}, "  select\n  *\nfrom t  ", ""), "select * from t");
  // A blank statement without context gives an empty title even though the endpoint works.
  EXPECT_EQ(title(ep, "   ", ""), "");
}

}  // namespace
}  // namespace rz::agent
