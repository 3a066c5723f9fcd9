// Tab titles: a short title for an editor tab from its statement, asked of
// a small model (a custom model through the Messages API, or the Claude
// Code program with "haiku"), or made from the statement itself when no
// model is there or its answer is of no use. Asking never fails the call.
//
// The statement's values are redacted before any of it leaves for a model:
// a title needs the statement's shape, never its literals.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/child.h"
#include "agent/http.h"
#include "base/exec.h"

namespace rz::agent {

using TitleTarget = std::variant<std::monostate, ApiEndpoint, ClaudeCli>;

inline constexpr std::chrono::seconds kTitleLimit{15};

std::optional<std::string> clean_title(std::string_view answer);
std::string fallback_title(std::string_view stmt);
// The text sent to the model: redacted, joined, trimmed, clipped.
std::string title_request_text(std::string_view stmt, std::string_view context);
std::string title_system_prompt();

// The title for the tab; never fails.
Task<std::string> tab_title(TitleTarget target, std::string stmt, std::string context);

}  // namespace rz::agent
