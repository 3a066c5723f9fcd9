// The one-line summaries of tool calls shown in a conversation, in Chinese
// or English by the language setting, and the two small text functions the
// subsystem shares: clipping to a number of characters (counted with
// base/text.h) and digit grouping.
//
// Characters are Unicode scalar values throughout, so a clipped text never
// ends inside a character and the limits mean what a person counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rz::agent {

// The text when it has at most n characters, else n-1 of them and "…".
std::string ellipsize(std::string_view text, std::size_t n);
// "1234567" -> "1,234,567".
std::string group_thousands(std::uint64_t n);

std::optional<std::string> tool_result_summary(const Json& value);
std::string tool_end_summary(std::string_view name, const Json& output, bool ok);

}  // namespace rz::agent
