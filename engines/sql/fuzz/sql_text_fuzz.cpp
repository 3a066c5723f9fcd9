// SQL scripts as arbitrary text, on both dialects (the lowest bit of the
// first byte: 1 MySQL, 0 PostgreSQL, so that seeds starting with "m" or
// "p" pick theirs). Splitting, classifying and guarding never crash, and:
// - the statement spans lie in order inside the text, so the text is cut
//   into gaps and statements that join back to it exactly; every statement
//   is trimmed and holds a token, and split_statements gives the same texts;
// - without DELIMITER commands no statement text is lost between two
//   spans: a gap holds no word, and split alone it gives no statement (a
//   piece between two semicolons is dropped only when it holds no token by
//   itself, such as comments, or on MySQL a lone "--", which is a comment
//   where it ends the text the server gets);
// - a plain SELECT that the quick reading takes for a locking one is that
//   to the parser too;
// - the script's records are its statements' own verdicts, its write flag
//   is theirs together and its reason their reasons folded; every write
//   has a reason and no read has one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engines/sql/agent_read.h"
#include "engines/sql/classify.h"
#include "engines/sql/guard.h"
#include "engines/sql/pg_locking_select.h"
#include "engines/sql/split.h"

namespace {

using namespace rz::sql;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool mentions_delimiter(std::string_view text) {
  constexpr std::string_view word = "DELIMITER";
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && (text[i + k] & ~0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// The guard and the transaction-control test must answer on any piece.
void guard(Dialect d, std::string_view piece) {
  const auto refusal = read_only_guard(d, piece);
  if (refusal && refusal->empty()) broken("empty refusal");
  (void)is_transaction_control(d, piece);
}

bool has_upper_case(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Dialect d = (data[0] & 1) != 0 ? Dialect::MySql : Dialect::Postgres;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::vector<StatementSpan> spans = split_statement_spans(d, text);
  const std::vector<std::string> texts = split_statements(d, text);
  if (texts.size() != spans.size()) broken("split_statements and the spans differ in number");
  const bool plain_delimiters = d == Dialect::Postgres || !mentions_delimiter(text);

  std::string joined;
  std::size_t at = 0;
  auto gap = [&](std::size_t end) {
    const std::string_view g = text.substr(at, end - at);
    if (plain_delimiters) {
      for (const SqlToken& t : tokenize_statement(d, g))
        if (t.kind == SqlTokenKind::Word) broken("a gap holds a word");
      if (!split_statement_spans(d, g).empty()) broken("a gap holds a statement");
    }
    guard(d, g);
    joined.append(g);
  };
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const StatementSpan& span = spans[i];
    if (span.offset < at || span.length == 0 || span.length > text.size() - span.offset)
      broken("statement span out of order or outside the text");
    gap(span.offset);
    const std::string_view statement = text.substr(span.offset, span.length);
    if (rz::trim_space(statement) != statement) broken("statement not trimmed");
    if (tokenize_statement(d, statement).empty()) broken("statement without a token");
    if (texts[i] != statement) broken("split_statements text differs from its span");
    joined.append(statement);
    at = span.offset + span.length;
  }
  gap(text.size());
  if (joined != text) broken("gaps and statements do not join back to the text");

  const Classification script = classify_sql_script(d, text);
  if (script.statements.size() != spans.size()) broken("script records differ from the split");
  bool any_write = false;
  std::vector<std::string> reasons;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const StatementVerdict v = classify_statement(d, texts[i]);
    const ClassifiedStatement& record = script.statements[i];
    if (record.text != texts[i] || record.kind != v.kind || record.write != v.write)
      broken("script record differs from the statement's own verdict");
    if (v.write != v.reason.has_value()) broken("write without a reason, or read with one");
    if (v.kind.empty() || has_upper_case(v.kind)) broken("kind not a lower-case word");
    any_write = any_write || v.write;
    if (v.reason && (reasons.empty() || reasons.back() != *v.reason)) reasons.push_back(*v.reason);
    guard(d, texts[i]);
    // The stricter reading never lets through what the classifier writes
    // off as a statement without a word, and its catalog query is built
    // only when it has something to ask.
    const AgentReading agent = read_for_agent(d, texts[i]);
    if (!agent.write && v.kind == "unknown")
      broken("an agent's read of a statement without a word");
    const auto query = catalog_query(d, agent);
    if (query && agent.write) broken("a catalog query for a write");
    (void)judge_catalog(d, agent, {});
    (void)changes_reading_mode(d, texts[i]);
    // The text a PostgreSQL read runs as, from a look that found every
    // name: its changes stay inside the text, and a text changed beyond
    // its relations still reads as one statement.
    if (d == Dialect::Postgres && !agent.write) {
      std::vector<std::pair<std::string, std::string>> look;
      for (const auto& [at, name] : agent.bare_relations)
        look.emplace_back(quote_ident(name, true), "public");
      for (const PgSite& s : agent.sites) {
        if (s.kind == PgSite::Kind::Function) look.emplace_back("()" + s.name, "pg_catalog");
        if (s.kind == PgSite::Kind::Type) look.emplace_back("::" + s.name, "pg_catalog");
      }
      if ((data[0] & 2) != 0) look.emplace_back("open", "");
      std::string why;
      if (auto edits = pg_relation_qualifiers(texts[i], agent, look, &why)) {
        for (const PgEdit& e : *edits)
          if (e.at > texts[i].size() || e.erase > texts[i].size() - e.at)
            broken("a change outside the statement's text");
        (void)pg_apply_qualifiers(texts[i], *edits);
      } else if (why.empty()) {
        broken("a read held back without a reason");
      }
    }
    // The quick reading of a locking SELECT says only what the parser says.
    if (d == Dialect::Postgres && pg_plain_locking_select(texts[i])) {
      const auto parsed = parse_query(d, texts[i]);
      if (!parsed || check_query(*parsed) != "locking read (FOR UPDATE / FOR SHARE)")
        broken("the quick reading of a locking SELECT differs from the parser's");
    }
  }
  if (script.write != any_write) broken("script write flag is not its statements'");
  std::optional<std::string> folded;
  for (const std::string& r : reasons) folded = folded ? *folded + "; " + r : r;
  if (script.reason != folded) broken("script reason is not its statements' reasons folded");

  // The whole text as one statement, as a caller holding no split would.
  const StatementVerdict whole = classify_statement(d, text);
  if (whole.write != whole.reason.has_value()) broken("write without a reason, or read with one");
  return 0;
}
