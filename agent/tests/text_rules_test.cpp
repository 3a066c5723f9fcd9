// The subsystem's pure text rules: error texts of JSON values, the display
// texts of the agent error, tool summaries in both languages, clipping and
// digit grouping, and the server-sent event lines.
#include <gtest/gtest.h>

#include "agent/error.h"
#include "agent/http.h"
#include "agent/sse.h"
#include "agent/summary.h"
#include "base/lang.h"
#include "base/text.h"

namespace rz::agent {
namespace {

// The constructor changes the language and no destructor undoes it, so a test that switches to
// Chinese sets English again before it ends.
struct English {
  English() { set_ui_lang(Lang::en); }
};

Json J(std::string_view text) { return *parse_json(text); }

TEST(AgentErrorText, JsonValuesAndDisplayTexts) {
  English en;
  // A string at error.message wins over the top-level message; a number there is passed over, so
  // the second case gives "other". A value with no usable text is shown as its own JSON, and null
  // gives the translated phrase.
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"error":{"message":"bad key"},"message":"other"})", "bad key"},
      {R"({"error":{"message":5},"message":"other"})", "other"},
      {R"({"error":"boom"})", "boom"},
      {R"({"message":3})", R"({"message":3})"},
      {"{}", "{}"},
      {"[1,2]", "[1,2]"},
      {"true", "true"},
      {R"("x")", "x"},
      {"null", "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error_text(J(c.json)), c.text) << c.json;
  set_ui_lang(Lang::zh);
  EXPECT_EQ(value_error_text(Json()), "未知错误");
  set_ui_lang(Lang::en);

  EXPECT_EQ(AgentError::http(529, "Overloaded").text(), "HTTP 529: Overloaded");
  EXPECT_EQ((AgentError{AgentError::Listen{5173, "access denied"}}).text(),
            "cannot listen on 127.0.0.1:5173: access denied");
  EXPECT_EQ((AgentError{AgentError::PortInUse{7466}}).text(), "port 7466 is already in use");
  EXPECT_EQ(AgentError::network("refused").text(), "network error: refused");

  // An empty text is a value, not a missing one. text_block_text also demands the type "text",
  // while block_text accepts the thinking block.
  EXPECT_EQ(text_block_text(J(R"({"type":"text","text":""})")), std::optional<std::string>(""));
  EXPECT_EQ(text_block_text(J(R"({"type":"thinking","text":"a"})")), std::nullopt);
  EXPECT_EQ(block_text(J(R"({"type":"thinking","text":"a"})")), std::optional<std::string>("a"));

  // JSON has no infinity or NaN, so these become null like an unknown cost; a cost of zero stays
  // 0.0 and can be told from unknown.
  EXPECT_TRUE(cost_json(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(cost_json(std::nan("")).is_null());
  EXPECT_TRUE(cost_json(std::nullopt).is_null());
  EXPECT_EQ(cost_json(0.0), Json(0.0));
}

TEST(ToolSummary, ClippingAndGrouping) {
  std::string s61(61, 'a');
  // The limit includes the ellipsis: 61 characters cut to 60 keep 59 and add one, and exactly 60
  // pass unchanged.
  EXPECT_EQ(ellipsize(s61, 60), std::string(59, 'a') + "…");
  EXPECT_EQ(ellipsize(std::string(60, 'a'), 60), std::string(60, 'a'));
  EXPECT_EQ(char_count("😀é"), 2u);
  EXPECT_EQ(ellipsize("😀😀😀", 2), "😀…");
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1000), "1,000");
  EXPECT_EQ(group_thousands(UINT64_MAX), "18,446,744,073,709,551,615");
}

TEST(ToolSummary, ByOutputShape) {
  English en;
  // The cases pin the order of choice: a blank summary gives way to the affected count,
  // propose_query is known by name before its rows are looked at, documents beat an empty rows
  // list, and rows beat columns. With three results of 1, 0 and 5 rows the text says 5, not the
  // sum 6, and a single result drops the statement count.
  struct Case {
    const char* name;
    const char* output;
    bool ok;
    const char* summary;
  } cases[] = {
      {"q", R"({"summary":"   ","affected":3})", true, "3 rows affected"},
      {"q", R"({"summary":"  Plan  "})", true, "Plan"},
      {"q", R"("boom")", false, "Error: boom"},
      {"q", R"({"error":{"code":"x","message":"denied"}})", false, "Error: denied"},
      {"propose_query", R"({"rows":[1]})", true, "Proposed"},
      {"q", "null", true, "Done"},
      {"q", R"("line one\nline two")", true, "line one"},
      {"q", R"({"results":[{"rows":[1]},{"rows":[]},{"rows":[1,2,3,4,5],"truncated":true}]})", true,
       "3 statements · 5 rows (truncated)"},
      {"q", R"({"results":[{"rows":[1,2,3,4,5],"truncated":true}]})", true, "5 rows (truncated)"},
      {"q", R"({"connections":[1,2],"truncated":true})", true, "2 connections"},
      {"q", R"({"sample":100,"fields":[1,2,3,4,5,6,7,8,9,10,11,12],"kind":"c","indexes":[1,2,3]})",
       true, "100 sampled · 12 fields · 3 indexes"},
      {"q", R"({"columns":[1,2,3,4],"rows":[1,2,3,4,5,6,7,8,9,10]})", true, "10 rows"},
      {"q", R"({"columns":[1,2,3,4]})", true, "4 columns"},
      {"q", R"({"rows":[],"docs":[1,2,3,4,5,6,7]})", true, "7 documents"},
      {"q", R"({"rows":[]})", true, "0 rows"},
      {"q", R"({"rows":[1,2],"affected":3})", true, "2 rows · 3 rows affected"},
      {"q", R"({"text":"first\nsecond"})", true, "first"},
      {"q", R"({"estimate":5000})", true, "~5,000 rows"},
      {"q", R"({"total":12000})", true, "12,000"},
      {"q", R"({"zzz":1})", true, R"({"zzz":1})"},
      {"q", "42", true, "42"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool_end_summary(c.name, J(c.output), c.ok), c.summary) << c.output;
  Json big = Json::array();
  for (int i = 0; i < 1234; ++i) big.push_back(i);
  EXPECT_EQ(tool_end_summary("q", big, true), "1,234 items");
  EXPECT_EQ(char_count(tool_end_summary("q", Json(std::string(500, 'e')), false)), 160u);

  set_ui_lang(Lang::zh);
  EXPECT_EQ(tool_end_summary("q", J(R"({"affected":3})"), true), "影响 3 行");
  EXPECT_EQ(tool_end_summary("q", J(R"({"rows":[1],"truncated":true})"), true), "1 行（已截断）");
  set_ui_lang(Lang::en);
}

// Takes lines already cut from their line ends. With `end` set, the pending event is dispatched as
// it would be when a body stops without a blank line.
std::vector<SseEvent> feed_all(std::initializer_list<std::string_view> lines, bool end = false) {
  SseParser p;
  std::vector<SseEvent> out;
  for (auto l : lines) sse_feed(p, l, out);
  if (end) sse_dispatch(p, out);
  return out;
}

TEST(SseLines, EventsFromLines) {
  using V = std::vector<SseEvent>;
  EXPECT_EQ(feed_all({"event: content_block_delta", R"(data: {"a":1})", ""}),
            (V{{"content_block_delta", R"({"a":1})"}}));
  // Data lines join with a newline, the space after the colon is optional, and an event without a
  // name is called "message".
  EXPECT_EQ(feed_all({"data:a", "data: b", ""}), (V{{"message", "a\nb"}}));
  EXPECT_EQ(feed_all({"data:", ""}), (V{{"message", ""}}));
  EXPECT_EQ(feed_all({"data", ""}), (V{{"message", ""}}));
  // The ping has no data, so it yields nothing, and its name must not stick to the next event.
  EXPECT_EQ(feed_all({"event: ping", "", "data: x", ""}), (V{{"message", "x"}}));
  EXPECT_EQ(feed_all({"data:  x", ""}), (V{{"message", " x"}}));
  // Comments, id and retry produce no event, and neither does "Data", because field names are
  // case-sensitive.
  EXPECT_EQ(feed_all({": keep-alive", "id: 7", "retry: 1000", "Data: x", ""}), V{});
  EXPECT_EQ(feed_all({"event: a", "event: b", "data: 1", ""}), (V{{"b", "1"}}));
  EXPECT_EQ(feed_all({"data: 1", "", ""}), (V{{"message", "1"}}));
  EXPECT_EQ(feed_all({"data: last"}, true), (V{{"message", "last"}}));
}

TEST(SseLines, SplitterBoundsAndCarriageReturns) {
  LineSplitter s(8);
  std::vector<LineSplitter::Line> out;
  s.feed("ab\r\ncd", out);
  // This feed completes "cd" to "cde", so a line may span two feeds. The 13 bytes that follow pass
  // the bound of 8: that line is still reported, flagged and cut to 8 bytes, and the text after it
  // is read normally.
  s.feed("e\n0123456789abc\nok\r", out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].bytes, "ab");
  EXPECT_EQ(out[1].bytes, "cde");
  EXPECT_TRUE(out[2].overlong);
  EXPECT_EQ(out[2].bytes.size(), 8u);
  auto last = s.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes, "ok\r");  // the end of the body keeps a lone carriage return
  EXPECT_FALSE(s.finish());
}

TEST(MessagesClient, UrlsErrorsAndResultBlocks) {
  // Trailing slashes are dropped and an existing /v1 or /v1/messages isn't doubled. The match is
  // case-sensitive, so "/V1" counts as a proxy path and gets "/v1/messages" added; a base that is
  // blank or all slashes falls back to the public endpoint.
  struct Case {
    const char* base;
    const char* url;
  } urls[] = {
      {"http://h:1", "http://h:1/v1/messages"},
      {"http://h:1/v1", "http://h:1/v1/messages"},
      {"http://h:1/v1/", "http://h:1/v1/messages"},
      {"http://h:1/v1/messages//", "http://h:1/v1/messages"},
      {"  ", "https://api.anthropic.com/v1/messages"},
      {"///", "https://api.anthropic.com/v1/messages"},
      {"http://h/V1", "http://h/V1/v1/messages"},
      {" http://h/proxy/ ", "http://h/proxy/v1/messages"},
  };
  for (const auto& c : urls) EXPECT_EQ(messages_url(c.base), c.url) << c.base;

  // Header seconds may have a fraction (2.5 gives 2500 ms), are capped at 10000 ms and don't go
  // below 0. A date is not read as seconds, so the wait comes from the attempt number: 800 ms for
  // 0, 1600 ms for 1.
  Headers h{{"retry-after", "2.5"}};
  EXPECT_EQ(retry_after(&h, 0).count(), 2500);
  h = {{"retry-after", "30"}};
  EXPECT_EQ(retry_after(&h, 0).count(), 10000);
  h = {{"retry-after", "-3"}};
  EXPECT_EQ(retry_after(&h, 1).count(), 0);
  h = {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}};
  EXPECT_EQ(retry_after(&h, 0).count(), 800);
  EXPECT_EQ(retry_after(&h, 1).count(), 1600);
  EXPECT_EQ(retry_after(nullptr, 1).count(), 1600);

  EXPECT_EQ(api_error_message(R"({"error":{"message":"invalid x-api-key"}})"), "invalid x-api-key");
  EXPECT_EQ(api_error_message(R"({"message":"m"})"), "m");
  EXPECT_EQ(api_error_message(R"({"error":"e"})"), "e");
  EXPECT_EQ(api_error_message(std::string(1000, 'z')), std::string(299, 'z') + "…");
  EXPECT_EQ(api_error_message("  \n"), "no response body");
  EXPECT_EQ(api_error_text("Couldn't connect", {"Failed to connect", "Couldn't connect"}),
            "Couldn't connect: Failed to connect");

  EXPECT_EQ(
      content_text(J(
          R"({"content":[{"type":"text","text":"Hello"},{"type":"tool_use"},{"type":"text","text":" world"}]})")),
      "Hello world");
  // 100000 characters fit whole; one more gives the first 100000 and a notice with the full count.
  // The "é" is two bytes but counts as one character, hence 100001.
  std::string exact(100000, 'a');
  EXPECT_EQ(tool_result_blocks("t", Json(exact), false)["content"], exact);
  Json cut = tool_result_blocks("t", Json(exact + "é"), true);
  EXPECT_EQ(cut["content"], exact + "\n…(truncated: 100001 characters in total)");
  EXPECT_EQ(cut["is_error"], true);
  Json obj = tool_result_blocks("t", J(R"({"a":1})"), false);
  EXPECT_EQ(obj.dump(), R"({"type":"tool_result","tool_use_id":"t","content":"{\"a\":1}"})");
}

}  // namespace
}  // namespace rz::agent
