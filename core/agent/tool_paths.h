// Where the agent's tools live and how the program finds them: the private
// tools folder under the data folder, the program search path (the PATH of
// this process, cleaned once), the `tlm` command-line tool that ships
// beside the program, the link in ~/.local/bin through which a person's
// shell reaches it, and the tool's profile file, which tells it which
// workspace to use at which MCP address with which token.
//
// The profile file ($XDG_CONFIG_HOME/rozuzover/tlm.json) is shared with the
// `tlm` program and with people who edit it: members this program does not
// know stay as they are, it is replaced whole and atomically with mode 0600
// (it holds tokens), and a file that exists but cannot be read is never
// replaced by one that would lack its profiles.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

struct Workspace;

// The file name of the command-line tool, beside the program and on PATH.
inline constexpr std::string_view kTlmFileName = "tlm";

// The private tool kit, all under the data folder; pure path joins.
std::filesystem::path tools_dir(const std::filesystem::path& data_dir);        // tools
std::filesystem::path tools_bin_dir(const std::filesystem::path& data_dir);    // tools/bin
std::filesystem::path private_jq_path(const std::filesystem::path& data_dir);  // tools/dl/jq
std::filesystem::path venv_python_path(
    const std::filesystem::path& data_dir);  // tools/venv/bin/python

// The search path from a PATH value: entries split at ':', empty ones and
// repeats (exact text) dropped, first occurrence kept, joined with ':'.
// None (an unset PATH) and a value that is not UTF-8 give the empty text.
std::string compute_search_path(std::optional<std::string_view> path_value);
std::vector<std::string> search_path_entries(std::string_view search_path);
// This process's search path, computed at first use and then fixed: a
// change to the user's PATH is seen after a restart.
std::string search_path(const Core& core);
// The first search-path entry holding `name` as a regular file with an
// execute bit.
std::optional<std::filesystem::path> find_on_search_path(const Core& core, std::string_view name);

// The shipped tool: `tlm` in the folder of `program`, else in its
// "resources" subfolder; none when neither exists.
std::optional<std::filesystem::path> cli_tool_path_beside(const std::filesystem::path& program);
// The same beside the running program (/proc/self/exe).
std::optional<std::filesystem::path> cli_tool_path();
// The search-path entry through which the shipped tool is reached (the
// entry joined with `tlm`, as written), judged by the resolved paths: a
// copy of the tool elsewhere does not count.
std::optional<std::filesystem::path> cli_on_search_path(const Core& core);
// Where `cli.install` puts its link: ~/.local/bin/tlm; none without HOME.
std::optional<std::filesystem::path> cli_link_path();

// $XDG_CONFIG_HOME (an absolute path), else ~/.config, then
// rozuzover/tlm.json; none when neither can be had. Read every time.
std::optional<std::filesystem::path> cli_profile_path();

// The workspace's address on the public MCP server:
// http://127.0.0.1:{mcpPort}/mcp/personal or .../mcp/t/{teamId or id}.
std::string mcp_address(const Core& core, const Workspace& ws);

// One profile as the status record shows it: {space, name, workspaceId,
// url}, each copied from the member (null when absent); never the token.
Json profile_summary(std::string_view space, const Json& member);
// True unless the member's workspaceId is text equal to `workspace_id`.
bool profile_bound_elsewhere(std::string_view workspace_id, const Json& member);
// "personal" for the personal workspace; for a team workspace its display
// name lower-cased, letters and digits (any script) kept, every run of
// other characters one "-", no "-" at either end; "team" when empty.
std::string profile_base_name(std::string_view display_name, bool personal);
// The key the workspace's profile goes under in `profiles`: the key of
// the first member bound to it, else the base name, or the base name with
// "-2", "-3", ... while a member bound elsewhere holds it.
std::string profile_space_name(const Json& profiles, std::string_view workspace_id,
                               std::string_view base_name);

// The profile file's content: an empty object when the file is missing,
// is not JSON or is not an object (such content is replaced at the next
// write); an error when it exists but cannot be read.
Result<Json> read_profile_for_update(const std::filesystem::path& file);
// A fresh hidden name beside `file`, for a replacement renamed over it.
std::filesystem::path temporary_sibling(const std::filesystem::path& file);
// Writes `profile` pretty-printed (two spaces) through a temporary file in
// the same folder, mode 0600, then renamed over the file (over the file a
// symbolic link names, not over the link). Creates missing folders.
Result<void> write_profile_file(const std::filesystem::path& file, const Json& profile);

// The `tlm` member of the tool-kit status record: {path, onPath, linkedAt,
// configured, configPath, version, space, profiles, default}. Reads files;
// never fails.
Json tlm_status_member(const CorePtr& core, const Ctx& ctx);

}  // namespace rz
