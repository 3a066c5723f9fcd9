// The command-line tool's argument splitting, written out as its states.
#include "engines/redis/cli.h"

#include "base/text.h"

namespace rz {

namespace {

// Exactly the tool's white space: vertical tab is not among it.
bool is_cli_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// Each turn of the outer loop skips white space and reads one argument in one of three states:
// unquoted, double-quoted or single-quoted. SET k "a\x41 b" gives SET, k and "aA b".
EngineResult<std::vector<std::string>> split_redis_cli(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (i < n && is_cli_space(line[i])) ++i;
    if (i >= n) return args;
    enum class Q { None, Double, Single } q = Q::None;
    std::string arg;
    bool done = false;
    while (!done) {
      if (i >= n) {
        // The end of the line finishes an unquoted argument but is an error inside quotes.
        if (q != Q::None) return engine_fail(EngineError::parse("unbalanced quotes"));
        break;
      }
      const char c = line[i];
      if (q == Q::Double) {
        // Must be tried before the general escape. \x41 gives 4 * 16 + 1 = 65, the letter A;
        // without two hex digits the general case drops the backslash, so \xZZ gives xZZ.
        if (c == '\\' && i + 3 < n && line[i + 1] == 'x' && hex_digit_value(line[i + 2]) >= 0 &&
            hex_digit_value(line[i + 3]) >= 0) {
          arg.push_back(
              static_cast<char>(hex_digit_value(line[i + 2]) * 16 + hex_digit_value(line[i + 3])));
          i += 4;
          continue;
        }
        if (c == '\\' && i + 1 < n) {
          const char e = line[i + 1];
          switch (e) {
            case 'n':
              arg.push_back('\n');
              break;
            case 'r':
              arg.push_back('\r');
              break;
            case 't':
              arg.push_back('\t');
              break;
            case 'b':
              arg.push_back('\b');
              break;
            case 'a':
              arg.push_back('\a');
              break;
            default:
              arg.push_back(e);
          }
          i += 2;
          continue;
        }
        if (c == '"') {
          if (i + 1 < n && !is_cli_space(line[i + 1])) {
            return engine_fail(EngineError::parse("closing quote must be followed by a space"));
          }
          ++i;
          // Ends the argument even when nothing was collected, which is how "" yields an empty
          // argument.
          done = true;
          continue;
        }
        arg.push_back(c);
        ++i;
      } else if (q == Q::Single) {
        // The only escape in single quotes; in '\n' the backslash and the n both stay.
        if (c == '\\' && i + 1 < n && line[i + 1] == '\'') {
          arg.push_back('\'');
          i += 2;
          continue;
        }
        if (c == '\'') {
          if (i + 1 < n && !is_cli_space(line[i + 1])) {
            return engine_fail(EngineError::parse("closing quote must be followed by a space"));
          }
          ++i;
          done = true;
          continue;
        }
        arg.push_back(c);
        ++i;
      } else {
        // A quote opens a quoted argument only at its start; in a"b it is an ordinary character.
        if (c == '"' && arg.empty()) {
          q = Q::Double;
        } else if (c == '\'' && arg.empty()) {
          q = Q::Single;
        } else if (is_cli_space(c)) {
          break;
        } else {
          arg.push_back(c);
        }
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace rz
