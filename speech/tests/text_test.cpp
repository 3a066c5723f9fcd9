// The text rules of recognised speech and the hotwords, as tables.
#include "speech/text.h"

#include <gtest/gtest.h>

#include "speech/engine.h"
#include "speech/hotwords.h"

namespace rz::speech {
namespace {

TEST(SpeechText, Rules) {
  struct Join {
    std::vector<std::string> pieces;
    std::string want;
  };
  for (const auto& c : {Join{{"hello", "world"}, "hello world"}, Join{{"你好", "世界"}, "你好世界"},
                        Join{{"done.", "Next"}, "done. Next"}, Join{{"你好", "ok"}, "你好ok"},
                        Join{{"ok", "", "，好"}, "ok，好"}, Join{{"a-", "b"}, "a-b"}})
    EXPECT_EQ(join_pieces(c.pieces), c.want);

  EXPECT_EQ(collapse_spaces(strip_tags("<unk>hello <sil> world")), "hello world");
  EXPECT_EQ(strip_tags("x < y"), "x < y");
  EXPECT_EQ(strip_tags("<Tag>"), "<Tag>");
  EXPECT_EQ(strip_tags("<>"), "<>");
  EXPECT_EQ(strip_tags("a<b_c>d"), "a d");
  EXPECT_EQ(clean_live_text("，  好的\u3000 ok"), "好的 ok");
  EXPECT_EQ(clean_live_text(" ?! hi"), "hi");
  EXPECT_TRUE(has_cjk("ok 中"));
  EXPECT_TRUE(has_cjk("\xf0\xa0\x80\x80"));  // U+20000
  EXPECT_FALSE(has_cjk("ok かな"));

  // Streaming revisions: the tail mark moves back only to a change before it.
  struct Mark {
    std::string before, now;
    std::size_t mark, want;
  };
  for (const auto& c : {Mark{"abc", "abcd", 3, 3}, Mark{"abcdefghij", "abcdefghiX", 10, 9},
                        Mark{"abcdefghij", "abcdefghiX", 4, 4}, Mark{"你好吗", "你好呀", 9, 6},
                        Mark{"abc", "ab", 3, 2}})
    EXPECT_EQ(revise_tail_mark(c.before, c.now, c.mark), c.want) << c.before << " > " << c.now;
}

TokenTable table() {
  return TokenTable::parse(
      "\xe2\x96\x81 1\nd 2\no 3\nn 4\n' 5\nt 6\n\xe2\x96\x81"
      "d 7\non 8\n\xe2\x96\x81"
      "don 9\n'"
      "t 10\n\xe2\x96\x81"
      "don't 11\nS 12\ne 13\nr 14\ny 15\n\xe2\x96\x81S 16\n\xe2\x96\x81Se 17\n"
      "\xe2\x96\x81Sen 18\n\xe2\x96\x81Sent 19\n\xe2\x96\x81Sentr 20\n\xe2\x96\x81Sentry 21\n"
      "\xe4\xb8\xad 22\n\xe6\x96\x87 23\nk 24\na 25\nb 26\nc 27\n\xe2\x96\x81k 28\nbad line\n"
      "x 99999999999\n  \nz +30\n");
}

TEST(Hotwords, TokenTableAndRuns) {
  auto t = table();
  EXPECT_EQ(*t.find("z"), 30u);
  EXPECT_EQ(t.find("x"), nullptr);
  EXPECT_EQ(t.find("bad"), nullptr);
  EXPECT_EQ(encode_run(t, "don't"), (std::vector<std::string>{"\xe2\x96\x81"
                                                              "don't"}));
  EXPECT_EQ(encode_run(t, "Sentry"), (std::vector<std::string>{"\xe2\x96\x81Sentry"}));
  EXPECT_EQ(encode_run(t, "q"), std::nullopt);

  // The smallest id merges first: "ab" 12 before "bc" 40.
  auto m = TokenTable::parse(
      "\xe2\x96\x81 1\na 2\nb 3\nc 4\nbc 40\nab 12\n\xe2\x96\x81"
      "ab 50\n");
  EXPECT_EQ(encode_run(m, "abc"), (std::vector<std::string>{"\xe2\x96\x81"
                                                            "ab",
                                                            "c"}));
}

TEST(Hotwords, Lines) {
  auto t = table();
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const std::string u = "\xe2\x96\x81";
  for (const auto& c : {
           Case{{"H2O", "e2e", "-k-"}, ""},
           Case{{"don't"}, u + "don't"},
           Case{{"中"}, ""},
           Case{{"中文"}, "中 文"},
           Case{{"Sentry中文"}, u + "Sentry 中 文"},
           Case{{"中国"}, ""},  // an ideograph the table lacks
           Case{{"Sentry", "sentry!", "Sentry"}, u + "Sentry"},
           Case{{"don't", "Sentry"}, u + "don't/" + u + "Sentry"},
           Case{{}, ""},
       })
    EXPECT_EQ(hotwords_text(t, c.words), c.want) << (c.words.empty() ? "" : c.words[0]);

  // 24 tokens give a line, 25 none; 300 words give 200 lines.
  std::string ideographs24, ideographs25;
  for (int i = 0; i < 12; ++i) ideographs24 += "中文";
  ideographs25 = ideographs24 + "中";
  EXPECT_NE(hotwords_text(t, {ideographs24}), "");
  EXPECT_EQ(hotwords_text(t, {ideographs25}), "");
  TokenTable many = TokenTable::parse(u + " 1\n");
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) {
    std::string w = "w" + std::to_string(i);
    for (char& ch : w)
      if (ch >= '0' && ch <= '9') ch = static_cast<char>('a' + (ch - '0'));
    many.ids[u + w] = static_cast<std::uint32_t>(i + 2);
    words.push_back(w);
  }
  for (char ch = 'a'; ch <= 'z'; ++ch) many.ids[std::string(1, ch)] = 1000u + ch;
  auto text = hotwords_text(many, words);
  EXPECT_EQ(std::count(text.begin(), text.end(), '/'), 199);
}

TEST(Hotwords, DictationWordsAndCloudArrays) {
  auto words =
      dictation_words({"Sentry", "  sentry  ", "New  York"}, {"SENTRY", "new york", "Kafka"},
                      {{"p0", "cough ka", "Kafka", 0, 1}, {"p1", "x", "Redis", 0, 2}});
  EXPECT_EQ(words, (std::vector<std::string>{"Sentry", "New  York", "Kafka", "Redis"}));

  auto arr = parse_json(R"(["a", {"word": "b"}, {"word": 3}, 4, " c "])");
  EXPECT_EQ(vocab_words_from_json(*arr), (std::vector<std::string>{"a", "b", " c "}));
  auto pairs = *parse_json(R"([{"heard":"a","meant":"A"}, 5, {"heard":"c","meant":"C"}])");
  std::vector<Pair> got;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (auto p = vocab_pair_from_json(pairs[i], i, pairs.size())) got.push_back(*p);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "p0");
  EXPECT_EQ(got[0].count, 3u);
  EXPECT_EQ(got[0].last_at, 0u);
  EXPECT_EQ(got[1].id, "p2");
  EXPECT_EQ(got[1].count, 1u);
  EXPECT_EQ(got[1].meant, "C");
}

}  // namespace
}  // namespace rz::speech
