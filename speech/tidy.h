// The tidy-up of dictated text by a fast language model: the model's
// interface, the two system prompts with the vocabulary lines a dictation
// adds to them, the one- and two-recogniser forms of the question, the
// cleaning and the plausibility checks of the answer, and the values a
// finished transcript takes from all this.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/stop.h"
#include "speech/engine.h"
#include "speech/hotwords.h"

namespace rz::speech {

// Why a fast model gave no answer.
struct FastModelError {
  enum class Kind { Cancelled, TimedOut, Failed };
  Kind kind;
  std::string message;  // Failed
  static FastModelError cancelled() { return {Kind::Cancelled, {}}; }
  static FastModelError timed_out() { return {Kind::TimedOut, {}}; }
  static FastModelError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  // "cancelled", "the fast model did not answer in time", or the message.
  std::string text() const;
};

// The model tidy and learning ask; shared between threads.
class FastModel {
 public:
  virtual ~FastModel() = default;
  // One exchange; gives up with Cancelled soon after `cancel` is set.
  virtual std::expected<std::string, FastModelError> ask(const std::string& system,
                                                         const std::string& user,
                                                         const StopToken& cancel) = 0;
  // Gets ready for later questions with this system prompt.
  virtual void prepare(const std::string& system) { (void)system; }
};

// The words and the model a dictation is tidied with.
struct TidyContext {
  std::vector<std::string> team_words;
  std::vector<std::string> own_words;
  std::vector<Pair> pairs;  // (heard, meant)
  std::shared_ptr<FastModel> model;
};

// The final text of a dictation.
struct Transcript {
  std::string text;
  bool fixed = false;
  bool tidied = false;
  std::optional<std::string> said;
  float seconds = 0;
};
Json transcript_json(const Transcript& t);

// Why a tidy outcome does not carry the model's text.
struct TidyProblem {
  enum class Kind { Cancelled, Rejected, TooLong, Failed };
  Kind kind;
  std::string detail;  // Rejected: the reason; Failed: the error's text
};
// One tidy request's outcome: the accepted answer, or the text sent.
struct Tidied {
  std::string text;
  std::optional<TidyProblem> problem;
  bool tidied = false;  // the model's answer passed the checks
};

enum class TidyMode { Rewrite, Correct };

extern const std::string_view kRewritePrompt;
extern const std::string_view kCorrectPrompt;
extern const std::string_view kTwoRecognisersParagraph;

// The vocabulary lines of a context, each only when its list is not empty.
std::vector<std::string> term_lines(const TidyContext& context);
// The prompt with the vocabulary lines just before its last line.
std::string build_tidy_request(std::string_view prompt, const TidyContext& context);
// The system prompt and user message of one request.
struct TidyRequest {
  std::string system, user;
};
TidyRequest tidy_request(TidyMode mode, const std::string& text, const std::vector<TextPair>& parts,
                         const TidyContext& context);
// The model's answer without fence, wrapper and one pair of quotation marks.
std::string clean_tidy_answer(std::string_view answer);
// The reason an answer fails the checks, none when it passes.
std::optional<std::string> check_tidy_answer(TidyMode mode, std::string_view text,
                                             std::string_view answer);

// One tidy request with its checks.
Tidied run_tidy(FastModel& model, TidyMode mode, const std::string& text,
                const std::vector<TextPair>& parts, const TidyContext& context,
                const StopToken& cancel);
// The tidy step of a transcript; `handed` is what the pause tidy-up
// already made for exactly this text.
Transcript tidy_transcript(const TidyContext& context, const std::string& text,
                           const std::vector<TextPair>& parts, float seconds, bool tidy,
                           const std::optional<Tidied>& handed);

// The model of a dictation when none can be reached: every question fails
// with "No model is available to tidy it up" in the interface language.
class NoModel : public FastModel {
 public:
  std::expected<std::string, FastModelError> ask(const std::string&, const std::string&,
                                                 const StopToken&) override;
};

}  // namespace rz::speech
