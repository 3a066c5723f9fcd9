// The streaming JSON writer of a QueryResult: the text a large result goes
// out as, written straight from the rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "engines/cells.h"

namespace rz {

// Appends the compact JSON text of `r` to `out`, byte for byte what
// to_text(r.to_json()) gives, without building the JSON tree first: large
// results go to text at a fraction of the memory and time.
void write_query_result_json(const QueryResult& r, std::string& out);
std::string query_result_json_text(const QueryResult& r);
// The same text, as a text value (base/json.h), from a result that is given
// up: its rows' blocks become pieces of the value as they are, so that a
// large result is neither copied nor held twice on its way to text. `r`
// keeps everything but its rows.
Json query_result_text_value(QueryResult&& r);
// Appends the compact JSON text of one value (the writer the above uses).
void write_json_value(const Json& v, std::string& out);

// The scalar writers, each byte for byte nlohmann's compact text. A string
// keeps valid UTF-8 and has each ill-formed sequence replaced by U+FFFD;
// the strict form writes nothing and gives false when the bytes are not
// valid UTF-8.
void write_json_string(std::string_view s, std::string& out);
bool write_json_string_strict(std::string_view s, std::string& out);
void write_json_int(std::int64_t v, std::string& out);
void write_json_int(std::uint64_t v, std::string& out);
// A finite double (a non-finite one is written as null, as nlohmann does).
void write_json_double(double v, std::string& out);

// The same writers into memory the caller has made room for (a string
// needs at most 6 bytes per byte of it, plus 2): each answers the end of
// what it wrote. The strict string writer answers null, having written
// part of the string, when the bytes are not valid UTF-8.
inline constexpr std::size_t kJsonIntBound = 24;
inline constexpr std::size_t kJsonDoubleBound = 40;
char* write_json_string_to(std::string_view s, char* out);
// Room enough for either string writer: the worst case for a short string,
// the size it takes for a long one.
std::size_t json_string_room(std::string_view s);
char* write_json_string_strict_to(std::string_view s, char* out);
char* write_json_int_to(std::int64_t v, char* out);
char* write_json_int_to(std::uint64_t v, char* out);
char* write_json_double_to(double v, char* out);

}  // namespace rz
