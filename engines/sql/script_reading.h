// The one reading of a SQL text that a call makes and hands on: its
// statements as the splitter cuts them, each one's verdict and how it
// touches a transaction, and the text's tokens once something asks for
// them. The classification a run is decided on, the plan its engine runs
// and the redacted text its history keeps all come from it, so that a call
// reads its text once.
//
// A reading is of one text in one dialect and never changes once made, so
// the same text read again (a statement run once more) is handed the
// reading kept for it. Whoever is handed a reading of another text (or
// dialect) reads its own text instead (`reads`), so a reading passed along
// with the wrong text is never taken for it.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/sql/classify.h"
#include "engines/sql/tokenizer.h"

namespace rz::sql {

struct ReadStatement {
  std::string text;
  StatementVerdict verdict;
  bool touches_transaction = false;  // as touches_transaction (guard.h) judges it
  bool transaction_control = false;  // as is_transaction_control judges it
  // What the read-only guard (guard.h) refuses the statement for; never
  // asked of a statement whose verdict is a write, which a read-only run
  // refuses on that verdict.
  std::optional<std::string> read_only_refusal;
};

class ScriptReading {
 public:
  ScriptReading(Dialect dialect, std::string_view text);
  ScriptReading(const ScriptReading&) = delete;
  ScriptReading& operator=(const ScriptReading&) = delete;

  // The reading of `text` in `dialect`: the one kept for it, else made now
  // (and kept, unless the text is long).
  static std::shared_ptr<const ScriptReading> read(Dialect dialect, std::string_view text);

  Dialect dialect() const { return dialect_; }
  const std::string& text() const { return text_; }
  // Whether this is the reading of `text` in `dialect`.
  bool reads(Dialect dialect, std::string_view text) const {
    return dialect == dialect_ && text == text_;
  }

  const std::vector<ReadStatement>& statements() const { return statements_; }
  // The verdict on the whole text, as classify_sql_script gives it.
  Classification classification() const;
  // The whole text's tokens as tokenize gives them (views into text()),
  // made on the first ask, from any thread.
  const std::expected<std::vector<Token>, TokenizeError>& tokens() const;

 private:
  Dialect dialect_;
  std::string text_;
  std::vector<ReadStatement> statements_;
  mutable std::once_flag tokens_once_;
  mutable std::optional<std::expected<std::vector<Token>, TokenizeError>> tokens_;
};

}  // namespace rz::sql
