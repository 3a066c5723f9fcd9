// Claude Code accounts: several sign-ins of the program side by side, each
// in a configuration folder of its own, offered per scope (personal, an
// online team, or a team workspace without one), the account a request
// runs with, each sign-in's state, and the agent's model choice per scope.
//
// Nothing is cached: every call reads the workspace, the accounts file
// (accounts_file.h), the store and the cached status of the usual login
// afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/child.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/account/account.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// ---- the methods ----

Result<Json> accounts_list(const CorePtr& core, const Ctx& ctx);
Task<Result<Json>> accounts_add(CorePtr core, Ctx ctx, std::optional<std::string> workspace_id,
                                std::string label, bool link_usual);
// The account an accounts.* call is about: `account`, or the account of the
// scope named by `workspaceId`; bad_request "missing account" otherwise.
Result<std::string> account_target(const CorePtr& core, const Ctx& ctx, const Json& params);
Task<Result<Json>> accounts_sign_in(CorePtr core, Ctx ctx, std::string account);
Task<Result<Json>> accounts_sign_out(CorePtr core, Ctx ctx, std::string account);
Task<Result<Json>> accounts_status(CorePtr core, Ctx ctx, std::string account);
Task<Result<Json>> accounts_rename(CorePtr core, Ctx ctx, std::string account, std::string label);
Task<Result<Json>> accounts_remove(CorePtr core, Ctx ctx, std::string account, bool delete_folder);

// ---- scopes and accounts ----

struct AccountScope {
  enum class Kind { personal, team, workspace } kind = Kind::personal;
  std::string id;  // the team id (team) or the workspace id (workspace)
  std::string name;
  std::string workspace_id;         // team: the workspace it was taken from
  std::optional<std::string> slug;  // team: the online team's slug
  bool operator==(const AccountScope&) const = default;
};
AccountScope account_scope(const Core& core, const Workspace& ws);
// "personal", "team:<id>" or "ws:<id>".
std::string scope_key(const AccountScope& scope);
// "agent_choice:" and the scope key.
std::string agent_choice_key(const AccountScope& scope);
// "个人" / "Personal", the team's name or the workspace's name.
std::string scope_name(const AccountScope& scope);
// The personal scope, then one scope per key of the stored team
// workspaces of the signed-in member, in their stored order.
std::vector<AccountScope> all_account_scopes(const Core& core);

struct ClaudeAccount {
  enum class Kind { usual = 0, team = 1, added = 2 };
  std::string id;
  std::string label;
  std::optional<std::filesystem::path> config_dir;
  Kind kind = Kind::usual;
};
// The scope's own login first, then its added accounts; never empty.
std::vector<ClaudeAccount> claude_accounts_view(const Core& core, const AccountScope& scope);

struct ScopedAccount {
  AccountScope scope;
  ClaudeAccount account;
};
// The requested account, else the saved choice, else the first signed-in
// one, else the scope's first.
ScopedAccount select_claude_account(const Core& core, const Workspace& ws, const Json& params);
// The same for a scope already known, with the agent choice stored for it
// as already read (none when nothing is stored).
ScopedAccount select_claude_account_in(const Core& core, AccountScope scope,
                                       const std::optional<Json>& saved_choice, const Json& params);
std::string claude_login_key(const std::filesystem::path& dir);
Json claude_account_status(const Core& core, const ClaudeAccount& account);
bool claude_account_logged_in(const Core& core, const ClaudeAccount& account);
// The program found by the last refresh of the usual login; none when it
// was not installed or never refreshed.
std::optional<agent::ClaudeCli> claude_cli_path(const Core& core);
// The same with the account's folder (prepared when missing).
std::optional<agent::ClaudeCli> claude_cli_for_account(const Core& core,
                                                       const ClaudeAccount& account);
// Finds an account id among the scopes; not_found otherwise.
Result<ScopedAccount> find_claude_account(const Core& core, const std::string& id);
// A workspace named by a request, refused unless the signed-in maker
// account is its member.
Result<Workspace> load_member_workspace(const Core& core, const std::string& id);

// ---- sign-in status ----

// The list entry the front end shows for one account of a scope.
Json claude_accounts_list_view(const Core& core, const AccountScope& scope,
                               const ClaudeAccount& account);
// True when the e-mail's domain is none of the expected ones (subdomains
// match); false without expectations, e-mail or '@'.
bool email_domain_mismatch(const std::optional<std::string>& email,
                           const std::vector<std::string>& expected);
// claude_domain when the account's e-mail does not fit its team.
Result<void> claude_domain_check(const Core& core, const AccountScope& scope,
                                 const ClaudeAccount& account);
Task<Result<void>> refresh_account_status(CorePtr core, Ctx ctx, ClaudeAccount account);
// Refreshes every account with a folder of the workspace's scope, then
// emits `accounts` {space}; every failure is swallowed.
Task<void> refresh_scope_accounts_task(CorePtr core, Ctx ctx, std::string workspace_id);
// `claude auth logout` in the folder (at most 20 seconds); fails only when
// the program cannot be found.
Task<Result<void>> claude_auth_logout(CorePtr core, std::filesystem::path dir);
Task<Result<std::string>> claude_code_path(CorePtr core);
// Re-reads and stores the state of every account folder of every scope
// (a folder that is gone reads as signed out), for the sign-in refresh.
Task<void> refresh_account_folders(CorePtr core, std::optional<std::string> configured);

// claude.refresh: reads the usual login again through the program (with the
// warnings of sign-in variables in the person's own settings), keeps it as
// the cached Claude status, refreshes the added accounts' folders and
// publishes "claude".
Task<Result<Json>> claude_refresh(CorePtr core, Ctx ctx);

// ---- the sign-in console ----

struct SignInConsole {
  agent::Command command;  // the terminal, with the program and its arguments after it
  std::string shown;       // the same as one shell-quoted line, for the person
};
// The console for `claude auth login` with the account's folder in the
// environment; `terminal` is the emulator found, none for only the line.
SignInConsole sign_in_console(const std::filesystem::path& program,
                              const std::optional<std::filesystem::path>& dir,
                              const std::optional<std::filesystem::path>& terminal);
// x-terminal-emulator, gnome-terminal, konsole or xterm on PATH; none
// without a display.
std::optional<std::filesystem::path> find_terminal();

// The model choice of the current workspace's scope; never fails. The
// last one worked out is kept in the core's `agent_choice` state, which
// make_agent_choice_state makes.
Json resolve_agent_choice(const CorePtr& core, const Ctx& ctx);
std::shared_ptr<SubsystemState> make_agent_choice_state();

}  // namespace rz
