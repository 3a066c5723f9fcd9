// SQL tokenizer: MySQL and PostgreSQL lexical rules.
//
// MySQL: backslash escapes in '...' and "..." (the server's default mode),
// "..." is a string, `...` an identifier, "#" and "-- " (dash dash blank)
// start line comments, block comments do not nest.
// PostgreSQL: '...' without escapes (standard_conforming_strings), E'...'
// with them, "..." an identifier, $tag$ bodies, nested block comments, $n
// placeholders.
#include "engines/sql/tokenizer.h"

#include <array>
#include <optional>

#include "base/text.h"
#include "engines/sql/read_counts.h"

namespace rz::sql {

std::string quote_ident(std::string_view name, bool postgres) {
  const char q = postgres ? '"' : '`';
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(q);
  for (char c : name) {
    out.push_back(c);
    if (c == q) out.push_back(q);
  }
  out.push_back(q);
  return out;
}

namespace {

constexpr bool is_ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
constexpr bool is_ident_char(unsigned char c) {
  return is_ident_start(c) || (c >= '0' && c <= '9') || c == '$';
}

}  // namespace

std::optional<TokenKind> TokenReader::fail(const char* what) {
  error_ = what;
  return std::nullopt;
}

// A quoted run from i_ (at the opening quote) to its closing quote;
// `backslash` makes a backslash take the next character in.
bool TokenReader::quoted(char q, bool backslash) {
  ++i_;
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (backslash && c == '\\') {
      i_ += 2;
      continue;
    }
    if (c == q) {
      if (at(i_ + 1) == q) {
        i_ += 2;
        continue;
      }
      ++i_;
      return true;
    }
    ++i_;
  }
  i_ = s_.size();
  return false;
}

std::optional<TokenKind> TokenReader::string(StringForm form, std::size_t prefix, char q,
                                             bool backslash) {
  i_ += prefix;
  form_ = form;
  if (!quoted(q, backslash)) return fail("unterminated string literal");
  return TokenKind::String;
}

// $tag$ at i_: the tag's length including both dollars, or 0.
std::size_t TokenReader::dollar_tag() const {
  std::size_t k = i_ + 1;
  if (k < s_.size() && s_[k] == '$') return 2;
  if (k >= s_.size() || !is_ident_start(static_cast<unsigned char>(s_[k]))) return 0;
  while (k < s_.size() && is_ident_char(static_cast<unsigned char>(s_[k])) && s_[k] != '$') ++k;
  if (k < s_.size() && s_[k] == '$') return k - i_ + 1;
  return 0;
}

// MySQL's names and numbers, as its server reads them: a bare name may
// begin with a digit or "$" (1abc, 2f, $v); right after "name." comes a
// name whatever its first character (db.123 is a table); a run that begins
// with a digit is a number only when it is all digits, a fraction, an
// exponent (1e5, 1.5e-3, 2E+3) or a 0x / 0b literal with nothing of a name
// glued on (0x1f, 0b01, but 0x1g, 0X1f and 0b2 are names). What follows a
// number's end is a token of its own: 1e5abc is 1e5, then abc. None when
// the character at i_ begins neither (a "." that is not between names and
// no digit follows).
std::optional<TokenKind> TokenReader::mysql_name_or_number() {
  auto name_char = [this](std::size_t k) {
    return k < s_.size() && is_ident_char(static_cast<unsigned char>(s_[k]));
  };
  auto digits_from = [this](std::size_t k) {
    while (k < s_.size() && is_ascii_digit(s_[k])) ++k;
    return k;
  };
  auto name = [&] {
    while (name_char(i_)) ++i_;
    return TokenKind::Word;
  };
  // A fraction and an exponent from k (at the "." or the "e"): the
  // number's end. An exponent counts only with a digit after its sign.
  auto fraction = [&](std::size_t k) {
    if (at(k) == '.') k = digits_from(k + 1);
    if (at(k) == 'e' || at(k) == 'E') {
      std::size_t e = k + 1;
      if (at(e) == '+' || at(e) == '-') ++e;
      if (is_ascii_digit(at(e))) k = digits_from(e);
    }
    return k;
  };
  const char c = s_[i_];
  const bool after_name_dot = i_ >= 2 && s_[i_ - 1] == '.' && name_char(i_ - 2);
  if (c == '.') {
    if (i_ > 0 && name_char(i_ - 1) && name_char(i_ + 1)) {
      ++i_;
      return TokenKind::Punct;
    }
    if (!is_ascii_digit(at(i_ + 1))) return std::nullopt;
    i_ = fraction(i_);
    return TokenKind::Number;
  }
  if (c == '$' || after_name_dot) return name();
  if (c == '0' && (at(i_ + 1) == 'x' || at(i_ + 1) == 'b')) {
    const bool hex = at(i_ + 1) == 'x';
    std::size_t k = i_ + 2;
    while (k < s_.size() && (hex ? is_ascii_xdigit(s_[k]) : (s_[k] == '0' || s_[k] == '1'))) ++k;
    if (k > i_ + 2 && !name_char(k)) {
      i_ = k;
      return TokenKind::Number;
    }
    return name();
  }
  const std::size_t end = digits_from(i_);
  const char d = at(end);
  if (!name_char(end)) {
    i_ = d == '.' ? fraction(end) : end;
    return TokenKind::Number;
  }
  if (d == 'e' || d == 'E') {
    const std::size_t k = fraction(end);
    if (k > end) {
      i_ = k;
      return TokenKind::Number;
    }
  }
  return name();
}

std::optional<TokenKind> TokenReader::kind_of_next() {
  const char c = s_[i_];
  const char n = at(i_ + 1);
  if (is_ascii_space(c)) {
    while (i_ < s_.size() && is_ascii_space(s_[i_])) ++i_;
    return TokenKind::Whitespace;
  }
  // Line comments. MySQL needs white space (or the end) after "--".
  if ((c == '-' && n == '-' &&
       (pg() || at(i_ + 2) == '\0' || is_ascii_space(at(i_ + 2)) ||
        static_cast<unsigned char>(at(i_ + 2)) < 0x20)) ||
      (c == '#' && !pg())) {
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
    return TokenKind::LineComment;
  }
  if (c == '/' && n == '*') {
    int depth = 1;
    i_ += 2;
    while (i_ < s_.size()) {
      if (s_[i_] == '*' && at(i_ + 1) == '/') {
        i_ += 2;
        if (--depth == 0) return TokenKind::BlockComment;
        continue;
      }
      if (pg() && s_[i_] == '/' && at(i_ + 1) == '*') {
        i_ += 2;
        ++depth;
        continue;
      }
      ++i_;
    }
    return fail("unterminated comment");
  }
  if (c == '\'') {
    const bool bs = pg() ? o_.pg_backslash_in_plain_strings : mysql_backslash();
    return string(StringForm::Plain, 0, '\'', bs);
  }
  if (c == '"') {
    if (pg() || o_.mysql_ansi_quotes) {
      if (!quoted('"', false)) return fail("unterminated quoted identifier");
      return TokenKind::QuotedIdent;
    }
    return string(StringForm::Double, 0, '"', mysql_backslash());
  }
  if (c == '`' && !pg()) {
    if (!quoted('`', false)) return fail("unterminated quoted identifier");
    return TokenKind::QuotedIdent;
  }
  // Prefixed strings: E'', N'', B'', X'', U&''.
  const char u = static_cast<char>(c & ~0x20);
  if (n == '\'') {
    if (u == 'E' && pg()) return string(StringForm::Escape, 1, '\'', true);
    if (u == 'N')
      return string(StringForm::National, 1, '\'',
                    pg() ? o_.pg_backslash_in_plain_strings : mysql_backslash());
    if (u == 'B') return string(StringForm::Bits, 1, '\'', false);
    if (u == 'X') return string(StringForm::Hex, 1, '\'', false);
  }
  if (pg() && u == 'U' && n == '&' && (at(i_ + 2) == '\'' || at(i_ + 2) == '"')) {
    if (at(i_ + 2) == '\'') return string(StringForm::Unicode, 2, '\'', false);
    i_ += 2;
    if (!quoted('"', false)) return fail("unterminated quoted identifier");
    return TokenKind::QuotedIdent;
  }
  if (c == '$' && pg()) {
    if (is_ascii_digit(n)) {
      i_ += 1;
      while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
      return TokenKind::Placeholder;
    }
    if (std::size_t tag = dollar_tag()) {
      const std::string_view delim = s_.substr(i_, tag);
      auto end = s_.find(delim, i_ + tag);
      form_ = StringForm::Dollar;
      if (end == std::string_view::npos) {
        i_ = s_.size();
        return fail("unterminated dollar-quoted string");
      }
      i_ = end + tag;
      return TokenKind::String;
    }
  }
  if (!pg() && (c == '$' || is_ascii_digit(c) || c == '.')) {
    if (auto kind = mysql_name_or_number()) return kind;
  }
  if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(n))) {
    // Digits, a fraction, an exponent, and any letters glued on (0x1F,
    // 1e5, 10L): the whole run is one value.
    while (i_ < s_.size()) {
      const char k = s_[i_];
      if (is_ascii_digit(k) || k == '.' || k == '_' ||
          is_ident_start(static_cast<unsigned char>(k))) {
        ++i_;
      } else if ((k == '+' || k == '-') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E') &&
                 is_ascii_digit(at(i_ + 1))) {
        ++i_;
      } else {
        break;
      }
    }
    return TokenKind::Number;
  }
  if (is_ident_start(static_cast<unsigned char>(c))) {
    while (i_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
    return TokenKind::Word;
  }
  if (c == '?' && !pg()) {
    ++i_;
    return TokenKind::Placeholder;
  }
  ++i_;
  return TokenKind::Punct;
}

const std::array<unsigned char, 256> TokenReader::kIdentClass = [] {
  std::array<unsigned char, 256> out{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    out[c] = is_ident_start(b)  ? kIdentStart
             : is_ident_char(b) ? kIdentInner
             : std::string_view(" \t\n\v\f\r-#/'\"`.?").find(static_cast<char>(c)) ==
                     std::string_view::npos
                 ? kPunctOnly
                 : kIdentNone;
  }
  return out;
}();

bool TokenReader::next_other(Token& out) {
  if (i_ >= s_.size() || error_ != nullptr) return false;
  const std::size_t start = i_;
  const auto c = static_cast<unsigned char>(s_[i_]);
  // White space, the next most common token, as kind_of_next reads it.
  if (is_ascii_space(static_cast<char>(c))) {
    ++i_;
    while (i_ < s_.size() && is_ascii_space(s_[i_])) ++i_;
    set(out, TokenKind::Whitespace, start, StringForm::None);
    return true;
  }
  auto kind = kind_of_next();
  if (!kind) {
    error_at_ = start;
    return false;
  }
  set(out, *kind, start, form_);
  form_ = StringForm::None;
  return true;
}

std::optional<TokenizeError> TokenReader::error() const {
  if (error_ == nullptr) return std::nullopt;
  return TokenizeError{error_, error_at_};
}

std::string unquote_token(std::string_view quoted) {
  if (quoted.size() < 2) return std::string(quoted);
  const char q = quoted.back();
  std::size_t start = quoted.find(q);  // after a U& prefix
  std::string out;
  for (std::size_t i = start + 1; i + 1 < quoted.size(); ++i) {
    out.push_back(quoted[i]);
    if (quoted[i] == q && quoted[i + 1] == q) ++i;
  }
  return out;
}

std::expected<std::vector<Token>, TokenizeError> tokenize(Dialect dialect, std::string_view text,
                                                          TokenizeOptions options) {
  counted::once(counted::tokenize);
  std::vector<Token> out;
  // About one token in three bytes in SQL text: one allocation for most.
  out.reserve(text.size() / 3 + 4);
  TokenReader reader(dialect, text, options);
  Token t{TokenKind::Punct, {}};
  while (reader.next(t)) out.push_back(t);
  if (auto e = reader.error()) return std::unexpected(std::move(*e));
  return out;
}

}  // namespace rz::sql
