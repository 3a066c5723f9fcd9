// Sign-in states: the list entry of an account, the team's e-mail domains,
// re-reading a state through the program, signing out, and the refresh of
// every known folder.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <shared_mutex>

#include "agent/cli.h"
#include "base/lang.h"
#include "base/text.h"
#include "core/claude_accounts/accounts.h"
#include "core/claude_accounts/accounts_file.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/runtime/kv.h"
#include "core/runtime/timestamps.h"

namespace rz {

namespace {

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

std::vector<std::string> expected_domains(const Core& core, const AccountScope& scope) {
  std::vector<std::string> out;
  if (scope.kind != AccountScope::Kind::team) return out;
  for (const auto& t : session_teams(core)) {
    if (text_member(t, "id") != scope.id) continue;
    auto d = t.find("claudeDomains");
    if (d != t.end() && d->is_array())
      for (const auto& e : *d)
        if (e.is_string()) out.push_back(e.get<std::string>());
    break;
  }
  return out;
}

std::string strip_at(std::string_view d) {
  while (d.starts_with('@')) d.remove_prefix(1);
  return std::string(d);
}

std::string folder_shown(const fs::path& dir) {
  auto home = home_dir();
  if (home) {
    auto rel = dir.lexically_relative(*home);
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return "~/" + path_text(rel);
  }
  return path_text(dir);
}

Json scope_workspace_id(const AccountScope& scope) {
  switch (scope.kind) {
    case AccountScope::Kind::personal:
      return "personal";
    case AccountScope::Kind::team:
      return scope.workspace_id;
    case AccountScope::Kind::workspace:
      return scope.id;
  }
  return "personal";
}

Result<void> store_checked(const Core& core, const fs::path& dir, Json status) {
  status["checkedAt"] = now_timestamp();
  return kv_put_json(*core.store, claude_login_key(dir), status);
}

}  // namespace

bool email_domain_mismatch(const std::optional<std::string>& email,
                           const std::vector<std::string>& expected) {
  if (expected.empty() || !email) return false;
  auto at = email->find('@');
  if (at == std::string::npos) return false;
  const std::string domain = to_ascii_lower(trim_space(std::string_view(*email).substr(at + 1)));
  for (const auto& e : expected) {
    std::string want = to_ascii_lower(strip_at(trim_space(e)));
    if (domain == want) return false;
    if (domain.size() > want.size() && domain.ends_with(want) &&
        domain[domain.size() - want.size() - 1] == '.')
      return false;
  }
  return true;
}

Json claude_accounts_list_view(const Core& core, const AccountScope& scope,
                               const ClaudeAccount& account) {
  Json st = claude_account_status(core, account);
  std::optional<std::string> email = text_member(st, "account");
  if (!email) email = text_member(st, "email");
  std::optional<std::string> plan = text_member(st, "subscription");
  if (!plan) plan = text_member(st, "plan");
  bool logged_in = false;
  if (st.is_object())
    if (auto it = st.find("loggedIn"); it != st.end() && it->is_boolean())
      logged_in = it->get<bool>();
  std::vector<std::string> domains = expected_domains(core, scope);

  Json warnings = Json::array();
  if (auto m = text_member(st, "authMethod"); m && !m->empty() && *m != "claude.ai" &&
                                              *m != "oauth_token" &&
                                              account.kind != ClaudeAccount::Kind::usual)
    warnings.push_back(
        tr("这是 Claude Console（API）登录：它不会按文件夹分开。按用量付费请用带 API key "
           "的自定义模型。",
           "This is a Claude Console (API) login, which isn't kept apart by folders. "
           "For pay-per-use, add a custom model with an API key."));
  if (auto e = text_member(st, "error"); e && e->find("auth status") != std::string::npos)
    warnings.push_back(tr(
        "这个版本的 Claude Code 报告不了登录状态（claude auth status --json）：请更新 Claude Code",
        "This Claude Code can't report its sign-in (claude auth status --json) — "
        "update Claude Code"));

  static constexpr const char* kKinds[] = {"usual", "team", "added"};
  Json out = Json::object();
  out["id"] = account.id;
  out["label"] = account.label;
  out["kind"] = kKinds[static_cast<int>(account.kind)];
  out["space"] = scope_key(scope);
  out["spaceName"] = scope_name(scope);
  out["spaceKind"] = scope.kind == AccountScope::Kind::personal ? "personal" : "team";
  out["workspaceId"] = scope_workspace_id(scope);
  out["configDir"] = account.config_dir ? Json(path_text(*account.config_dir)) : Json(nullptr);
  out["folder"] = account.config_dir ? Json(folder_shown(*account.config_dir)) : Json(nullptr);
  out["loggedIn"] = logged_in;
  out["email"] = text_or_null(email);
  out["plan"] = text_or_null(plan);
  out["expectedDomains"] = domains;
  out["domainMismatch"] = email_domain_mismatch(email, domains);
  out["warnings"] = std::move(warnings);
  auto checked = st.is_object() ? st.find("checkedAt") : st.end();
  out["checkedAt"] = st.is_object() && checked != st.end() ? *checked : Json(nullptr);
  return out;
}

Result<void> claude_domain_check(const Core& core, const AccountScope& scope,
                                 const ClaudeAccount& account) {
  Json entry = claude_accounts_list_view(core, scope, account);
  if (entry["domainMismatch"] != true) return {};
  std::string joined;
  const std::string sep = tr("、", ", ");
  for (const auto& d : entry["expectedDomains"]) {
    if (!d.is_string()) continue;
    if (!joined.empty()) joined += sep;
    joined += "@" + strip_at(d.get<std::string>());
  }
  const std::string email = entry["email"].is_string() ? entry["email"].get<std::string>() : "";
  const std::string name = scope_name(scope);
  std::string message =
      ui_lang() == Lang::en
          ? name + " expects an " + joined + " Claude account — this one is " + email
          : name + " 要求用 " + joined + " 的 Claude 账号——现在登录的是 " + email;
  Json data = Json::object();
  data["account"] = account.id;
  data["label"] = account.label;
  data["workspaceId"] = scope_workspace_id(scope);
  data["team"] = name;
  data["expectedDomains"] = entry["expectedDomains"];
  data["email"] = email;
  return fail(RpcError::make(ErrorCode::claude_domain, std::move(message)).with(std::move(data)));
}

Task<Result<void>> refresh_account_status(CorePtr core, Ctx ctx, ClaudeAccount account) {
  if (!account.config_dir) {
    // The refresh publishes the status itself and never fails.
    if (account.kind == ClaudeAccount::Kind::usual) (void)co_await claude_refresh(core, ctx);
    co_return Result<void>{};
  }
  const fs::path dir = *account.config_dir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) co_return store_checked(*core, dir, Json{{"loggedIn", false}});
  std::optional<std::string> configured = core->prefs.copy().claude_path;
  agent::ClaudeStatus st = co_await agent::claude_cli_status(configured, dir);
  Json j;
  try {
    j = agent::claude_status_json(st);
  } catch (const std::exception& e) {
    co_return fail(invalid_data_error(e.what()));
  }
  co_return store_checked(*core, dir, std::move(j));
}

Task<void> refresh_scope_accounts_task(CorePtr core, Ctx ctx, std::string workspace_id) {
  auto ws = load_member_workspace(*core, workspace_id);
  if (!ws) co_return;
  AccountScope scope = account_scope(*core, *ws);
  for (auto& a : claude_accounts_view(*core, scope)) {
    if (!a.config_dir) continue;
    log_if_failed(co_await refresh_account_status(core, ctx, a),
                  "refreshing the sign-in of " + path_text(*a.config_dir));
  }
  emit_event(*core, ctx, "accounts", Json{{"space", scope_key(scope)}});
}

Task<Result<std::string>> claude_code_path(CorePtr core) {
  if (auto p = text_member(core->claude_status.get(), "path")) co_return *p;
  auto found = co_await agent::find_claude_cli(core->prefs.copy().claude_path);
  if (found) co_return path_text(*found);
  co_return fail(RpcError::make(
      ErrorCode::bad_request,
      tr("这台电脑上没有找到 Claude Code。请安装它，或者在 设置 → 模型 里指定它的路径。",
         "Claude Code wasn't found on this computer. Install it, or set its path in "
         "Settings → Models.")));
}

Task<Result<void>> claude_auth_logout(CorePtr core, fs::path dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) co_return Result<void>{};
  auto program = co_await claude_code_path(core);
  if (!program) co_return fail(program.error());
  // Its outcome is not trusted: the caller reads the status again.
  std::vector<std::string> args{"auth", "logout"};
  agent::ClaudeCli cli{fs::path(*program), dir};
  auto ran = co_await agent::run_claude(std::move(cli), std::move(args), std::chrono::seconds(20));
  if (!ran) spdlog::debug("claude accounts: logout in {}: {}", path_text(dir), ran.error().text());
  co_return Result<void>{};
}

Task<void> refresh_account_folders(CorePtr core, std::optional<std::string> configured) {
  for (const auto& scope : all_account_scopes(*core)) {
    for (const auto& a : claude_accounts_view(*core, scope)) {
      if (!a.config_dir) continue;
      std::error_code ec;
      Json st = Json{{"loggedIn", false}};
      if (fs::is_directory(*a.config_dir, ec)) {
        try {
          st = agent::claude_status_json(
              co_await agent::claude_cli_status(configured, a.config_dir));
        } catch (const std::exception&) {
          continue;
        }
      }
      log_if_failed(store_checked(*core, *a.config_dir, std::move(st)),
                    "storing the sign-in of " + path_text(*a.config_dir));
    }
  }
}

namespace {

// Sign-in variables set in the person's own Claude Code settings: they
// override whatever the program signed in with.
Json settings_warnings() {
  std::vector<std::string> names;
  if (auto home = agent::home_dir()) {
    std::ifstream in(*home / ".claude" / "settings.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = in || !text.empty() ? parse_json(text) : std::nullopt;
    if (v && v->is_object())
      if (auto env = v->find("env"); env != v->end() && env->is_object())
        for (auto it = env->begin(); it != env->end(); ++it)
          if (it.key().starts_with("ANTHROPIC_") || it.key() == "CLAUDE_CODE_OAUTH_TOKEN")
            names.push_back(it.key());
  }
  std::sort(names.begin(), names.end());
  Json out = Json::array();
  for (auto& n : names) out.push_back(n);
  return out;
}

}  // namespace

Task<Result<Json>> claude_refresh(CorePtr core, Ctx ctx) {
  std::optional<std::string> configured;
  {
    Prefs p = core->prefs.copy();
    configured = p.claude_path;
  }
  agent::ClaudeStatus st = co_await agent::claude_cli_status(configured, std::nullopt);
  Json status = agent::claude_status_json(st);
  status["warnings"] = settings_warnings();
  core->claude_status.set(status);
  co_await refresh_account_folders(core, configured);
  emit_event(*core, ctx, "claude", status);
  co_return status;
}

}  // namespace rz
