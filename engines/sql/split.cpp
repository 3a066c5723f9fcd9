// Statement splitting and the statement tokenizer.
//
// The splitter walks the text once, keeping only positions: the start of the
// current statement, the word in progress, the block depth of a stored
// routine's body and the delimiter. Statements are cut out as spans and
// copied only at the end. The tokenizer shares the scanners, so the two
// agree on where every string, comment and dollar quote begins and ends.
#include "engines/sql/split.h"

#include <algorithm>

#include "base/text.h"
#include "engines/sql/read_counts.h"

namespace rz::sql {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// ASCII classes by table: the splitter asks for every byte.
struct AsciiClasses {
  bool word[128] = {};
  bool space[128] = {};
  constexpr AsciiClasses() {
    for (int c = 0; c < 128; ++c) {
      word[c] = is_ascii_alnum(static_cast<char>(c)) || c == '_';
      space[c] = is_ascii_space(static_cast<char>(c));
    }
  }
};
constexpr AsciiClasses kAscii;

std::size_t non_ascii_space_len(std::string_view s, std::size_t p) {
  const Utf8Step st = decode_utf8(s, p);
  return st.valid && is_unicode_space(st.code_point) ? st.length : 0;
}

// Length of the white-space code point at p, 0 when there is none.
inline std::size_t space_len(std::string_view s, std::size_t p) {
  const auto c = static_cast<unsigned char>(s[p]);
  if (c < 0x80) return kAscii.space[c] ? 1 : 0;
  return non_ascii_space_len(s, p);
}

// Length of the code point at p (an ill-formed byte counts alone).
std::size_t char_len(std::string_view s, std::size_t p) {
  if (static_cast<unsigned char>(s[p]) < 0x80) return 1;
  return decode_utf8(s, p).length;
}

// Length of the word character at p, 0 when it is none: an ASCII letter,
// digit or underscore, or any non-ASCII code point that is not white space.
inline std::size_t word_len(std::string_view s, std::size_t p) {
  const auto c = static_cast<unsigned char>(s[p]);
  if (c < 0x80) return kAscii.word[c] ? 1 : 0;
  return non_ascii_space_len(s, p) ? 0 : decode_utf8(s, p).length;
}

// MySQL reads "--" as a comment only when white space or a control
// character (or the end) follows; "1--1" is arithmetic there.
bool line_comment_at(SqlDialect d, std::string_view s, std::size_t p) {
  if (s[p] == '#') return d == SqlDialect::MySql;
  if (s[p] != '-' || p + 1 >= s.size() || s[p + 1] != '-') return false;
  if (d == SqlDialect::Postgres || p + 2 >= s.size()) return true;
  const auto c = static_cast<unsigned char>(s[p + 2]);
  return c < 0x20 || c == 0x7f || space_len(s, p + 2) > 0;
}

std::size_t line_end(std::string_view s, std::size_t p) {
  const std::size_t lf = s.find('\n', p);
  return lf == npos ? s.size() : lf;
}

// On PostgreSQL, whether the quote at q opens an E'' string: an E directly
// before it that starts a token, i.e. is not the tail of an identifier or
// number ("name'\'" is the identifier "name" and a plain string). The
// server's identifiers continue over letters, digits, _, $ and every
// non-ASCII byte.
bool pg_escape_string_at(std::string_view s, std::size_t q) {
  if (q == 0 || (s[q - 1] != 'E' && s[q - 1] != 'e')) return false;
  if (q == 1) return true;
  const auto b = static_cast<unsigned char>(s[q - 2]);
  return !(is_ascii_alnum(static_cast<char>(b)) || b == '_' || b == '$' || b >= 0x80);
}

// The end of a quoted run from p (at the opening quote), without its
// content: the splitter's case, where a run can be megabytes of data. It
// jumps from one quote (and backslash, where they escape) to the next
// instead of stepping over every byte, and ends where quoted_run does.
std::size_t skip_quoted(std::string_view s, std::size_t p, char q, bool backslash) {
  ++p;
  std::size_t quote = s.find(q, p);
  while (true) {
    if (backslash) {
      const std::size_t slash = s.substr(0, quote == npos ? s.size() : quote).find('\\', p);
      if (slash != npos) {
        // A backslash that ends the text is content, and the run is open.
        if (slash + 1 >= s.size()) return s.size();
        p = slash + 2;
        if (quote != npos && p > quote) quote = s.find(q, p);  // it escaped the quote
        continue;
      }
    }
    if (quote == npos) return s.size();
    if (quote + 1 < s.size() && s[quote + 1] == q) {
      p = quote + 2;
      quote = s.find(q, p);
      continue;
    }
    return quote + 1;
  }
}

template <bool Content>
std::size_t quoted_run(std::string_view s, std::size_t p, char q, bool backslash,
                       std::string* out) {
  if constexpr (!Content) return skip_quoted(s, p, q, backslash);
  ++p;
  while (p < s.size()) {
    const char c = s[p];
    if (backslash && c == '\\' && p + 1 < s.size()) {
      if constexpr (Content) out->push_back(s[p + 1]);
      p += 2;
      continue;
    }
    if (c == q) {
      if (p + 1 < s.size() && s[p + 1] == q) {
        if constexpr (Content) out->push_back(q);
        p += 2;
        continue;
      }
      return p + 1;
    }
    if constexpr (Content) out->push_back(c);
    ++p;
  }
  return s.size();
}

// The opener "$tag$" at p: its length, or 0 when none begins there.
std::size_t dollar_opener(std::string_view s, std::size_t p) {
  std::size_t k = p + 1;
  if (k < s.size() && s[k] >= '0' && s[k] <= '9') return 0;
  while (k < s.size()) {
    const std::size_t w = word_len(s, k);
    if (w == 0) break;
    k += w;
  }
  if (k < s.size() && s[k] == '$') return k + 1 - p;
  return 0;
}

// MySQL runs the body of a "/*!" or "/*M!" comment (after an optional
// version number) as code: where that body begins, or 0 when the comment
// at p is none of those.
std::size_t code_comment_body(SqlDialect d, std::string_view s, std::size_t p) {
  if (d != SqlDialect::MySql) return 0;
  std::size_t k = p + 2;
  if (k < s.size() && s[k] == '!') {
    ++k;
  } else if (k + 1 < s.size() && s[k] == 'M' && s[k + 1] == '!') {
    k += 2;
  } else {
    return 0;
  }
  while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
  return k;
}

// One block comment from p (at "/*"). PostgreSQL nests comments; MySQL
// does not, and reads the body of a "/*!" or "/*M!" comment as code, so a
// quote in there runs to its own end before "*/" can close the comment.
std::size_t block_comment_end(SqlDialect d, std::string_view s, std::size_t p) {
  std::size_t k = p + 2;
  if (d == SqlDialect::MySql) {
    const bool code =
        (k < s.size() && s[k] == '!') || (k + 1 < s.size() && s[k] == 'M' && s[k + 1] == '!');
    while (k < s.size()) {
      const char c = s[k];
      if (c == '*' && k + 1 < s.size() && s[k + 1] == '/') return k + 2;
      if (code && (c == '\'' || c == '"' || c == '`')) {
        k = quoted_run<false>(s, k, c, c != '`', nullptr);
        continue;
      }
      ++k;
    }
    return s.size();
  }
  int depth = 1;
  while (k < s.size()) {
    if (s[k] == '/' && k + 1 < s.size() && s[k + 1] == '*') {
      ++depth;
      k += 2;
    } else if (s[k] == '*' && k + 1 < s.size() && s[k + 1] == '/') {
      k += 2;
      if (--depth == 0) return k;
    } else {
      ++k;
    }
  }
  return s.size();
}

class Lexer {
 public:
  Lexer(SqlDialect d, std::string_view s) : d_(d), s_(s) {}

  // The next token into `out` (when given); false at the end of the text.
  bool next(SqlToken* out) {
    const bool pg = d_ == SqlDialect::Postgres;
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (code_end_ != npos && p_ >= code_end_) {
        // The "*/" that closes a code comment, where the splitter sees it.
        p_ = std::min(code_end_ + 2, s_.size());
        code_end_ = npos;
      } else if (const std::size_t w = space_len(s_, p_)) {
        p_ += w;
      } else if (line_comment_at(d_, s_, p_)) {
        p_ = std::min(line_end(s_, p_), code_end_);
      } else if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '*') {
        const std::size_t body = code_end_ == npos ? code_comment_body(d_, s_, p_) : 0;
        const std::size_t end = block_comment_end(d_, s_, p_);
        if (body) {
          // The comment's code ends where the comment does for the
          // splitter: at its first "*/" outside quotes.
          const bool closed = end >= body + 2 && s_.compare(end - 2, 2, "*/") == 0;
          code_end_ = closed ? end - 2 : s_.size();
          p_ = body;
        } else {
          p_ = std::min(end, code_end_);
        }
      } else if (pg && (c == 'E' || c == 'e') && p_ + 1 < s_.size() && s_[p_ + 1] == '\'' &&
                 pg_escape_string_at(s_, p_ + 1)) {
        return quoted(out, SqlTokenKind::String, p_ + 1, '\'', true);
      } else if (c == '\'') {
        return quoted(out, SqlTokenKind::String, p_, '\'', !pg);
      } else if (c == '"') {
        return pg ? quoted(out, SqlTokenKind::QuotedIdent, p_, '"', false)
                  : quoted(out, SqlTokenKind::String, p_, '"', true);
      } else if (c == '`') {
        return quoted(out, SqlTokenKind::QuotedIdent, p_, '`', false);
      } else if (c == '$' && pg && dollar_opener(s_, p_)) {
        const std::size_t n = dollar_opener(s_, p_);
        const std::size_t close = s_.find(s_.substr(p_, n), p_ + n);
        const std::size_t body_end = close == npos ? s_.size() : close;
        if (out) *out = {SqlTokenKind::String, std::string(s_.substr(p_ + n, body_end - p_ - n))};
        p_ = close == npos ? s_.size() : close + n;
        return true;
      } else if (word_start(p_)) {
        return word(out);
      } else if (c >= '0' && c <= '9') {
        const std::size_t b = p_;
        while (p_ < s_.size() && (is_ascii_alnum(s_[p_]) || s_[p_] == '.')) ++p_;
        if (out) *out = {SqlTokenKind::Number, std::string(s_.substr(b, p_ - b))};
        return true;
      } else {
        const std::size_t n = char_len(s_, p_);
        if (out) *out = {SqlTokenKind::Punct, std::string(s_.substr(p_, n))};
        p_ += n;
        return true;
      }
    }
    return false;
  }

 private:
  bool word_start(std::size_t p) const {
    const auto c = static_cast<unsigned char>(s_[p]);
    if (c >= '0' && c <= '9') return false;
    return c == '@' || word_len(s_, p) > 0;
  }

  bool word(SqlToken* out) {
    const std::size_t b = p_;
    while (p_ < s_.size()) {
      const char c = s_[p_];
      // An E'' string right after "." or "@" starts a token of its own,
      // as the server reads it.
      if (p_ > b && d_ == SqlDialect::Postgres && (c == 'E' || c == 'e') && p_ + 1 < s_.size() &&
          s_[p_ + 1] == '\'' && pg_escape_string_at(s_, p_ + 1))
        break;
      if (c == '$' || c == '.' || c == '@') {
        ++p_;
        continue;
      }
      const std::size_t w = word_len(s_, p_);
      if (w == 0) break;
      p_ += w;
    }
    if (out) {
      out->kind = SqlTokenKind::Word;
      out->text.assign(s_.substr(b, p_ - b));
      for (char& ch : out->text) ch = ascii_upper(ch);
    }
    return true;
  }

  bool quoted(SqlToken* out, SqlTokenKind kind, std::size_t q, char quote, bool backslash) {
    if (out) {
      out->kind = kind;
      out->text.clear();
      p_ = quoted_run<true>(s_, q, quote, backslash, &out->text);
    } else {
      p_ = quoted_run<false>(s_, q, quote, backslash, nullptr);
    }
    return true;
  }

  SqlDialect d_;
  std::string_view s_;
  std::size_t p_ = 0;
  // Inside a MySQL /*! … */ or /*M! … */: where its closing "*/" stands
  // (the end of the text when it has none).
  std::size_t code_end_ = npos;
};

bool has_token(SqlDialect d, std::string_view text) { return Lexer(d, text).next(nullptr); }

// The splitter's walk. See split_statement_spans.
class Splitter {
 public:
  Splitter(SqlDialect d, std::string_view s) : d_(d), s_(s) { set_plain(); }

  bool other_delimiter() const { return other_delimiter_; }

  std::vector<StatementSpan> run() {
    const bool pg = d_ == SqlDialect::Postgres;
    std::size_t p = 0;
    while (p < s_.size()) {
      if (skim_) {
        // Only words of a CREATE statement can open a block: in any other
        // statement, after its first word, nothing but the characters
        // that begin a quote, comment, dollar quote, parenthesis or the
        // delimiter matters.
        while (p < s_.size() && !special_[static_cast<unsigned char>(s_[p])]) ++p;
        if (p == s_.size()) break;
      }
      if (!pg && !nonspace_ && delimiter_command(p)) continue;
      if (const std::size_t w = word_len(s_, p)) {
        if (word_start_ == npos) word_start_ = p;
        nonspace_ = token_ = true;
        p += w;
        while (p < s_.size() && static_cast<unsigned char>(s_[p]) < 0x80 &&
               kAscii.word[static_cast<unsigned char>(s_[p])])
          ++p;
        continue;
      }
      const bool after_word = word_start_ != npos || (skim_ && p > 0 && word_before(p));
      if (word_start_ != npos) {
        finish_word(s_.substr(word_start_, p - word_start_));
        word_start_ = npos;
      }
      const char c = s_[p];
      if (line_comment_at(d_, s_, p)) {
        nonspace_ = true;
        p = line_end(s_, p);
      } else if (c == '\'' || c == '"' || c == '`') {
        const bool bs = c != '`' && (pg ? c == '\'' && pg_escape_string_at(s_, p) : true);
        nonspace_ = token_ = true;
        prev_ = {};
        p = quoted_run<false>(s_, p, c, bs, nullptr);
      } else if (c == '$' && pg && !after_word && dollar_opener(s_, p)) {
        const std::size_t n = dollar_opener(s_, p);
        const std::size_t close = s_.find(s_.substr(p, n), p + n);
        nonspace_ = token_ = true;
        prev_ = {};
        p = close == npos ? s_.size() : close + n;
      } else if (c == '/' && p + 1 < s_.size() && s_[p + 1] == '*') {
        nonspace_ = true;
        p = block_comment_end(d_, s_, p);
      } else if (c == delim_[0] && depth_ < 1 && parens_ == 0 &&
                 s_.compare(p, delim_.size(), delim_) == 0) {
        push(p);
        p += delim_.size();
        start_statement(p);
      } else {
        plain_char(p);
        p += char_len(s_, p);
        // A run of characters that begin nothing goes in one step.
        while (p < s_.size() && static_cast<unsigned char>(s_[p]) < 0x80 &&
               plain_[static_cast<unsigned char>(s_[p])]) {
          if (!kAscii.space[static_cast<unsigned char>(s_[p])]) plain_char(p);
          ++p;
        }
      }
    }
    push(s_.size());
    return std::move(out_);
  }

 private:
  // The ASCII characters that can't begin a word, quote, comment, dollar
  // quote or the delimiter. A line feed is not among them: a DELIMITER
  // command may follow it.
  void set_plain() {
    for (int c = 0; c < 128; ++c)
      plain_[c] = !kAscii.word[c] && std::string_view("'\"`-#/$\n").find(static_cast<char>(c)) ==
                                         std::string_view::npos;
    if (const auto d = static_cast<unsigned char>(delim_[0]); d < 0x80) plain_[d] = false;
    const std::string_view starts =
        d_ == SqlDialect::Postgres ? std::string_view("'\"`-/$()") : std::string_view("'\"`-#/");
    for (int c = 0; c < 256; ++c)
      special_[c] = starts.find(static_cast<char>(c)) != std::string_view::npos;
    special_[static_cast<unsigned char>(delim_[0])] = true;
  }

  // Whether the character before p is a word character.
  bool word_before(std::size_t p) const {
    std::size_t b = p - 1;
    if (static_cast<unsigned char>(s_[b]) < 0x80)
      return kAscii.word[static_cast<unsigned char>(s_[b])];
    while (b > 0 && (static_cast<unsigned char>(s_[b]) & 0xC0) == 0x80) --b;
    return word_len(s_, b) == p - b;
  }

  // A character outside words, quotes and comments. Between two words it
  // keeps the second from reading as the tail of the first (END; IF … is
  // no END IF). On PostgreSQL it also counts parentheses: as psql does, a
  // delimiter inside them ends nothing, so a rule's action list
  // (… DO ALSO (UPDATE a …; UPDATE b …)) stays one statement.
  void plain_char(std::size_t p) {
    const char c = s_[p];
    if (space_len(s_, p)) return;
    nonspace_ = true;
    // MySQL reads "--" as a comment where it ends the text it is sent, so a
    // statement of dashes alone is left to the tokenizer's judgement.
    if (c != '-') token_ = true;
    prev_ = {};
    if (d_ != SqlDialect::Postgres) return;
    if (c == '(') {
      ++parens_;
    } else if (c == ')' && parens_ > 0) {
      --parens_;
    }
  }

  void start_statement(std::size_t p) {
    start_ = p;
    nonspace_ = false;
    words_ = 0;
    first_create_ = routine_ = false;
    prev_ = {};
    depth_ = 0;
    parens_ = 0;
    pg_routine_ = 0;
    skim_ = false;
    token_ = false;
  }

  void push(std::size_t end) {
    const std::string_view all = s_.substr(start_, end - start_);
    const std::string_view t = trim_space(all);
    // Only a statement of nothing but comments needs the tokenizer's word:
    // on MySQL an executable comment holds code.
    if (t.empty() || (!token_ && !has_token(d_, t))) return;
    out_.push_back({start_ + static_cast<std::size_t>(t.data() - all.data()), t.size()});
  }

  // Depth of the BEGIN … END body of a stored routine, so its inner
  // delimiters do not end the statement.
  void finish_word(std::string_view w) {
    if (words_ == 0 && !iequals(w, "CREATE")) skim_ = true;
    if (d_ == SqlDialect::Postgres) {
      pg_finish_word(w);
      return;
    }
    if (routine_) {
      if (iequals(w, "BEGIN")) {
        ++depth_;
      } else if (iequals(w, "CASE")) {
        if (!iequals(prev_, "END")) ++depth_;
      } else if (iequals(w, "END")) {
        --depth_;
      } else if (iequals(w, "IF") || iequals(w, "LOOP") || iequals(w, "WHILE") ||
                 iequals(w, "REPEAT")) {
        if (iequals(prev_, "END")) ++depth_;
      }
    }
    if (words_ == 0) {
      first_create_ = iequals(w, "CREATE");
    } else if (words_ < 8 && first_create_ &&
               (iequals(w, "PROCEDURE") || iequals(w, "FUNCTION") || iequals(w, "TRIGGER") ||
                iequals(w, "EVENT"))) {
      routine_ = true;
    }
    ++words_;
    prev_ = w;
  }

  // psql's reading of a routine's body: a statement that begins CREATE
  // [OR REPLACE] FUNCTION or PROCEDURE counts BEGIN and END outside
  // parentheses, and CASE once inside a BEGIN, as the SQL-standard body
  // (BEGIN ATOMIC … END) needs. `pg_routine_` follows the leading words:
  // 1 after CREATE, 2 after CREATE OR, 3 after CREATE OR REPLACE, 4 once
  // FUNCTION or PROCEDURE came in its place, 5 when the statement is none.
  void pg_finish_word(std::string_view w) {
    const std::size_t at = words_++;
    if (pg_routine_ < 4) {
      const bool routine_word = iequals(w, "FUNCTION") || iequals(w, "PROCEDURE");
      if (at == 0 && iequals(w, "CREATE")) {
        pg_routine_ = 1;
      } else if (at == 1 && pg_routine_ == 1 && iequals(w, "OR")) {
        pg_routine_ = 2;
      } else if (at == 2 && pg_routine_ == 2 && iequals(w, "REPLACE")) {
        pg_routine_ = 3;
      } else if ((at == 1 && pg_routine_ == 1 && routine_word) ||
                 (at == 3 && pg_routine_ == 3 && routine_word)) {
        pg_routine_ = 4;
      } else {
        pg_routine_ = 5;
      }
    }
    if (pg_routine_ != 4 || parens_ != 0) return;
    if (iequals(w, "BEGIN")) {
      ++depth_;
    } else if (iequals(w, "CASE")) {
      if (depth_ >= 1) ++depth_;
    } else if (iequals(w, "END")) {
      if (depth_ > 0) --depth_;
    }
  }

  // A MySQL client's DELIMITER line at p: consumed whole (up to its line
  // feed), never part of a statement.
  bool delimiter_command(std::size_t& p) {
    if (s_.size() - p < 10 || !iequals(s_.substr(p, 9), "DELIMITER") || !space_len(s_, p + 9))
      return false;
    std::size_t k = p + 9;
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    const std::size_t b = k;
    while (k < s_.size() && !space_len(s_, k)) k += char_len(s_, k);
    if (k > b) {
      delim_.assign(s_.substr(b, k - b));
      other_delimiter_ = other_delimiter_ || delim_ != ";";
      set_plain();
    }
    p = line_end(s_, k);
    start_statement(p);
    return true;
  }

  SqlDialect d_;
  std::string_view s_;
  std::vector<StatementSpan> out_;
  std::string delim_ = ";";
  bool plain_[128] = {};
  bool special_[256] = {};
  bool skim_ = false;   // past the first word of a statement that is no CREATE
  bool token_ = false;  // the statement holds something other than comments
  std::size_t start_ = 0;
  bool nonspace_ = false;
  std::size_t word_start_ = npos;
  std::size_t words_ = 0;
  bool first_create_ = false;
  bool routine_ = false;
  std::string_view prev_;
  int depth_ = 0;
  bool other_delimiter_ = false;
  int parens_ = 0;      // PostgreSQL only
  int pg_routine_ = 0;  // see pg_finish_word
};

}  // namespace

std::size_t skip_block_comment(SqlDialect dialect, std::string_view text, std::size_t start) {
  return block_comment_end(dialect, text, start);
}

ScanResult scan_quoted(std::string_view text, std::size_t start, char quote, bool backslash) {
  ScanResult r;
  r.end = quoted_run<true>(text, start, quote, backslash, &r.content);
  return r;
}

std::optional<ScanResult> scan_dollar_quoted(std::string_view text, std::size_t start) {
  const std::size_t n = dollar_opener(text, start);
  if (n == 0) return std::nullopt;
  const std::size_t close = text.find(text.substr(start, n), start + n);
  const std::size_t body_end = close == npos ? text.size() : close;
  return ScanResult{close == npos ? text.size() : close + n,
                    std::string(text.substr(start + n, body_end - start - n))};
}

std::vector<StatementSpan> split_statement_spans(SqlDialect dialect, std::string_view text,
                                                 bool* other_delimiter) {
  counted::once(counted::split);
  Splitter s(dialect, text);
  auto out = s.run();
  if (other_delimiter) *other_delimiter = s.other_delimiter();
  return out;
}

std::vector<std::string> split_statements(SqlDialect dialect, std::string_view text) {
  std::vector<std::string> out;
  for (const StatementSpan& sp : split_statement_spans(dialect, text))
    out.emplace_back(text.substr(sp.offset, sp.length));
  return out;
}

std::vector<SqlToken> tokenize_statement(SqlDialect dialect, std::string_view text) {
  counted::once(counted::tokenize);
  std::vector<SqlToken> out;
  Lexer lx(dialect, text);
  SqlToken t{SqlTokenKind::Punct, {}};
  while (lx.next(&t)) out.push_back(t);
  return out;
}

}  // namespace rz::sql
