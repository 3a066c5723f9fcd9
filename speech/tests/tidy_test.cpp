// The tidy-up of dictated text with a scripted fast model: the prompts and
// the vocabulary lines, the two forms of the question, the cleaning and
// the plausibility checks of the answer, the fallback from rewriting to
// correcting, and what a transcript takes from it.
#include "speech/tidy.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/lang.h"

namespace rz::speech {
namespace {

struct Asked {
  std::string system, user;
};

// Answers by a rule of the test and keeps every question.
struct ScriptedModel : FastModel {
  std::function<std::expected<std::string, FastModelError>(const Asked&)> answer;
  std::vector<Asked> asked;
  std::expected<std::string, FastModelError> ask(const std::string& system, const std::string& user,
                                                 const StopToken&) override {
    asked.push_back({system, user});
    return answer(asked.back());
  }
};

std::shared_ptr<ScriptedModel> says(std::string text) {
  auto m = std::make_shared<ScriptedModel>();
  m->answer = [text](const Asked&) { return text; };
  return m;
}

std::string last_line(std::string_view prompt) {
  return std::string(prompt.substr(prompt.rfind('\n') + 1));
}

TEST(Tidy, PromptsAndTheirVocabularyLines) {
  EXPECT_EQ(kRewritePrompt.size(), 1542u);
  EXPECT_EQ(kCorrectPrompt.size(), 1071u);
  EXPECT_EQ(kTwoRecognisersParagraph.size(), 758u);
  TidyContext none;
  EXPECT_EQ(build_tidy_request(kRewritePrompt, none), kRewritePrompt);
  TidyContext pairs;
  pairs.pairs = {Pair{{}, "play right", "Playwright", 0, 0}};
  const std::string with_pair = build_tidy_request(kRewritePrompt, pairs);
  auto head = std::string(kRewritePrompt.substr(0, kRewritePrompt.rfind('\n')));
  EXPECT_EQ(with_pair, head +
                           "\nThe recogniser has written these wrongly for this speaker before "
                           "(written → meant); where the written one makes no sense, use the "
                           "meant one: play right → Playwright.\n" +
                           last_line(kRewritePrompt));
  TidyContext all = pairs;
  all.team_words = {"A", "B"};
  all.own_words = {"Kafka"};
  auto lines = term_lines(all);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Names and terms of the speaker's team, to be spelt exactly so: A, B.");
  EXPECT_EQ(lines[1], "The speaker's own names and terms, to be spelt exactly so: Kafka.");
  EXPECT_TRUE(lines[2].starts_with("The recogniser has written"));
}

TEST(Tidy, TheQuestionInItsTwoForms) {
  TidyContext c;
  c.team_words = {"Sentry"};
  auto one = tidy_request(TidyMode::Correct, "  check <b> century \n", {}, c);
  EXPECT_EQ(one.system, build_tidy_request(kCorrectPrompt, c));
  EXPECT_EQ(one.user, "<dictation>\ncheck <b> century\n</dictation>");
  // The person did not edit the text: both recognisers' parts.
  std::vector<TextPair> parts = {{"check the <century> logs", "check the Sentry logs", 0},
                                 {"now", "Now!", 1}};
  auto two = tidy_request(TidyMode::Rewrite, "check the <century> logs now", parts, c);
  const std::string_view p = kRewritePrompt;
  EXPECT_EQ(two.system, std::string(p.substr(0, p.rfind('\n'))) + "\n" +
                            std::string(kTwoRecognisersParagraph) + "\n" + term_lines(c)[0] + "\n" +
                            last_line(p));
  EXPECT_EQ(two.user,
            "<dictation>\n<part>\n<first>check the ‹century› logs</first>\n"
            "<second>check the Sentry logs</second>\n</part>\n<part>\n<first>now</first>\n"
            "</part>\n</dictation>");
  // An edited text goes in the one-recogniser form.
  auto edited = tidy_request(TidyMode::Rewrite, "check the logs now", parts, c);
  EXPECT_EQ(edited.user, "<dictation>\ncheck the logs now\n</dictation>");
}

TEST(Tidy, AnswersAreCleanedAndChecked) {
  struct Clean {
    std::string answer, cleaned;
  };
  const std::vector<Clean> cleans = {
      {"```text\nhello there\n```", "hello there"},
      {"```hello there", "```hello there"},
      {"<dictation>\nhello\n</dictation>", "hello"},
      {"“hello”", "hello"},
      {"「你好」", "你好"},
      {"\"", "\""},
      {"  \"a\"  ", "a"},
  };
  for (const auto& c : cleans) EXPECT_EQ(clean_tidy_answer(c.answer), c.cleaned) << c.answer;
  struct Check {
    TidyMode mode;
    std::size_t lin, lout;
    bool ok;
  };
  const std::vector<Check> checks = {
      {TidyMode::Rewrite, 100, 29, true},  {TidyMode::Rewrite, 100, 28, false},
      {TidyMode::Rewrite, 100, 180, true}, {TidyMode::Rewrite, 100, 181, false},
      {TidyMode::Correct, 100, 40, true},  {TidyMode::Correct, 100, 39, false},
      {TidyMode::Correct, 100, 180, true}, {TidyMode::Correct, 100, 181, false},
      {TidyMode::Rewrite, 4, 4, true},     {TidyMode::Rewrite, 4, 3, false},
      {TidyMode::Rewrite, 4, 45, true},    {TidyMode::Correct, 10, 1, true},
      {TidyMode::Correct, 10, 36, true},   {TidyMode::Correct, 10, 37, false},
  };
  for (const auto& c : checks) {
    auto reason = check_tidy_answer(c.mode, std::string(c.lin, 'a'), std::string(c.lout, 'b'));
    EXPECT_EQ(!reason, c.ok) << c.lin << " " << c.lout;
  }
  EXPECT_EQ(check_tidy_answer(TidyMode::Correct, "用 Redis 缓存", "use Redis cache"),
            "wrong language");
  EXPECT_EQ(check_tidy_answer(TidyMode::Correct, "abc", " "), "implausible length");
}

TEST(Tidy, RunsAndTheirFallbacks) {
  set_ui_lang(Lang::en);
  StopToken token;
  TidyContext c;
  auto model = says("Check the Sentry logs.");
  c.model = model;
  auto ok = run_tidy(*model, TidyMode::Rewrite, "check the century logs", {}, c, token);
  EXPECT_EQ(ok.text, "Check the Sentry logs.");
  EXPECT_TRUE(ok.tidied);
  EXPECT_FALSE(ok.problem);
  const std::string longest(4000, 'a'), too_long(4001, 'a');
  model->asked.clear();
  run_tidy(*model, TidyMode::Rewrite, longest, {}, c, token);
  EXPECT_EQ(model->asked.size(), 1u);
  auto refused = run_tidy(*model, TidyMode::Rewrite, too_long, {}, c, token);
  EXPECT_EQ(refused.problem->kind, TidyProblem::Kind::TooLong);
  EXPECT_EQ(model->asked.size(), 1u);

  // A Chinese dictation answered without Chinese: the correcting request
  // follows and its answer is used.
  auto both = std::make_shared<ScriptedModel>();
  both->answer = [](const Asked& a) -> std::expected<std::string, FastModelError> {
    if (a.system.starts_with(kCorrectPrompt.substr(0, 200)) &&
        a.system.find("Correct only") != std::string::npos)
      return std::string("用 Redis 缓存");
    return std::string("use Redis cache");
  };
  c.model = both;
  auto t = tidy_transcript(c, "用 redis 缓存", {}, 2.5f, true, std::nullopt);
  EXPECT_EQ(t.text, "用 Redis 缓存");
  EXPECT_TRUE(t.fixed);
  EXPECT_FALSE(t.tidied);
  EXPECT_FALSE(t.said);
  EXPECT_EQ(both->asked.size(), 2u);

  // Accepted and changed: tidied, and said holds what was heard.
  c.model = says("Check the Sentry logs.");
  auto rewritten = tidy_transcript(c, "check the century logs", {}, 1, true, std::nullopt);
  EXPECT_EQ(rewritten.text, "Check the Sentry logs.");
  EXPECT_TRUE(rewritten.tidied);
  EXPECT_EQ(rewritten.said, "check the century logs");
  // The same text back: fixed, not tidied.
  c.model = says("check the century logs");
  auto same = tidy_transcript(c, "check the century logs", {}, 1, true, std::nullopt);
  EXPECT_TRUE(same.fixed);
  EXPECT_FALSE(same.tidied);
  // A handed pause result stands in for the request.
  auto unused = says("never");
  c.model = unused;
  auto handed = tidy_transcript(c, "check", {}, 1, true, Tidied{"Check.", std::nullopt, true});
  EXPECT_EQ(handed.text, "Check.");
  EXPECT_TRUE(unused->asked.empty());
  // White space only: nothing asked.
  auto blank = tidy_transcript(c, " \n ", {}, 3, true, std::nullopt);
  EXPECT_EQ(blank.text, "");
  EXPECT_EQ(blank.seconds, 3);
  EXPECT_TRUE(unused->asked.empty());

  // A time-out leaves the text; no correcting request follows.
  auto slow = std::make_shared<ScriptedModel>();
  slow->answer = [](const Asked&) { return std::unexpected(FastModelError::timed_out()); };
  c.model = slow;
  auto timed_out = tidy_transcript(c, "check the century logs", {}, 1, true, std::nullopt);
  EXPECT_EQ(timed_out.text, "check the century logs");
  EXPECT_FALSE(timed_out.fixed);
  EXPECT_EQ(slow->asked.size(), 1u);
  // No model: unchanged, not fixed.
  c.model = std::make_shared<NoModel>();
  auto none = tidy_transcript(c, "check", {}, 1, false, std::nullopt);
  EXPECT_EQ(none.text, "check");
  EXPECT_FALSE(none.fixed);
  StopToken t2;
  auto failed = c.model->ask("s", "u", t2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "No model is available to tidy it up");
  EXPECT_EQ(FastModelError::timed_out().text(), "the fast model did not answer in time");
}

}  // namespace
}  // namespace rz::speech
