// The SQL tokenizer of the MySQL and PostgreSQL dialects: one place for the
// quoting, comment and literal rules that statement redaction and the SQL
// engines (splitting, classification) rely on.
//
// Tokens are views into the text; concatenating every token's text gives
// the text back unchanged. The tokenizer fails only on what it cannot close:
// a string, quoted identifier, dollar-quoted body or block comment that runs
// to the end of the text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace rz::sql {

enum class Dialect : std::uint8_t { MySql, Postgres };

// The identifier quoted for the dialect: PostgreSQL in double quotes,
// MySQL in backticks, the quote character doubled inside.
std::string quote_ident(std::string_view name, bool postgres);
inline std::string quote_ident(Dialect d, std::string_view name) {
  return quote_ident(name, d == Dialect::Postgres);
}

enum class TokenKind : std::uint8_t {
  Whitespace,
  LineComment,   // -- ... or (MySQL) # ..., without the line break
  BlockComment,  // /* ... */ (nested on PostgreSQL)
  Word,          // keyword or bare identifier
  QuotedIdent,   // "..." (PostgreSQL), `...` (MySQL), U&"..." (PostgreSQL)
  Number,
  String,       // every string literal form; see `StringForm`
  Placeholder,  // ? (MySQL), $1 (PostgreSQL)
  Punct,        // operators and punctuation, one character each
};

enum class StringForm : std::uint8_t {
  None,
  Plain,     // '...'
  Double,    // "..." read as a string (MySQL)
  Dollar,    // $tag$...$tag$
  Escape,    // E'...'
  National,  // N'...'
  Bits,      // B'...'
  Hex,       // X'...'
  Unicode,   // U&'...'
};

struct Token {
  TokenKind kind;
  std::string_view text;
  StringForm form = StringForm::None;

  // Numbers and string literals of every form: the values of a statement.
  bool is_value() const { return kind == TokenKind::Number || kind == TokenKind::String; }
};

struct TokenizeError {
  std::string message;
  std::size_t offset = 0;
};

struct TokenizeOptions {
  // PostgreSQL reads backslashes in plain '...' strings as escapes when
  // standard_conforming_strings is off; sessions keep it on, but a literal
  // we write must read the same either way, so tests tokenize both ways.
  bool pg_backslash_in_plain_strings = false;
  // MySQL's reading modes: ANSI_QUOTES makes "..." a quoted name,
  // NO_BACKSLASH_ESCAPES makes a backslash plain in every string.
  bool mysql_ansi_quotes = false;
  bool mysql_no_backslash_escapes = false;
};

// The content of a quoted token (a quoted name or a string of one quote
// character, a U& prefix skipped), with doubled quotes undone.
std::string unquote_token(std::string_view quoted);

std::expected<std::vector<Token>, TokenizeError> tokenize(Dialect dialect, std::string_view text,
                                                          TokenizeOptions options = {});

// The tokens of a text one at a time, the same tokenize lists, for a
// reader that may stop early and needs no list.
class TokenReader {
 public:
  TokenReader(Dialect dialect, std::string_view text, TokenizeOptions options = {})
      : d_(dialect), s_(text), o_(options) {}

  // The next token into `out`; false at the end of the text, or at a
  // construct that does not close (error() then says which and where).
  bool next(Token& out) {
    // The most common token is read here, as kind_of_next reads it: a bare
    // word whose second character is no quote or "&", which could make its
    // first one a string's prefix.
    if (i_ < s_.size() && error_ == nullptr) {
      const std::size_t start = i_;
      if (kIdentClass[static_cast<unsigned char>(s_[i_])] == kIdentStart && at(i_ + 1) != '\'' &&
          at(i_ + 1) != '&') {
        ++i_;
        while (i_ < s_.size() && (kIdentClass[static_cast<unsigned char>(s_[i_])] == kIdentStart ||
                                  kIdentClass[static_cast<unsigned char>(s_[i_])] == kIdentInner))
          ++i_;
        set(out, TokenKind::Word, start, StringForm::None);
        return true;
      }
      // Then a byte that can only be punctuation, one character each.
      if (kIdentClass[static_cast<unsigned char>(s_[i_])] == kPunctOnly) {
        ++i_;
        set(out, TokenKind::Punct, start, StringForm::None);
        return true;
      }
    }
    return next_other(out);
  }
  std::optional<TokenizeError> error() const;
  // Passes over white space, as reading its token would.
  void skip_space() {
    while (i_ < s_.size() && is_ascii_space(s_[i_])) ++i_;
  }

 private:
  // The bytes of bare words: those that may begin one, those that may
  // only continue one (digits, "$"), and the others; among the others,
  // those that begin nothing but a punctuation token in either dialect.
  static constexpr unsigned char kIdentNone = 0, kIdentStart = 1, kIdentInner = 2, kPunctOnly = 3;
  static const std::array<unsigned char, 256> kIdentClass;

  bool next_other(Token& out);
  // Member by member: a whole Token built aside and copied in makes the
  // caller's next read of it wait on the copy.
  void set(Token& out, TokenKind kind, std::size_t start, StringForm form) const {
    out.kind = kind;
    out.text = s_.substr(start, i_ - start);
    out.form = form;
  }
  bool pg() const { return d_ == Dialect::Postgres; }
  bool mysql_backslash() const { return !o_.mysql_no_backslash_escapes; }
  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
  std::optional<TokenKind> fail(const char* what);
  bool quoted(char q, bool backslash);
  std::optional<TokenKind> string(StringForm form, std::size_t prefix, char q, bool backslash);
  std::size_t dollar_tag() const;
  std::optional<TokenKind> kind_of_next();
  std::optional<TokenKind> mysql_name_or_number();

  Dialect d_;
  std::string_view s_;
  TokenizeOptions o_;
  std::size_t i_ = 0;
  StringForm form_ = StringForm::None;
  const char* error_ = nullptr;
  std::size_t error_at_ = 0;
};

}  // namespace rz::sql
