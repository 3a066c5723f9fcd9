// Learning from corrections: which edits are offered to the model, how they
// are numbered and shown, and which judgements of its answer are kept.
#include "speech/learn.h"

#include <gtest/gtest.h>

#include <functional>

namespace rz::speech {
namespace {

// A model that answers what the test says and remembers the questions.
struct ScriptedModel : FastModel {
  // Left unset, it stands for a model that judges no edit to be a correction: ask() then answers
  // an empty list, as calling an empty std::function would throw.
  std::function<std::expected<std::string, FastModelError>(const std::string&)> answer;
  std::vector<std::string> asked;
  std::expected<std::string, FastModelError> ask(const std::string& system, const std::string& user,
                                                 const StopToken&) override {
    // Checked on every question, so a test that reaches the model also proves that the
    // instructions go out unchanged and the edits travel in the user text alone.
    EXPECT_EQ(system, kJudgePrompt);
    asked.push_back(user);
    return answer ? answer(user) : std::string("[]");
  }
};

// Keeps the texts alone and drops offsets and the cjk flag, so that whole token lists can be
// compared at once.
std::vector<std::string> token_texts(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& t : split_tokens(text)) out.push_back(t.text);
  return out;
}

TEST(Learn, TokensJoinersAndIdeographs) {
  // Tokens come out in lower case. Apostrophes (straight or curly), hyphens and underscores join a
  // word, and a trailing hyphen stays on "x-", but "--" without a letter gives no token.
  EXPECT_EQ(token_texts("Don't re-run snake_case it’s -- x-"),
            (std::vector<std::string>{"don't", "re-run", "snake_case", "it’s", "x-"}));
  // Each ideograph is a token of its own and also ends a Latin run, so words need no spaces around
  // them.
  EXPECT_EQ(token_texts("用Redis缓存"), (std::vector<std::string>{"用", "redis", "缓", "存"}));
  auto t = split_tokens("ab 中");
  ASSERT_EQ(t.size(), 2u);
  // Offsets count bytes, not characters: "ab " fills 0 to 2, and the ideograph takes three bytes
  // in UTF-8, hence 3 to 6 with the end exclusive.
  EXPECT_EQ(t[1].start, 3u);
  EXPECT_EQ(t[1].end, 6u);
  EXPECT_TRUE(t[1].cjk);
  EXPECT_EQ(judged_pairs("", 1, "", "").size(), 0u);
  // Pins the prompt's length in bytes, so a change to its wording has to be made here as well.
  EXPECT_EQ(kJudgePrompt.size(), 1053u);
}

TEST(Learn, WhichEditsAreOffered) {
  // Ten words shared by both sides keep the changed part small against the whole. Without them a
  // long replacement would already be refused as mostly rewritten, and the limits per edit would
  // not be what is tested.
  const std::string filler = "one two three four five six seven eight nine ten ";
  struct Case {
    std::string before, after;
    std::size_t edits;
  };
  // Words and ideographs have separate limits on one side of an edit: five words or nine
  // ideographs are too many, while eight ideographs and four words together still pass.
  const std::vector<Case> cases = {
      {"Hello, World", "hello world!", 0},              // case and punctuation only
      {"a b c", "a c", 0},                              // a removal replaces nothing
      {"x y", "p q r s", 0},                            // mostly rewritten
      {filler + "a b c d e end", filler + "z end", 0},  // five words on one side
      {filler + "a b c d end", filler + "z end", 1},    // four
      {filler + "一二三四五六七八九 end", filler + "z end", 0},
      {filler + "一二三四五六七八 a b c d end", filler + "z end", 1},
      {std::string(4001, 'a'), "b", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(learn_edits(c.before, c.after).size(), c.edits) << c.before << " / " << c.after;
  // Twelve single words replaced within a long text: the first ten, in order.
  std::string before, after;
  for (int i = 0; i < 100; ++i) {
    // Multiples of 3 from 30 to 63 make twelve replacements. The two unchanged words between
    // neighbours keep them separate edits, and 12 of 100 words is far from a rewrite.
    const bool replaced = i >= 30 && i < 66 && i % 3 == 0;
    before += "w" + std::to_string(i) + " ";
    after += (replaced ? "r" : "w") + std::to_string(i) + " ";
  }
  // The tenth replacement is 30 + 9 * 3 = 57; those at 60 and 63 fall beyond the limit of ten.
  auto edits = learn_edits(before, after);
  ASSERT_EQ(edits.size(), 10u);
  EXPECT_EQ(edits[0].written, "w30");
  EXPECT_EQ(edits[0].sent, "r30");
  EXPECT_EQ(edits[9].written, "w57");
}

TEST(Learn, TheMessageAndItsContext) {
  auto edits = learn_edits("century logs now", "Sentry   logs\nnow");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].around, "Sentry logs now");  // no left context; spaces collapsed
  // Numbering starts at 1, and the model's answer refers to an edit by this number.
  EXPECT_EQ(edits_message(edits),
            R"([{"n":1,"written":"century","sent":"Sentry","around":"Sentry logs now"}])");
  // The left side is 20 characters and a space. The last 16 of these are "56789abcdefghij" and the
  // space, so the cut may fall inside a word.
  auto long_left = learn_edits("0123456789abcdefghij foo", "0123456789abcdefghij bar");
  ASSERT_EQ(long_left.size(), 1u);
  EXPECT_EQ(long_left[0].around, "56789abcdefghij bar");  // the last 16 characters before it
}

TEST(Learn, JudgementsThatAreKept) {
  // Two edits lie between these texts, century to Sentry and Foo Bar to Foobar, so judged_pairs is
  // given 2 below and accepts the numbers 1 and 2.
  const std::string before = "please check the century logs of Foo Bar",
                    after = "please check the Sentry logs of Foobar";
  struct Case {
    std::string answer;
    std::vector<std::string> meant;
  };
  // Prose around the list is skipped, and an entry may be an object or a plain [n, heard, meant]
  // list. A short list or a repeated key drops the entry, while an unknown key does no harm. The
  // number must be whole and in range: 2.0 counts as 2, but 1.5 and "1" do not. The entry with 2.0
  // is kept although century belongs to edit 1, so the words are looked up in the whole texts and
  // not in the numbered edit. Repeated entries are all kept.
  const std::vector<Case> cases = {
      {R"(Sure: [{"n": 1, "heard": "century", "meant": "Sentry"}] done)", {"Sentry"}},
      {R"([])", {}},
      {R"([{"n": 1, "heard": "century", "meant": "Sentry"}] ])", {}},  // stray "]"
      {R"([[2, "Foo Bar", "Foobar"], [1, "century"]])", {"Foobar"}},
      {R"([{"n": 1, "n": 1, "heard": "century", "meant": "Sentry"}])", {}},
      {R"([{"n": 1, "heard": "century", "meant": "Sentry", "why": "sound"}])", {"Sentry"}},
      {R"([{"n": 0, "heard": "century", "meant": "Sentry"},
           {"n": 3, "heard": "century", "meant": "Sentry"},
           {"n": 1.5, "heard": "century", "meant": "Sentry"},
           {"n": "1", "heard": "century", "meant": "Sentry"},
           {"n": 2.0, "heard": "century", "meant": "Sentry"}])",
       {"Sentry"}},
      {R"([{"n": 1, "heard": "Century", "meant": "Sentry"}])", {}},  // not in before as such
      {R"([{"n": 1, "heard": "century", "meant": "CENTURY"}])", {}},
      {R"([{"n": 1, "heard": "century", "meant": "Sentry,"}])", {}},
      {R"([{"n": 1, "heard": "century", "meant": "Sentry"},
           {"n": 1, "heard": "century", "meant": "Sentry"}])",
       {"Sentry", "Sentry"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> meant;
    for (const auto& p : judged_pairs(c.answer, 2, before, after)) meant.push_back(p.meant);
    EXPECT_EQ(meant, c.meant) << c.answer;
  }
  // Twenty characters of four UTF-8 bytes each are still accepted as heard; one more, the plain x,
  // has the pair dropped.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "𝐱";
  EXPECT_EQ(judged_pairs(R"([[1, ")" + wide + R"(", "y"]])", 1, wide, "y").size(), 1u);
  EXPECT_EQ(judged_pairs(R"([[1, ")" + wide + R"(x", "y"]])", 1, wide + "x", "y").size(), 0u);
}

TEST(Learn, TheModelIsAskedOnceAndItsFailuresLearnNothing) {
  ScriptedModel model;
  StopToken token;
  model.answer = [](const std::string&) {
    return std::string(R"([{"n": 1, "heard": "century", "meant": "Sentry"}])");
  };
  auto learned = learn_from_edit("the century logs", "the Sentry logs", model, token);
  ASSERT_EQ(learned.pairs.size(), 1u);
  EXPECT_EQ(learned.candidates, 1u);
  EXPECT_EQ(model.asked.size(), 1u);
  // Only case and punctuation differ, so there is no candidate and the model is not asked: the
  // count of questions stays at 1.
  auto same = learn_from_edit("the century logs", "The century logs!", model, token);
  EXPECT_EQ(same.candidates, 0u);
  EXPECT_EQ(model.asked.size(), 1u);
  model.answer = [](const std::string&) { return std::unexpected(FastModelError::timed_out()); };
  auto timed_out = learn_from_edit("the century logs", "the Sentry logs", model, token);
  EXPECT_TRUE(timed_out.pairs.empty());
  // The candidate is still counted after a time-out, which tells a failed question from an edit
  // that had nothing to ask about.
  EXPECT_EQ(timed_out.candidates, 1u);
}

}  // namespace
}  // namespace rz::speech
