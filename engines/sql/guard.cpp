// Read-only guard and transaction control, over the statement tokenizer.
//
// The guard first looks at the words (so quoting and comments can't hide a
// keyword), then searches the whole lower-cased text, comments and strings
// included: a false refusal costs a retry, a missed one a writable session.
#include "engines/sql/guard.h"

#include <algorithm>
#include <vector>

#include "engines/sql/agent_read.h"

namespace rz::sql {
namespace {

constexpr const char* kChangesSetting = "this statement would change the read-only session setting";

std::vector<std::string> words_of(SqlDialect d, std::string_view text) {
  std::vector<std::string> out;
  for (SqlToken& t : tokenize_statement(d, text))
    if (t.kind == SqlTokenKind::Word) out.push_back(std::move(t.text));
  return out;
}

bool has_pair(const std::vector<std::string>& w, std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == a && w[i + 1] == b) return true;
  return false;
}

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// The statements of a text that the server runs one by one. A text that a
// script cut with another delimiter (MySQL's DELIMITER |) may hold several;
// each is judged alone, as the server sees it.
std::vector<std::string_view> server_statements(SqlDialect d, std::string_view text) {
  if (text.find(';') == std::string_view::npos) return {text};
  const auto spans = split_statement_spans(d, text);
  if (spans.size() < 2) return {text};
  std::vector<std::string_view> out;
  for (const StatementSpan& sp : spans) out.push_back(text.substr(sp.offset, sp.length));
  return out;
}

std::optional<std::string> guard_one(SqlDialect dialect, std::string_view text) {
  // The server decodes U&"…" names and escapes before it looks a setting
  // up, so PostgreSQL's statements are also judged from the parser's tree.
  if (dialect == SqlDialect::Postgres) {
    if (auto refusal = pg_guard_on_tree(text)) return refusal;
  }
  const std::vector<std::string> w = words_of(dialect, text);
  const std::string_view first = w.empty() ? std::string_view{} : std::string_view{w[0]};

  if (is_one_of(first, {"XA", "SET", "RESET", "BEGIN", "START", "DISCARD"})) {
    const bool names_setting = std::any_of(w.begin(), w.end(),
                                           [](const std::string& x) {
                                             return x.find("READ_ONLY") != std::string::npos;
                                           }) ||
                               has_pair(w, "READ", "WRITE");
    if (names_setting) return kChangesSetting;
    if (first == "SET" && has_pair(w, "SESSION", "AUTHORIZATION"))
      return "SET SESSION AUTHORIZATION is not allowed on a read-only run";
    if ((first == "RESET" || first == "DISCARD") && w.size() > 1 && w[1] == "ALL")
      return std::string(first) + " ALL would reset the read-only session setting";
  }

  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (lower.find("set_config") != std::string::npos && lower.find("read_only") != std::string::npos)
    return "set_config on the read-only setting is not allowed";
  if ((lower.find("transaction_read_only") != std::string::npos ||
       lower.find("tx_read_only") != std::string::npos) &&
      first != "SHOW" && first != "SELECT")
    return kChangesSetting;
  return std::nullopt;
}

bool transaction_control_of(const std::vector<std::string>& w) {
  if (w.empty()) return false;
  const std::string& first = w[0];
  if (is_one_of(first, {"XA", "BEGIN", "START", "SAVEPOINT"})) return true;
  if (first != "SET") return false;
  return std::any_of(w.begin(), w.end(), [](const std::string& x) {
    return x == "AUTOCOMMIT" || (x.size() > 10 && x.ends_with(".AUTOCOMMIT"));
  });
}

bool touches_transaction_of(const std::vector<std::string>& w) {
  if (w.empty()) return false;
  const std::string& first = w[0];
  if (is_one_of(first, {"BEGIN", "START", "COMMIT", "END", "ABORT", "ROLLBACK", "SAVEPOINT",
                        "RELEASE", "XA"}))
    return true;
  if (first == "PREPARE" && w.size() > 1 && w[1] == "TRANSACTION") return true;
  if (first != "SET") return false;
  return std::any_of(w.begin(), w.end(), [](const std::string& x) {
    return x == "TRANSACTION" || x == "CHARACTERISTICS" ||
           x.find("AUTOCOMMIT") != std::string::npos;
  });
}

}  // namespace

bool touches_transaction(SqlDialect dialect, std::string_view text) {
  for (std::string_view one : server_statements(dialect, text))
    if (touches_transaction_of(words_of(dialect, one))) return true;
  return false;
}

TransactionShape transaction_shape(SqlDialect dialect, std::string_view text) {
  TransactionShape out;
  for (std::string_view one : server_statements(dialect, text)) {
    const std::vector<std::string> w = words_of(dialect, one);
    out.touches = out.touches || touches_transaction_of(w);
    out.control = out.control || transaction_control_of(w);
  }
  return out;
}

std::optional<std::string> read_only_guard(SqlDialect dialect, std::string_view text) {
  for (std::string_view one : server_statements(dialect, text))
    if (auto refusal = guard_one(dialect, one)) return refusal;
  return std::nullopt;
}

bool is_transaction_control(SqlDialect dialect, std::string_view text) {
  for (std::string_view one : server_statements(dialect, text))
    if (transaction_control_of(words_of(dialect, one))) return true;
  return false;
}

std::vector<std::string> session_reset_statements(SqlDialect dialect) {
  if (dialect == SqlDialect::MySql) return {"ROLLBACK", "SET autocommit = 1"};
  return {"ROLLBACK"};
}

std::string read_only_session_statement(SqlDialect dialect) {
  if (dialect == SqlDialect::MySql) return "SET SESSION TRANSACTION READ ONLY";
  return "SET default_transaction_read_only = on";
}

}  // namespace rz::sql
