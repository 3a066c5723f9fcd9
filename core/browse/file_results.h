// Files answered inline: an export or an audit export written into a
// private temporary folder, read back and answered as Base64 inside the
// JSON result, for callers without the computer's file system (tablets).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"

namespace rz {

inline constexpr std::uint64_t kInlineFileLimit = 50331648;  // 48 MiB

// Every "/", "\" and control character becomes "_".
std::string sanitize_file_name(std::string_view name);
std::string mime_for_extension(std::string_view ext);

Task<Result<Json>> file_result(CorePtr core, Ctx ctx, std::string name, std::string format,
                               std::string conn_id, std::optional<std::string> db,
                               std::string stmt);

// The shared procedure; `write` receives the full path of the file to write.
using FileWriter = std::function<Task<Result<Json>>(std::string path)>;
Task<Result<Json>> inline_file_answer(CorePtr core, std::string name, std::string ext,
                                      FileWriter write);

// The default name of an inline audit export.
std::string audit_file_name(const std::optional<std::string>& name);

}  // namespace rz
