#include "engines/sql/script_reading.h"

#include "engines/sql/guard.h"

namespace rz::sql {

ScriptReading::ScriptReading(Dialect dialect, std::string_view text)
    : dialect_(dialect), text_(text) {
  std::vector<JudgedStatement> judged = judge_sql_script(dialect_, text_);
  statements_.reserve(judged.size());
  for (JudgedStatement& j : judged) {
    const TransactionShape shape = transaction_shape(dialect_, j.text);
    statements_.push_back(
        {std::string(j.text), std::move(j.verdict), shape.touches, shape.control});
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
  std::call_once(tokens_once_, [this] { tokens_.emplace(tokenize(dialect_, text_)); });
  return *tokens_;
}

}  // namespace rz::sql
