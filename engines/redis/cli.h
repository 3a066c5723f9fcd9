// Command lines as people type them for the Redis command-line tool: one
// line cut into its arguments, with the tool's quoting and escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engines/errors.h"

namespace rz {

// The arguments of one line (possibly empty ones; a \xHH escape can give
// any byte). Parse "unbalanced quotes" or "closing quote must be followed
// by a space" for a line the tool would refuse. A blank line gives none.
EngineResult<std::vector<std::string>> split_redis_cli(std::string_view line);

}  // namespace rz
