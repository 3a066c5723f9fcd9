// The relaxed JSON reader: the loose value syntax people type into the
// query box (unquoted keys, single quotes and backticks, comments, trailing
// commas, /pattern/flags literals, NaN, Infinity, undefined, constructor
// calls such as ObjectId("...") or new Date()) read into a RelaxedValue.
//
// Nothing here gives calls or "$"-keyed objects a meaning; consumers do.
//
// The cursor works on code points decoded once from the UTF-8 text, so every
// position is an index into that sequence, never a byte offset. Errors are
// Parse errors whose message ends with " at line L, column C" (lines by line
// feeds only, columns in code points, both from 1), except "bad hex number";
// the first error ends the read and nothing partly read survives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engines/errors.h"
#include "engines/relaxed.h"

namespace rz {

// Deepest nesting of arrays, objects and call arguments the reader follows,
// the strict JSON reader's bound too; one level more fails with "nesting
// deeper than 128 levels" at the opening bracket, so a hostile text cannot
// exhaust the stack.
inline constexpr std::size_t kMaxRelaxedDepth = kMaxJsonDepth;

// Longest text parse_relaxed reads; a longer one fails with "input longer
// than 16777216 bytes" at line 1, column 1 before anything is decoded. Typed
// values are hand-written: this leaves room for any of them while keeping a
// pasted dump from costing gigabytes of code points and tree.
inline constexpr std::size_t kMaxRelaxedTextBytes = 16 * 1024 * 1024;

// The Parse error of a text over kMaxRelaxedTextBytes.
EngineError relaxed_text_too_long();

struct LineCol {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const LineCol&) const = default;
};

class RelaxedParser {
 public:
  explicit RelaxedParser(std::string_view text);

  // Skips blanks, reads one value. Blanks after it are left unread, except
  // after a bare MinKey or MaxKey (skipped while looking for a parenthesis).
  EngineResult<RelaxedValue> value();
  // Steps over white space, /* block */ and // line comments.
  void skip_blank();
  // Skips blanks, then reads a name (letters, digits, "$", "_"; not starting
  // with an ASCII digit). Without one the position stays after the blanks.
  std::optional<std::string> identifier();
  // Skips blanks; steps over `c` or fails.
  EngineResult<void> expect(char32_t c);
  // Skips blanks; steps over `c` when it is next.
  bool eat(char32_t c);
  // A string literal; the current character must be ", ' or `.
  EngineResult<std::string> string();
  // A number literal: Integer or Double.
  EngineResult<RelaxedValue> number();

  LineCol line_col() const;
  // Parse error "{message} at line {}, column {}" at the present position.
  EngineError error_at(std::string_view message) const;

  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ >= chars_.size(); }
  // The character `ahead` places after the position; none past the end.
  std::optional<char32_t> peek(std::size_t ahead = 0) const;
  // The characters from `from` to `to` (clipped to the text) as UTF-8.
  std::string text(std::size_t from, std::size_t to) const;

 private:
  EngineResult<RelaxedValue> value_at(std::size_t depth);
  EngineResult<RelaxedValue> array(std::size_t depth);
  EngineResult<RelaxedValue> object(std::size_t depth);
  EngineResult<RelaxedValue> regex();
  EngineResult<RelaxedValue> name_value(std::size_t depth);
  EngineResult<std::string> key();
  EngineResult<void> escape(std::string& out);
  EngineResult<void> enter(std::size_t depth) const;
  bool next_is(char32_t c) const;

  std::vector<char32_t> chars_;
  std::size_t pos_ = 0;
};

// Reads the whole text as one value, with nothing but blanks after it.
EngineResult<RelaxedValue> parse_relaxed(std::string_view text);

// The number reader's two readings of a literal, shared with the typed-value
// forms. A signed decimal 64-bit integer with one optional leading sign; a
// decimal floating-point number, [sign] digits [. digits] [e [sign] digits]
// with at least one mantissa digit, the nearest double (an infinity beyond
// the range).
std::optional<std::int64_t> read_decimal_int(std::string_view text);
std::optional<double> read_decimal_double(std::string_view text);
// The shortest decimal text that reads back as `v`, without exponent and
// without a fraction when whole ("100", "1.5"); "NaN", "inf" and "-inf".
std::string plain_number_text(double v);

// A text between double quotes for messages: \" \\ \t \r \n \0, and
// \u{hex} for every other character that is not printable and for
// combining marks.
std::string quoted_form(std::string_view text);

}  // namespace rz
