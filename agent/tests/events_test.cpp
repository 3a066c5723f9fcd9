// The live message kept while a turn streams, the `agent` payloads and the
// sign-in rewording of errors.
#include "agent/events.h"

#include <gtest/gtest.h>

#include "agent/tests/support.h"

namespace rz::agent {
namespace {

using namespace testing;

// Nine events go through one sink, and the test then compares the two things they leave: the parts
// of the live message in maps and the payloads recorded by env.
TEST(TurnEvents, LiveMessagePartsAndPayloads) {
  set_ui_lang(Lang::en);
  auto env = std::make_shared<FakeEnv>();
  auto maps = std::make_shared<AgentMaps>();
  maps->live_messages["t"] = LiveMessage{"m", {}};
  TurnSink sink{"login", "Usual login", "t", "m", maps, env};
  sink.emit({TurnEvent::Text{"a"}});
  // Text that directly follows text is joined to the same part, giving "ab". The "c" sent after
  // the tools starts a new part.
  sink.emit({TurnEvent::Text{"b"}});
  sink.emit({TurnEvent::Thinking{"th"}});
  sink.emit({TurnEvent::ToolStart{"x", "query", Json::object()}});
  // A repeated id still gets a part of its own, which leaves two candidates for the end event
  // below.
  sink.emit({TurnEvent::ToolStart{"x", "query", Json::object()}});
  sink.emit({TurnEvent::Text{"c"}});
  sink.emit({TurnEvent::ToolEnd{"x", "query", "5 rows", Json(1), 12, true}});
  sink.emit({TurnEvent::SessionStarted{"s"}});
  sink.emit({TurnEvent::Done{Usage{}, "end_turn"}});
  auto& parts = maps->live_messages["t"].parts;
  // "ab", the thinking, two tools and "c". The tool's end fills in an existing part, and the
  // session start and "done" add none.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].dump(), R"({"type":"text","text":"ab"})");
  EXPECT_EQ(parts[1]["type"], "thinking");
  EXPECT_EQ(
      parts[2].dump(),
      R"({"type":"tool","id":"x","name":"query","input":{},"running":false,"ok":true,"summary":"5 rows","output":1,"elapsedMs":12})");
  EXPECT_EQ(parts[3]["running"], true);  // only the first matching part ends
  EXPECT_EQ(parts[4].dump(), R"({"type":"text","text":"c"})");

  auto ev = env->snapshot();
  ASSERT_EQ(ev.size(), 8u);  // SessionStarted is not published
  // The published payload carries the tab and message ids, which the stored part lacks, and has no
  // "running" field.
  EXPECT_EQ(
      ev[6].dump(),
      R"({"type":"tool_end","id":"x","name":"query","ok":true,"summary":"5 rows","output":1,"elapsedMs":12,"tabId":"t","messageId":"m"})");
  EXPECT_EQ(ev[7]["usage"].size(), 4u);
  Usage with_cost;
  with_cost.cost_usd = 0.01;
  EXPECT_EQ(usage_json(with_cost)["cost_usd"], 0.01);

  // A tab without a live message still gets its events.
  TurnSink other{"login", "", "gone", "m2", maps, env};
  other.emit({TurnEvent::Text{"z"}});
  EXPECT_EQ(env->snapshot().back()["tabId"], "gone");

  // The sign-in rewording replaces the event's text; the summary keeps
  // the text the reader gave.
  TurnSummary summary;
  TurnSink acc{"config:/acc", "Work", "t", "m", maps, env};
  // The summary passes the event on to the sink and records its text for itself, so the code that
  // runs the turn can still see the HTTP status.
  summary.emit(acc, {TurnEvent::Error{"HTTP 401: invalid x-api-key"}});
  EXPECT_EQ(summary.error, "HTTP 401: invalid x-api-key");
  EXPECT_EQ(
      env->snapshot().back()["message"],
      "Work's Claude account isn't signed in — Sign in from the model menu or Settings → Models");
}

TEST(TurnEvents, SignInRewording) {
  set_ui_lang(Lang::en);
  // The text decides whether the error is about signing in or a missing program at all, and the
  // identity then picks the advice. "login" points to the terminal, "config:" to that account's
  // sign-in, and "url:" to the key. An overload (529) is neither, so nothing is returned and the
  // caller keeps the original text.
  struct Case {
    const char* text;
    const char* identity;
    const char* friendly;  // nullptr: not recognised
  } cases[] = {
      {"spawn claude ENOENT", "login",
       "Claude Code wasn't found on this computer. Install it, or set its path in Settings → "
       "Models."},
      {"Invalid API key · Please run /login", "login",
       "Claude Code isn't signed in. Run `claude` in Terminal and type /login — or pick another "
       "model."},
      {"HTTP 403: forbidden", "url:https://x",
       "Lab refused the key — check it in Settings → Models"},
      {"OAuth token has expired", "config:/a",
       "Lab's Claude account isn't signed in — Sign in from the model menu or Settings → Models"},
      {"HTTP 529: Overloaded", "login", nullptr},
  };
  for (const auto& c : cases) {
    auto got = claude_code_error_message(c.text, c.identity, "Lab");
    if (c.friendly) {
      EXPECT_EQ(got, std::optional<std::string>(c.friendly)) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  // The language is shared by the whole process, so it is set back to English below for the tests
  // that follow. A "direct:" identity gets the refused-key wording, as "url:" does.
  set_ui_lang(Lang::zh);
  EXPECT_EQ(claude_code_error_message("not logged in", "direct:m", "Lab"),
            "Lab 拒绝了这个 key：到 设置 → 模型 里检查一下");
  set_ui_lang(Lang::en);
}

}  // namespace
}  // namespace rz::agent
