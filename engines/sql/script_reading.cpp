/*
 * Turns one SQL text into an immutable, shareable reading, and looks for a kept one before
 * building it. Construction judges the whole script first, then derives each statement's
 * transaction shape and guard refusal. The classification is rebuilt from those stored verdicts on
 * each call, while tokens are made once, on demand.
 */
#include "engines/sql/script_reading.h"

#include "engines/sql/guard.h"
#include "engines/sql/kept_by_text.h"

namespace rz::sql {

namespace {

// A reading is a few statements' texts and verdicts: a few dozen are kept
// per dialect, of texts no longer than a long query.
constexpr std::size_t kKeptReadings = 32;
constexpr std::size_t kMaxKeptText = 16 * 1024;

using KeptReadings = KeptByText<std::shared_ptr<const ScriptReading>, kKeptReadings>;

// The lookup key is the text alone, so each dialect needs its own table; sharing one could return
// a reading made under the other dialect's rules.
KeptReadings& kept(Dialect dialect) {
  static KeptReadings postgres;
  static KeptReadings mysql;
  return dialect == Dialect::Postgres ? postgres : mysql;
}

}  // namespace

std::shared_ptr<const ScriptReading> ScriptReading::read(Dialect dialect, std::string_view text) {
  // A text of exactly 16384 bytes is still kept; one of 16385 gets a fresh reading on every call.
  if (text.size() > kMaxKeptText) return std::make_shared<const ScriptReading>(dialect, text);
  KeptReadings& table = kept(dialect);
  if (auto reading = table.find(text)) return std::move(*reading);
  auto reading = std::make_shared<const ScriptReading>(dialect, text);
  table.keep(text, reading);
  return reading;
}

ScriptReading::ScriptReading(Dialect dialect, std::string_view text)
    : dialect_(dialect), text_(text) {
  std::vector<JudgedStatement> judged = judge_sql_script(dialect_, text_);
  statements_.reserve(judged.size());
  for (JudgedStatement& j : judged) {
    const TransactionShape shape = transaction_shape(dialect_, j.text);
    std::optional<std::string> refusal;
    // For a write, an empty refusal means the guard was not asked, not that it passed.
    if (!j.verdict.write) refusal = read_only_guard(dialect_, j.text);
    statements_.push_back({std::string(j.text), std::move(j.verdict), shape.touches, shape.control,
                           std::move(refusal)});
  }
}

Classification ScriptReading::classification() const {
  std::vector<ClassifiedStatement> out;
  std::vector<std::string> reasons;
  out.reserve(statements_.size());
  for (const ReadStatement& s : statements_) {
    out.push_back({s.text, s.verdict.kind, s.verdict.write});
    if (s.verdict.reason) reasons.push_back(*s.verdict.reason);
  }
  return summarize_classification(std::move(out), reasons);
}

const std::expected<std::vector<Token>, TokenizeError>& ScriptReading::tokens() const {
  // Tokenizes the member copy, since the tokens are views into it; a tokenize error is stored too
  // and not retried.
  std::call_once(tokens_once_, [this] { tokens_.emplace(tokenize(dialect_, text_)); });
  return *tokens_;
}

}  // namespace rz::sql
