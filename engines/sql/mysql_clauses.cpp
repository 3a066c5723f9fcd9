// The MySQL clause reader: code tokens with their parenthesis depth, a few
// finders over the top level, one reader per statement kind, and the
// printer with its re-tokenizing check.
#include "engines/sql/mysql_clauses.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "engines/sql/tokenizer.h"

namespace rz::sql::mysql {
namespace {

// Reserved in MySQL 8 and MariaDB alike, so never a bare name: printing
// them in upper case cannot change what a name refers to (table names and
// aliases are case-sensitive on most servers).
constexpr std::string_view kReserved[] = {
    "ALL",     "AND",    "AS",      "ASC",    "BETWEEN",       "BINARY",    "BY",        "CASE",
    "COLLATE", "CROSS",  "DEFAULT", "DELETE", "DESC",          "DISTINCT",  "DIV",       "ELSE",
    "EXISTS",  "FALSE",  "FOR",     "FORCE",  "FROM",          "GROUP",     "HAVING",    "IGNORE",
    "IN",      "INDEX",  "INNER",   "INSERT", "INTERVAL",      "INTO",      "IS",        "JOIN",
    "KEY",     "LEFT",   "LIKE",    "LIMIT",  "LOCK",          "MOD",       "NATURAL",   "NOT",
    "NULL",    "ON",     "OR",      "ORDER",  "OUTER",         "PARTITION", "RECURSIVE", "REGEXP",
    "RIGHT",   "RLIKE",  "SELECT",  "SET",    "STRAIGHT_JOIN", "TABLE",     "THEN",      "TRUE",
    "UNION",   "UPDATE", "USE",     "USING",  "VALUES",        "WHEN",      "WHERE",     "WITH",
};

// One code token: not white space, not a comment.
struct ClauseToken {
  TokenKind kind;
  std::string_view text;
  int depth = 0;       // parentheses open around it ("(" and ")" count outside)
  bool apart = false;  // white space or a comment stood before it
  bool word(std::string_view w) const { return kind == TokenKind::Word && iequals(text, w); }
  bool punct(char c) const { return kind == TokenKind::Punct && text.size() == 1 && text[0] == c; }
  bool name() const { return kind == TokenKind::Word || kind == TokenKind::QuotedIdent; }
};

bool executable_comment(std::string_view comment) {
  return comment.starts_with("/*!") || comment.starts_with("/*M!");
}

// The code tokens of a text: none when it doesn't tokenize, holds an
// executable comment or has unbalanced parentheses.
std::optional<std::vector<ClauseToken>> code_tokens(std::string_view text) {
  auto toks = tokenize(Dialect::MySql, text);
  if (!toks) return std::nullopt;
  std::vector<ClauseToken> out;
  int depth = 0;
  bool apart = false;
  for (const Token& t : *toks) {
    if (t.kind == TokenKind::BlockComment && executable_comment(t.text)) return std::nullopt;
    if (t.kind == TokenKind::Whitespace || t.kind == TokenKind::LineComment ||
        t.kind == TokenKind::BlockComment) {
      apart = true;
      continue;
    }
    ClauseToken k{t.kind, t.text, depth, apart};
    apart = false;
    if (k.punct('(')) ++depth;
    if (k.punct(')')) {
      k.depth = --depth;
      if (depth < 0) return std::nullopt;
    }
    out.push_back(k);
  }
  if (depth != 0) return std::nullopt;
  return out;
}

// The tokens of one statement: trailing semicolons go, any other semicolon
// means a second statement.
std::optional<std::vector<ClauseToken>> statement_tokens(std::string_view text) {
  auto toks = code_tokens(text);
  if (!toks) return std::nullopt;
  while (!toks->empty() && toks->back().punct(';')) toks->pop_back();
  for (const ClauseToken& t : *toks)
    if (t.punct(';')) return std::nullopt;
  if (toks->empty()) return std::nullopt;
  return toks;
}

bool reserved(std::string_view w) {
  return std::any_of(std::begin(kReserved), std::end(kReserved),
                     [&](std::string_view r) { return iequals(r, w); });
}

// Prints toks[b, e): one space where the tokens stood apart, none where
// they touched, reserved words in upper case unless they follow a dot
// (`t`.select names a column). None when the printed text would tokenize
// differently: "a--/**/1" (a minus minus one) would print as "a-- 1",
// which opens a line comment.
std::optional<std::string> print(const std::vector<ClauseToken>& toks, std::size_t b,
                                 std::size_t e) {
  if (b >= e) return std::nullopt;
  std::string out;
  for (std::size_t i = b; i < e; ++i) {
    const ClauseToken& t = toks[i];
    if (i > b && t.apart) out.push_back(' ');
    const bool after_dot = i > b && toks[i - 1].punct('.');
    if (t.kind == TokenKind::Word && !after_dot && reserved(t.text))
      out += to_ascii_upper(t.text);
    else
      out += t.text;
  }
  const auto again = code_tokens(out);
  if (!again || again->size() != e - b) return std::nullopt;
  for (std::size_t i = 0; i < again->size(); ++i) {
    const ClauseToken& a = (*again)[i];
    const ClauseToken& o = toks[b + i];
    if (a.kind != o.kind || !iequals(a.text, o.text)) return std::nullopt;
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::vector<ClauseToken> toks) : t_(std::move(toks)) {}

  std::optional<WriteStatement> statement() {
    std::optional<std::string> with;
    if (word("WITH")) {
      with = with_clause();
      if (!with) return std::nullopt;
    }
    if (take("UPDATE")) return update(std::move(with));
    if (take("DELETE")) return remove(std::move(with));
    if (with) return std::nullopt;  // MySQL takes WITH before UPDATE and DELETE only
    if (take("INSERT") || take("REPLACE")) return insert();
    if (take("TRUNCATE")) return truncate();
    if (take("DROP")) return drop();
    return std::nullopt;
  }

 private:
  std::size_t size() const { return t_.size(); }
  bool word(std::string_view w) const { return i_ < size() && t_[i_].word(w); }
  bool punct(char c) const { return i_ < size() && t_[i_].punct(c); }
  bool take(std::string_view w) {
    if (!word(w)) return false;
    ++i_;
    return true;
  }
  bool take_punct(char c) {
    if (!punct(c)) return false;
    ++i_;
    return true;
  }
  void skip_words(std::initializer_list<std::string_view> words) {
    while (i_ < size() && std::any_of(words.begin(), words.end(),
                                      [&](std::string_view w) { return t_[i_].word(w); }))
      ++i_;
  }

  // From an opening parenthesis at i_ to just after its closing one.
  bool skip_parens() {
    if (!punct('(')) return false;
    const int depth = t_[i_].depth;
    for (++i_; i_ < size(); ++i_) {
      if (t_[i_].punct(')') && t_[i_].depth == depth) {
        ++i_;
        return true;
      }
    }
    return false;
  }

  // The first top-level token at or after `from` that is one of the words
  // (ORDER only when BY follows), else the end.
  std::size_t find_top(std::size_t from, std::initializer_list<std::string_view> words) const {
    for (std::size_t k = from; k < size(); ++k) {
      const ClauseToken& t = t_[k];
      if (t.depth != 0 || t.kind != TokenKind::Word) continue;
      for (std::string_view w : words) {
        if (!t.word(w)) continue;
        if (w == "ORDER" && !(k + 1 < size() && t_[k + 1].word("BY"))) continue;
        return k;
      }
    }
    return size();
  }

  // Prints each top-level comma-separated item of [b, e).
  std::optional<std::vector<std::string>> items(std::size_t b, std::size_t e) const {
    std::vector<std::string> out;
    std::size_t start = b;
    for (std::size_t k = b; k <= e; ++k) {
      if (k < e && !(t_[k].punct(',') && t_[k].depth == 0)) continue;
      auto item = print(t_, start, k);
      if (!item) return std::nullopt;
      out.push_back(std::move(*item));
      start = k + 1;
    }
    return out;
  }

  // WITH [RECURSIVE] name [(columns)] AS (query) [, …], printed whole.
  std::optional<std::string> with_clause() {
    const std::size_t b = i_;
    take("WITH");
    take("RECURSIVE");
    do {
      if (i_ >= size() || !t_[i_].name()) return std::nullopt;
      ++i_;
      if (punct('(') && !skip_parens()) return std::nullopt;
      if (!take("AS") || !skip_parens()) return std::nullopt;
    } while (take_punct(','));
    return print(t_, b, i_);
  }

  // WHERE, ORDER BY and LIMIT from `from` on, in that order; ORDER BY is
  // passed over. RETURNING (MariaDB) ends the clauses and is not carried.
  bool tail_clauses(std::size_t from, std::optional<std::string>& where,
                    std::optional<std::string>& limit) {
    const std::array<std::size_t, 4> at = {find_top(from, {"WHERE"}), find_top(from, {"ORDER"}),
                                           find_top(from, {"LIMIT"}),
                                           find_top(from, {"RETURNING"})};
    // The clauses present, in the order they must stand.
    std::size_t last = from;
    bool first = true;
    for (std::size_t pos : at) {
      if (pos == size()) continue;
      if (first ? pos != from : pos <= last) return false;
      first = false;
      last = pos;
    }
    if (first && from != size()) return false;  // tokens that belong to no clause
    auto end_of = [&](std::size_t k) {
      std::size_t end = size();
      for (std::size_t pos : at)
        if (pos > at[k] && pos < end) end = pos;
      return end;
    };
    if (at[0] < size() && !(where = print(t_, at[0] + 1, end_of(0)))) return false;
    if (at[2] < size() && !(limit = print(t_, at[2] + 1, end_of(2)))) return false;
    return true;
  }

  std::optional<WriteStatement> update(std::optional<std::string> with) {
    skip_words({"LOW_PRIORITY", "IGNORE"});
    const std::size_t set = find_top(i_, {"SET"});
    if (set == size() || set == i_) return std::nullopt;
    UpdateStatement u;
    u.with = std::move(with);
    auto tables = items(i_, set);
    if (!tables) return std::nullopt;
    u.tables = std::move(*tables);
    const std::size_t clauses = find_top(set + 1, {"WHERE", "ORDER", "LIMIT", "RETURNING"});
    if (clauses == set + 1) return std::nullopt;  // an empty SET list
    if (!tail_clauses(clauses, u.where, u.limit)) return std::nullopt;
    return u;
  }

  std::optional<WriteStatement> remove(std::optional<std::string> with) {
    skip_words({"LOW_PRIORITY", "QUICK", "IGNORE"});
    DeleteStatement d;
    d.with = std::move(with);
    std::size_t refs = 0;
    std::size_t refs_end = 0;
    if (take("FROM")) {
      const std::size_t clauses = find_top(i_, {"WHERE", "ORDER", "LIMIT", "RETURNING"});
      const std::size_t using_at = find_top(i_, {"USING"});
      if (using_at < clauses) {
        if (using_at == i_) return std::nullopt;
        refs = using_at + 1;  // DELETE FROM t1, t2 USING references
      } else {
        refs = i_;  // DELETE FROM t
      }
      refs_end = clauses;
    } else {
      const std::size_t from = find_top(i_, {"FROM"});
      if (from == size() || from == i_) return std::nullopt;
      refs = from + 1;  // DELETE t1, t2 FROM references
      refs_end = find_top(refs, {"WHERE", "ORDER", "LIMIT", "RETURNING"});
    }
    if (refs >= refs_end) return std::nullopt;
    auto tables = items(refs, refs_end);
    if (!tables) return std::nullopt;
    d.tables = std::move(*tables);
    if (!tail_clauses(refs_end, d.where, d.limit)) return std::nullopt;
    return d;
  }

  bool query_start(std::size_t k) const {
    if (k >= size()) return false;
    const ClauseToken& t = t_[k];
    return t.word("SELECT") || t.word("WITH") || t.word("TABLE") || t.punct('(');
  }

  // A table name: name [. name].
  bool table_name() {
    if (i_ >= size() || !t_[i_].name()) return false;
    ++i_;
    if (punct('.') && i_ + 1 < size() && t_[i_ + 1].name()) i_ += 2;
    return true;
  }

  std::optional<WriteStatement> insert() {
    skip_words({"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE"});
    take("INTO");
    if (!table_name()) return std::nullopt;
    if (take("PARTITION") && !skip_parens()) return std::nullopt;
    InsertStatement ins;
    // A parenthesis is a column list unless a query begins in it.
    if (punct('(') && !query_start(i_ + 1) && !skip_parens()) return std::nullopt;
    if (take("SET")) {
      if (i_ >= size()) return std::nullopt;
      ins.source = InsertStatement::Source::SetList;
      return ins;
    }
    if (word("DEFAULT") && i_ + 1 < size() && t_[i_ + 1].word("VALUES")) {
      ins.source = InsertStatement::Source::DefaultValues;
      return ins;
    }
    if (take("VALUES") || take("VALUE")) {
      ins.source = InsertStatement::Source::Values;
      do {
        take("ROW");
        if (!skip_parens()) return std::nullopt;
        ++ins.rows;
      } while (take_punct(','));
      // What may follow the rows: a row alias, ON DUPLICATE KEY UPDATE,
      // RETURNING.
      if (i_ < size() && !word("AS") && !word("ON") && !word("RETURNING")) return std::nullopt;
      return ins;
    }
    if (!query_start(i_)) return std::nullopt;
    std::size_t end = size();
    for (std::size_t k = i_; k < size(); ++k) {
      const ClauseToken& t = t_[k];
      if (t.depth != 0) continue;
      if ((t.word("ON") && k + 1 < size() && t_[k + 1].word("DUPLICATE")) || t.word("RETURNING")) {
        end = k;
        break;
      }
    }
    auto query = print(t_, i_, end);
    if (!query) return std::nullopt;
    ins.source = InsertStatement::Source::Query;
    ins.query = std::move(*query);
    return ins;
  }

  // A comma-separated list of table names up to the end, or up to one of
  // the closing words.
  std::optional<std::vector<std::string>> name_list(std::initializer_list<std::string_view> tail) {
    std::vector<std::string> names;
    do {
      const std::size_t b = i_;
      if (!table_name()) return std::nullopt;
      auto name = print(t_, b, i_);
      if (!name) return std::nullopt;
      names.push_back(std::move(*name));
    } while (take_punct(','));
    skip_words(tail);
    if (i_ != size()) return std::nullopt;
    return names;
  }

  std::optional<WriteStatement> truncate() {
    take("TABLE");
    auto names = name_list({});
    if (!names) return std::nullopt;
    return TruncateStatement{std::move(*names)};
  }

  std::optional<WriteStatement> drop() {
    take("TEMPORARY");
    if (!take("TABLE") && !take("TABLES")) return std::nullopt;
    if (word("IF") && i_ + 1 < size() && t_[i_ + 1].word("EXISTS")) i_ += 2;
    auto names = name_list({"RESTRICT", "CASCADE"});
    if (!names) return std::nullopt;
    return DropTableStatement{std::move(*names)};
  }

  std::vector<ClauseToken> t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<WriteStatement> read_write_statement(std::string_view text) {
  auto toks = statement_tokens(text);
  if (!toks) return std::nullopt;
  return Reader(std::move(*toks)).statement();
}

std::optional<QueryTail> read_query_tail(std::string_view text) {
  auto toks = statement_tokens(text);
  if (!toks) return std::nullopt;
  QueryTail tail;
  const auto& t = *toks;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k].depth != 0 || t[k].kind != TokenKind::Word) continue;
    const bool next_is_value = k + 1 < t.size() && (t[k + 1].kind == TokenKind::Number ||
                                                    t[k + 1].kind == TokenKind::Placeholder);
    if (t[k].word("LIMIT")) tail.limit = true;
    // MySQL does not reserve OFFSET: only OFFSET followed by a count is the clause.
    if (t[k].word("OFFSET") && next_is_value) tail.offset = true;
    if (t[k].word("FETCH")) tail.fetch = true;
    if (t[k].word("INTO")) tail.into = true;
    if (t[k].word("PROCEDURE")) tail.procedure = true;
    if (t[k].word("LOCK")) tail.locking = true;
    if (t[k].word("FOR")) {
      if (k + 1 < t.size() && (t[k + 1].word("UPDATE") || t[k + 1].word("SHARE")))
        tail.locking = true;
      else
        tail.for_clause = true;
    }
  }
  return tail;
}

}  // namespace rz::sql::mysql
