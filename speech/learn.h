// Learning from a person's corrections of dictated text: both texts are
// split into tokens and aligned, the few small replacements are offered to
// the fast model, which says which of them fix a misheard word, and the
// heard-to-meant pairs of its answer that pass the checks here are kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "speech/tidy.h"
#include "speech/vocab.h"

namespace rz::speech {

struct Token {
  std::string text;  // lower-case
  std::size_t start = 0, end = 0;
  bool cjk = false;
};

// One replacement offered for judging.
struct Edit {
  std::string written, sent, around;
};

struct LearnOutcome {
  std::vector<LearnedPair> pairs;
  std::size_t candidates = 0;  // edits sent to the model
};

extern const std::string_view kJudgePrompt;

bool is_word_char(char32_t c);
std::vector<Token> split_tokens(std::string_view text);
// The replacements between the two texts that may be misheard words, at
// most ten; none when the text was mostly rewritten or is too long.
std::vector<Edit> learn_edits(std::string_view before, std::string_view after);
// The compact JSON array of the edits, numbered from 1.
std::string edits_message(const std::vector<Edit>& edits);
// The pairs of a model's answer that pass the checks.
std::vector<LearnedPair> judged_pairs(std::string_view answer, std::size_t candidates,
                                      std::string_view before, std::string_view after);

LearnOutcome learn_from_edit(std::string_view before, std::string_view after, FastModel& model,
                             const StopToken& cancel);

}  // namespace rz::speech
