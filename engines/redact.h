// Statement redaction: the text that reaches a shared audit record. The
// shape of a statement (keywords, names, keys, operators, layout) stays
// readable; every value becomes "?".
//
// Beyond values, two places commonly carry secrets and are redacted too:
// the text of SQL comments (kept as "-- ?" or "/* ? */") and the values of
// URL query parameters on Elasticsearch request lines ("?api_key=?").
#pragma once

#include <string>
#include <string_view>

#include "engines/model.h"
#include "engines/sql/script_reading.h"
#include "engines/sql/tokenizer.h"

namespace rz {

// Never fails; any text, the empty one included, gives a text.
std::string redact_statement(EngineKind kind, std::string_view text);

// SQL through the dialect's tokenizer; text it cannot read goes through
// redact_values.
std::string redact_sql(sql::Dialect dialect, std::string_view text);
// The same from the text's reading, its tokens taken from there.
std::string redact_sql(const sql::ScriptReading& reading);
// First word kept, second kept unless the command carries credentials or
// settings (AUTH, HELLO, ACL, CONFIG, MIGRATE, CLIENT), the rest "?".
std::string redact_redis_line(std::string_view line);
// Request lines keep method and path with query values redacted; body lines
// go through redact_values.
std::string redact_request_line(std::string_view line);
// The scanner for JSON-like text: quoted values, numbers and regular
// expressions after "," ":" or "[" become "?"; quoted keys stay.
std::string redact_values(std::string_view text);

}  // namespace rz
