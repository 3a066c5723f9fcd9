// The Claude Code side of the model menu: agent.models, which reads the
// status the sign-in refresh (core/claude_accounts/status.cpp) keeps.
#include <algorithm>
#include <shared_mutex>

#include "agent/cli.h"
#include "base/lang.h"
#include "core/agent/agent.h"
#include "core/agent/models.h"
#include "core/claude_accounts/accounts.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/workspace/scope.h"

namespace rz {

// Gathers the state of Claude Code and the account in effect, then one row per model, then the
// space the account belongs to. It has no failing return: what stands in the way of a model goes
// into its `reason`, while `available` says whether it can be used.
Task<Result<Json>> agent_models(CorePtr core, Ctx ctx) {
  Json status = core->claude_status.get();
  bool installed = member_true(status, "installed");
  bool logged_in = member_true(status, "loggedIn");
  Json reason = nullptr;
  const std::string not_found =
      tr("没有找到 Claude Code：先安装它", "Claude Code wasn't found: install it first");
  if (!installed)
    reason = not_found;
  else if (!logged_in)
    reason = tr("Claude Code 还没登录：在终端运行 claude 登录",
                "Claude Code isn't signed in: run claude in a terminal to sign in");
  std::string ws_id;
  bool team = false;
  // Copied out so that the handle from current_workspace ends with this block and isn't held
  // through the calls below.
  Workspace ws_copy;
  {
    auto ws = current_workspace(core->spaces, ctx);
    ws_id = ws->id;
    team = ws->team;
    ws_copy = *ws;
  }
  Json choice = resolve_agent_choice(core, ctx);
  ScopedAccount selected = select_claude_account(*core, ws_copy, choice);
  Json accounts = Json::array();
  for (const auto& a : claude_accounts_view(*core, selected.scope))
    accounts.push_back(claude_accounts_list_view(*core, selected.scope, a));
  // Decides `available` for the Claude rows. For an account other than the usual one it also
  // replaces the reason: with `loggedIn` false but a team account signed in, the reason goes back
  // to null. Without the program installed, not_found stays.
  const bool account_in = claude_account_logged_in(*core, selected.account);
  // An added or team account speaks for itself; the usual login is the
  // program's own sign-in.
  if (installed && selected.account.kind != ClaudeAccount::Kind::usual)
    reason =
        account_in
            ? Json(nullptr)
            : Json(tr(
                  "Claude 账号「" + selected.account.label + "」还没登录：在模型菜单里点它登录",
                  selected.account.label +
                      "'s Claude account isn't signed in — pick it in the model menu to sign in"));
  Json models = Json::array();
  static constexpr std::pair<const char*, const char*> kClaude[] = {
      {"fable", "Fable"}, {"opus", "Opus"}, {"sonnet", "Sonnet"}, {"haiku", "Haiku"}};
  // The four rows share one availability and one reason, since they depend on the same program and
  // account.
  for (auto [id, label] : kClaude) {
    Json row = Json::object();
    row["id"] = id;
    row["label"] = label;
    row["kind"] = "claude";
    row["available"] = installed && account_in;
    row["reason"] = reason;
    models.push_back(std::move(row));
  }
  Json custom = Json::array();
  for (auto& rec : list_custom_models(*core)) {
    Json row = Json::object();
    row["id"] = rec.is_object() && rec.contains("id") ? rec["id"] : Json(nullptr);
    row["label"] = rec.is_object() && rec.contains("name") ? rec["name"] : Json(nullptr);
    row["kind"] = "custom";
    // A record without a text `runner` counts as direct, which doesn't need Claude Code installed.
    auto r = rec.is_object() ? rec.find("runner") : rec.end();
    std::string runner =
        rec.is_object() && r != rec.end() && r->is_string() ? r->get<std::string>() : "direct";
    row["runner"] = runner;
    // The missing key is tested first, so a model lacking both key and program asks for the key.
    if (!member_true(rec, "hasKey")) {
      row["available"] = false;
      row["reason"] = tr("还没有填 API key", "No API key yet");
    } else if (runner == "claude" && !installed) {
      row["available"] = false;
      row["reason"] = not_found;
    } else {
      row["available"] = true;
      row["reason"] = nullptr;
    }
    models.push_back(std::move(row));
    // The record goes out whole beside its row, in the same order.
    custom.push_back(rec);
  }
  Json out = Json::object();
  out["claude"] = status;
  out["claudeLabel"] = selected.account.label;
  out["models"] = std::move(models);
  out["custom"] = std::move(custom);
  out["accounts"] = std::move(accounts);
  out["account"] = selected.account.id;
  Json space = Json::object();
  // Key and name come from the selected account's scope, kind and workspaceId from the current
  // workspace.
  space["key"] = scope_key(selected.scope);
  space["kind"] = team ? "team" : "personal";
  space["name"] = scope_name(selected.scope);
  space["workspaceId"] = ws_id;
  out["space"] = std::move(space);
  co_return out;
}

}  // namespace rz
