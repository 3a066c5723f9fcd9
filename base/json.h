// JSON conventions of the back end.
//
// Every record crosses a boundary as a JSON object whose members keep the
// order in which they were written (`Json` is nlohmann's ordered_json), and
// everything the back end writes is compact. Reading untrusted text goes
// through `parse_json`, which never throws, bounds the nesting depth and
// allows only blanks after the value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

using Json = nlohmann::ordered_json;

// Deepest nesting a stored or received value may have.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Whether brackets outside strings nest deeper than `limit` in a JSON text;
// a scan without building anything, so that a deep text can be refused
// before a parser or a recursive walk meets it.
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

// Parses one JSON value; absent on any syntax error, on nesting deeper than
// `max_depth`, or when anything but blanks follows the value.
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Like parse_json, but gives the parser's description of the failure.
struct JsonParseFailure {
  std::string what;  // the parser's own English text
  // How many bytes had been read when the reader gave up (the byte it
  // stopped at is the last of them; past the text when it ended first);
  // 0 for a failure that is no syntax error, such as too deep a nesting.
  std::size_t at = 0;
};
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth,
                               JsonParseFailure& failure);

// Like parse_json, and also names the members given more than once inside
// the object at `path` (member names from the top; empty: the top value
// itself), each once, in the order of their second appearance. The parsed
// value keeps the last of each, as parse_json does.
std::optional<Json> parse_json_noting_repeats(std::string_view text,
                                              const std::vector<std::string>& path,
                                              std::vector<std::string>& repeated,
                                              JsonParseFailure& failure,
                                              std::size_t max_depth = kMaxJsonDepth);

// The member `key` of an object; null when `object` is no object or has no
// such member.
const Json* member(const Json& object, std::string_view key);
// The same read as a value: the member, or a JSON null when it is missing
// or `object` is no object. The null lives as long as the program.
const Json& member_or_null(const Json& object, std::string_view key);
// Whether the member `key` of an object is the boolean true.
bool member_true(const Json& object, std::string_view key);

// The string member `key` of an object; none when `object` is no object or
// the member is missing or not a string.
std::optional<std::string> text_member(const Json& object, std::string_view key);
// The same without a copy: the member's text inside `object`, or null.
const std::string* text_member_ptr(const Json& object, std::string_view key);
// The same, or `fallback`.
std::string text_member_or(const Json& object, std::string_view key, std::string fallback = {});

// Compact text of a value. Invalid UTF-8 inside strings is replaced rather
// than thrown, so writing never fails on data that came from outside.
// A text value (below) is written as the text it carries.
std::string to_text(const Json& value);

// The same text in pieces, for a gathered write: the bytes of the text
// values stay where they are and only the rest is written out. Each piece
// points either into `own` or into a text value of the tree, so the tree
// and the pieces go together; `own` is not touched once they are made.
struct TextPieces {
  std::string own;
  std::vector<std::string_view> pieces;
  std::size_t size() const;
};
TextPieces to_text_pieces(const Json& value);

// A value given as its finished compact JSON text: a large part of an
// answer that an engine already wrote as text (the rows of a result) rides
// inside the answer's tree this way and goes out unchanged, instead of
// becoming a tree only to be written back. `text` must be one compact JSON
// value as to_text would write it; nothing checks it on the way out.
//
// Code that reads the tree sees a binary value in its place; whoever must
// look inside calls expand_text_values first.
Json text_value(std::string_view text);
// The same from bytes written for it, taken without a copy.
Json text_value(std::vector<std::uint8_t>&& text);
bool is_text_value(const Json& v);
// Replaces every text value inside `v` by the tree its text parses to.
void expand_text_values(Json& v);
// For a text value that carries an object: the number of elements of its
// member `key` when that member is an array; none otherwise (also for any
// other value). Reads the text without building its tree.
std::optional<std::size_t> text_value_array_size(const Json& v, std::string_view key);

}  // namespace rz
