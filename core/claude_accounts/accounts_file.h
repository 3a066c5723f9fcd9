// The record of Claude Code configuration folders: the accounts file
// ~/.rivazeru/claude-accounts.json that other programs read too, the
// key-value entries of team workspaces without an online team, the choice of
// folder names, and the preparation of a folder before the program first
// runs in it.
//
// The file has no lock: every change rereads the whole document, changes it
// in memory and writes it whole through a temporary file and a rename, so a
// reader never sees half a file and of two overlapping changes the later
// rename wins. A file that exists but cannot be read is never overwritten.
//
// Nothing here deletes a folder except `delete_account_folder`, which only
// removes a real directory directly inside the home folder whose name marks
// it as ours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

namespace fs = std::filesystem;

// $HOME, else the password database's home of this user; none when neither
// names a folder.
std::optional<fs::path> home_dir();
fs::path claude_accounts_path(const fs::path& home);
// The usual folder of the program: <home>/.claude.
fs::path usual_claude_dir(const fs::path& home);

// A path as stored and shown: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);

Json default_claude_accounts();
// The default document when the file is missing; none when it exists but
// cannot be read or is not a document this program can change safely.
std::optional<Json> read_claude_accounts(const fs::path& home);
Json claude_accounts_or_default(const fs::path& home);
// What the accounts file is now, as far as its directory entry tells
// (device, inode, size, change and modification times; or missing): two
// equal stamps mean a reader of the file then would have read the same
// document. None when it cannot be looked at.
struct AccountsFileStamp {
  bool exists = false;
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const AccountsFileStamp&) const = default;
};
std::optional<AccountsFileStamp> claude_accounts_stamp(const fs::path& home);
// Writes the whole document (two-space indent, final line feed) through a
// temporary file beside it; the error is the system's text.
std::expected<void, std::string> claude_accounts_save(const fs::path& home, const Json& doc);

struct FileAccount {
  std::string id;
  std::string label;
  fs::path config_dir;
};
// The valid entries of a team's accounts (the personal ones without a team).
std::vector<FileAccount> scope_file_accounts(const Json& doc,
                                             const std::optional<std::string>& team);
// One element of a workspace's `claude_ws_accounts:` list.
std::optional<FileAccount> ws_kv_account_entry(const Json& element);
std::vector<fs::path> all_config_dirs(const Json& doc);
std::vector<std::string> all_account_ids(const Json& doc);

struct WsReserved {
  std::vector<std::string> ids;
  std::vector<fs::path> dirs;
};
WsReserved ws_reserved_accounts(const Core& core);

// Lower-case ASCII letters and digits with single '-' between runs, at most
// 40 characters; `fallback` when nothing is left.
std::string folder_slug(std::string_view text, std::string_view fallback);
// <home>/.claude-<base>, then -2, -3, ...: the first not among `taken`
// (compared by path components); the disk is not consulted.
fs::path unique_config_dir(const fs::path& home, std::string_view base,
                           const std::vector<fs::path>& taken);
// The same names, also skipping anything present on the disk (a dangling
// link counts).
fs::path free_account_folder(const fs::path& home, std::string_view base,
                             const std::vector<fs::path>& taken);

// The folder of an online team's own login, recorded in the file on first
// use; a file that cannot be read gives a folder without recording it.
std::expected<fs::path, std::string> team_config_dir_entry(const fs::path& home,
                                                           const std::string& team_id,
                                                           const std::string& name,
                                                           const std::optional<std::string>& slug);
// The folder of a team workspace without an online team, recorded under
// claude_ws_dir:<id>; none without a home folder.
std::optional<fs::path> ws_config_dir(const Core& core, const std::string& ws_id,
                                      const std::string& ws_name);

// Creates a missing folder and links the usual items into it; a folder
// that exists is left alone. Reports nothing.
void prepare_account_config_dir(const fs::path& dir);
// CLAUDE.md as a hard link, skills/agents/commands/plugins as symbolic
// links; items missing at the source or present at the target are skipped.
void link_usual_claude_items(const fs::path& account_dir, const fs::path& usual_dir);

// Removes an added account's folder with what it holds, but only a real
// directory (no symbolic link) whose resolved parent is the resolved home
// folder and whose name is ".claude-" and more. True when it was removed.
bool delete_account_folder(const fs::path& home, const fs::path& dir);

// ---- added accounts ----

// Words joined by single spaces, 1 to 80 characters, else bad_request.
Result<std::string> normalize_account_label(std::string_view text);
// Eight characters of a-z0-9 not among `taken`.
std::string new_account_id(const std::vector<std::string>& taken);

struct OnlineTeam {
  std::string id;
  std::string name;
  std::optional<std::string> slug;
};
struct AddedAccount {
  std::string id;
  fs::path config_dir;
};
// Adds the entry to the personal list or the team's list and saves; the
// error text is what the person is shown as the cause.
std::expected<AddedAccount, std::string> record_added_account(
    const fs::path& home, const std::optional<OnlineTeam>& team, const std::string& label,
    const std::vector<std::string>& extra_ids, const std::vector<fs::path>& extra_dirs);

struct EntryPosition {
  std::optional<std::string> team;  // none: the personal list
  std::size_t index = 0;
};
std::optional<EntryPosition> locate_account_entry(const Json& doc, std::string_view id);
// The `accounts` array of the position's list, for changing; none when it
// is not an array.
Json* scope_accounts_array(Json& doc, const std::optional<std::string>& team);

// "<path> isn't a registry this app can read".
std::string unreadable_registry_text(const fs::path& home);

}  // namespace rz
