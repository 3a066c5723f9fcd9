// The SQL string literal makers.
#include "engines/sql/literals.h"

#include "base/text.h"

namespace rz {

std::string quote_literal(std::string_view text) {
  const bool escape = text.find('\\') != std::string_view::npos;
  std::string out;
  out.reserve(text.size() + 4);
  // With the E prefix PostgreSQL reads a doubled backslash as one whatever
  // standard_conforming_strings says: a\b becomes E'a\\b', while it's becomes plain 'it''s'.
  if (escape) out.push_back('E');
  out.push_back('\'');
  for (char c : text) {
    out.push_back(c);
    if (c == '\'' || (escape && c == '\\')) out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string mysql_hex_literal(std::string_view text) {
  if (text.empty()) return "''";
  std::string out = "_utf8mb4 X'";
  append_hex_lower(out, text);
  out.push_back('\'');
  return out;
}

std::string sql_literal(sql::Dialect dialect, std::string_view text) {
  // Whether MySQL treats a backslash as an escape depends on the NO_BACKSLASH_ESCAPES mode; hex
  // digits read the same either way.
  if (dialect == sql::Dialect::MySql && text.find('\\') != std::string_view::npos) {
    return mysql_hex_literal(text);
  }
  return quote_literal(text);
}

}  // namespace rz
