// Cutting SQL scripts into statements, and the small statement tokenizer
// that the splitter, the classifier and the read-only guard share.
//
// Both work without a server and without a parser, in one pass over the
// text, for the MySQL (also MariaDB) and PostgreSQL dialects. Where the
// servers' own lexers decide what is code and what is a string or comment,
// these follow them: a difference there would let a statement hide inside
// what we took for a string. So MySQL block comments do not nest, its
// "--" comment needs white space after it and the body of a /*! … */ or
// /*M! … */ comment is code (alone it makes a statement), and on
// PostgreSQL backslash escapes apply only to an E'' string whose E starts
// a token.
//
// Where a statement ends follows the clients people run scripts with: on
// PostgreSQL psql's rules (a delimiter inside parentheses ends nothing, so
// a rule's action list stays whole, and a CREATE FUNCTION or PROCEDURE
// keeps its BEGIN … END body), on MySQL the mysql client's DELIMITER
// command and a stored routine's BEGIN … END blocks.
//
// Positions are byte offsets into UTF-8 text; every non-ASCII code point
// that is not white space counts as a word character, which is how both
// servers read identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/sql/tokenizer.h"

namespace rz::sql {

using SqlDialect = Dialect;

// Where one statement stands in the script: trimmed of white space, without
// its delimiter. The text between two spans holds only white space,
// comments, delimiters and DELIMITER commands.
struct StatementSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The statements of a script as spans into `text`, in order.
// `other_delimiter`, when given, is set when a DELIMITER command chose a
// delimiter other than ";" somewhere: only then can a statement text still
// hold a ";" that would end a statement of its own.
std::vector<StatementSpan> split_statement_spans(SqlDialect dialect, std::string_view text,
                                                 bool* other_delimiter = nullptr);

// The statement texts of a script, in order. A script of nothing but white
// space, comments (other than MySQL's executable ones) and delimiters gives
// an empty list. Never fails.
std::vector<std::string> split_statements(SqlDialect dialect, std::string_view text);

enum class SqlTokenKind : std::uint8_t { Word, QuotedIdent, String, Number, Punct };

struct SqlToken {
  SqlTokenKind kind;
  // Word: upper case; QuotedIdent/String: the content with quoting undone;
  // Number: as written; Punct: the one character.
  std::string text;
  bool operator==(const SqlToken&) const = default;
};

// The tokens of one statement; white space and comments make none.
std::vector<SqlToken> tokenize_statement(SqlDialect dialect, std::string_view text);

// The scanners both use. Each starts at the construct's first character and
// returns the position just after it; an unterminated construct runs to
// the end of the text.
struct ScanResult {
  std::size_t end = 0;
  std::string content;
};
std::size_t skip_block_comment(SqlDialect dialect, std::string_view text, std::size_t start);
ScanResult scan_quoted(std::string_view text, std::size_t start, char quote, bool backslash);
std::optional<ScanResult> scan_dollar_quoted(std::string_view text, std::size_t start);

}  // namespace rz::sql
