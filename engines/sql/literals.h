// The SQL string literals every statement built from outside text uses:
// a PostgreSQL literal that reads the same whichever way the server takes
// backslashes, and a MySQL hex literal that no reading mode changes.
#pragma once

#include <string>
#include <string_view>

#include "engines/sql/tokenizer.h"

namespace rz {

// A single-quoted string literal with quotes doubled; when the text holds a
// backslash, the escape form E'...' with backslashes doubled as well, so a
// server that reads backslashes in plain strings cannot be steered out of it.
std::string quote_literal(std::string_view text);
// '' for the empty text, else _utf8mb4 X'<hex of the bytes>'.
std::string mysql_hex_literal(std::string_view text);
// The literal for the dialect: quote_literal for PostgreSQL; for MySQL the
// hex form when the text holds a backslash, else quote_literal.
std::string sql_literal(sql::Dialect dialect, std::string_view text);

}  // namespace rz
