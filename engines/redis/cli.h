// Command lines as people type them for the Redis command-line tool: a
// command text cut into its lines, and one line cut into its arguments, with
// the tool's quoting and escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/errors.h"

namespace rz {

// The arguments of one line (possibly empty ones; a \xHH escape can give
// any byte). Parse "unbalanced quotes" or "closing quote must be followed
// by a space" for a line the tool would refuse. A blank line gives none.
EngineResult<std::vector<std::string>> split_redis_cli(std::string_view line);

// Reader over the lines of a command text: each call gives the next line
// that, trimmed, is neither empty nor a "#" or "//" comment.
class CommandLines {
 public:
  explicit CommandLines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};
std::optional<std::string_view> next_command_line(CommandLines& lines);

}  // namespace rz
