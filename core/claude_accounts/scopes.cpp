// Scopes of accounts, the accounts each scope offers, the account a request
// runs with and where the program runs for it.
#include <shared_mutex>

#include "base/lang.h"
#include "core/claude_accounts/accounts.h"
#include "core/claude_accounts/accounts_file.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/workspace/membership.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"

namespace rz {

namespace {

void append_added(std::vector<ClaudeAccount>& out, const std::vector<FileAccount>& entries) {
  for (const auto& e : entries)
    out.push_back(ClaudeAccount{"acct:" + e.id, e.label, e.config_dir, ClaudeAccount::Kind::added});
}

}  // namespace

AccountScope account_scope(const Core& core, const Workspace& ws) {
  AccountScope s;
  if (!ws.team) return s;
  if (!ws.team_id) {
    s.kind = AccountScope::Kind::workspace;
    s.id = ws.id;
    s.name = ws.name;
    return s;
  }
  s.kind = AccountScope::Kind::team;
  s.id = *ws.team_id;
  s.workspace_id = ws.id;
  s.name = ws.team_name.value_or(ws.name);
  for (const auto& t : session_teams(core)) {
    if (text_member(t, "id") != *ws.team_id) continue;
    if (auto n = text_member(t, "name")) s.name = *n;
    s.slug = text_member(t, "slug");
    break;
  }
  return s;
}

std::string scope_key(const AccountScope& scope) {
  switch (scope.kind) {
    case AccountScope::Kind::personal:
      return "personal";
    case AccountScope::Kind::team:
      return "team:" + scope.id;
    case AccountScope::Kind::workspace:
      return "ws:" + scope.id;
  }
  return "personal";
}

std::string agent_choice_key(const AccountScope& scope) {
  return "agent_choice:" + scope_key(scope);
}

std::string scope_name(const AccountScope& scope) {
  if (scope.kind == AccountScope::Kind::personal) return tr("个人", "Personal");
  return scope.name;
}

std::vector<AccountScope> all_account_scopes(const Core& core) {
  std::vector<AccountScope> out{AccountScope{}};
  // Team workspaces the store cannot list are left out, like those below that
  // cannot be loaded: the personal scope is always there.
  const std::vector<std::string> ids =
      team_workspace_ids(*core.store).value_or(std::vector<std::string>{});
  for (const auto& id : ids) {
    auto ws = load_workspace(core, id);
    if (!ws || !signed_in_as_member(core, *ws) || ws->version < 0) continue;
    AccountScope s = account_scope(core, *ws);
    // Two workspaces of one online team share one scope: listed once.
    bool seen = false;
    for (const auto& o : out) seen = seen || scope_key(o) == scope_key(s);
    if (!seen) out.push_back(std::move(s));
  }
  return out;
}

std::vector<ClaudeAccount> claude_accounts_view(const Core& core, const AccountScope& scope) {
  std::vector<ClaudeAccount> out;
  const auto home = home_dir();
  switch (scope.kind) {
    case AccountScope::Kind::personal:
      out.push_back(ClaudeAccount{"claude", tr("平时的登录", "Usual login"), std::nullopt,
                                  ClaudeAccount::Kind::usual});
      if (home)
        append_added(out, scope_file_accounts(claude_accounts_or_default(*home), std::nullopt));
      break;
    case AccountScope::Kind::team: {
      ClaudeAccount own{"team:" + scope.id, scope.name, std::nullopt, ClaudeAccount::Kind::team};
      if (home) {
        auto dir = team_config_dir_entry(*home, scope.id, scope.name, scope.slug);
        if (dir) {
          own.config_dir = *dir;
        } else {
          std::string base =
              scope.slug ? folder_slug(*scope.slug, "team") : folder_slug(scope.name, "team");
          own.config_dir = *home / (".claude-" + base);
        }
      }
      out.push_back(std::move(own));
      if (home) append_added(out, scope_file_accounts(claude_accounts_or_default(*home), scope.id));
      break;
    }
    case AccountScope::Kind::workspace: {
      out.push_back(ClaudeAccount{"ws:" + scope.id, scope.name,
                                  ws_config_dir(core, scope.id, scope.name),
                                  ClaudeAccount::Kind::team});
      auto list = kv_get<Json>(*core.store, "claude_ws_accounts:" + scope.id);
      if (list && list->is_array()) {
        std::vector<FileAccount> entries;
        for (const auto& e : *list)
          if (auto f = ws_kv_account_entry(e)) entries.push_back(std::move(*f));
        append_added(out, entries);
      }
      break;
    }
  }
  return out;
}

std::string claude_login_key(const fs::path& dir) { return "claude_login:" + path_text(dir); }

Json claude_account_status(const Core& core, const ClaudeAccount& account) {
  if (account.config_dir) {
    if (auto stored = kv_get<Json>(*core.store, claude_login_key(*account.config_dir)))
      return *stored;
    return Json{{"loggedIn", false}};
  }
  if (account.kind != ClaudeAccount::Kind::usual) return Json{{"loggedIn", false}};
  return core.claude_status.get();
}

bool claude_account_logged_in(const Core& core, const ClaudeAccount& account) {
  Json st = claude_account_status(core, account);
  return member_true(st, "loggedIn");
}

ScopedAccount select_claude_account(const Core& core, const Workspace& ws, const Json& params) {
  AccountScope scope = account_scope(core, ws);
  const auto saved_choice = kv_get<Json>(*core.store, agent_choice_key(scope));
  return select_claude_account_in(core, std::move(scope), saved_choice, params);
}

ScopedAccount select_claude_account_in(const Core& core, AccountScope scope,
                                       const std::optional<Json>& saved_choice,
                                       const Json& params) {
  std::vector<ClaudeAccount> list = claude_accounts_view(core, scope);
  std::optional<std::string> saved =
      saved_choice ? text_member(*saved_choice, "account") : std::nullopt;
  std::optional<std::string> requested = text_member(params, "account");
  auto by_id = [&](const std::optional<std::string>& id) -> const ClaudeAccount* {
    if (!id) return nullptr;
    for (const auto& a : list)
      if (a.id == *id) return &a;
    return nullptr;
  };
  const ClaudeAccount* pick = by_id(requested);
  if (!pick) pick = by_id(saved);
  if (!pick)
    for (const auto& a : list)
      if (claude_account_logged_in(core, a)) {
        pick = &a;
        break;
      }
  if (!pick) pick = &list.front();
  return ScopedAccount{std::move(scope), *pick};
}

std::optional<agent::ClaudeCli> claude_cli_path(const Core& core) {
  const Json st = core.claude_status.get();
  if (!st.is_object()) return std::nullopt;
  auto installed = st.find("installed");
  auto path = st.find("path");
  if (installed == st.end() || *installed != true || path == st.end() || !path->is_string())
    return std::nullopt;
  return agent::ClaudeCli{fs::path(path->get<std::string>()), std::nullopt};
}

std::optional<agent::ClaudeCli> claude_cli_for_account(const Core& core,
                                                       const ClaudeAccount& account) {
  auto cli = claude_cli_path(core);
  if (!cli || !account.config_dir) return cli;
  prepare_account_config_dir(*account.config_dir);
  cli->config_dir = account.config_dir;
  return cli;
}

Result<ScopedAccount> find_claude_account(const Core& core, const std::string& id) {
  const auto colon = id.find(':');
  const std::string prefix = colon == std::string::npos ? std::string() : id.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : id.substr(colon + 1);
  for (const auto& scope : all_account_scopes(core)) {
    bool search = false;
    if (colon == std::string::npos)
      search = scope.kind == AccountScope::Kind::personal;
    else if (prefix == "ws")
      search = scope.kind == AccountScope::Kind::workspace && scope.id == rest;
    else if (prefix == "team")
      search = scope.kind == AccountScope::Kind::team && scope.id == rest;
    else
      search = true;
    if (!search) continue;
    for (auto& a : claude_accounts_view(core, scope))
      if (a.id == id) return ScopedAccount{scope, std::move(a)};
  }
  return fail(
      RpcError::make(ErrorCode::not_found, tr("没有这个 Claude 账号", "Claude account not found")));
}

Result<Workspace> load_member_workspace(const Core& core, const std::string& id) {
  auto ws = load_workspace(core, id);
  if (!ws) return fail(ws.error());
  if (!signed_in_as_member(core, *ws))
    return fail(RpcError::make(ErrorCode::not_found, tr("没有这个工作区", "Workspace not found")));
  return std::move(*ws);
}

}  // namespace rz
