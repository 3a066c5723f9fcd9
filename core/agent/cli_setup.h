// The file-system steps of the command-line tool's set-up, apart from the
// methods (declared in agent.h) so that they can be tried on folders of
// their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace rz {

// Makes `link` a symbolic link to the resolved `tool`. Nothing changes when
// it already is one; a link to anything else (an earlier installation) is
// replaced atomically; any other file of that name is refused.
Result<void> install_tlm_link(const std::filesystem::path& tool, const std::filesystem::path& link);
// Deletes the symbolic links that resolve to `tool`: the first one the
// search path reaches, and `link`. Files that are not links stay; failures
// are ignored.
void remove_tlm_links(std::string_view search_path, const std::filesystem::path& tool,
                      const std::optional<std::filesystem::path>& link);

}  // namespace rz
