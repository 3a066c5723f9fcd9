// Redis replies as result cells and as plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "engines/cells.h"

namespace rz {

struct RespReply;

Json resp_cell(const RespReply& reply);
std::optional<std::string> resp_as_text(const RespReply& reply);

}  // namespace rz
