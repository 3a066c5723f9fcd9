// The accounts.* methods: listing, adding, signing in and out, re-reading,
// renaming and removing Claude Code accounts.
//
// A sign-out is only believed once the program, asked again, says the
// folder is signed out: a key that the folder's own settings carry survives
// `auth logout`, and such an account is neither reported as signed out nor
// removed.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/lang.h"
#include "core/account/account.h"
#include "core/claude_accounts/accounts.h"
#include "core/claude_accounts/accounts_file.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/runtime/kv.h"
#include "core/runtime/timestamps.h"
#include "core/workspace/scope.h"

namespace rz {

namespace {

// Takes the scope out as a value and drops the hold on the workspace before returning, so the
// caller works on without it.
AccountScope current_scope(const CorePtr& core, const Ctx& ctx) {
  auto ws = current_workspace(core->spaces, ctx);
  AccountScope scope = account_scope(*core, *ws);
  ws.drop();
  return scope;
}

// A missing or empty id means the request's current workspace; any other id goes through
// load_member_workspace, whose error is passed on. The current one is copied because its hold is
// dropped before the caller uses it.
Result<Workspace> request_workspace_copy(const CorePtr& core, const Ctx& ctx,
                                         const std::optional<std::string>& workspace_id) {
  if (workspace_id && !workspace_id->empty()) return load_member_workspace(*core, *workspace_id);
  auto ws = current_workspace(core->spaces, ctx);
  Workspace copy = *ws;
  ws.drop();
  return copy;
}

RpcError bad(std::string_view zh, std::string_view en) {
  return RpcError::make(ErrorCode::bad_request, tr(zh, en));
}

RpcError no_home() { return bad("找不到你的主文件夹", "Couldn't find your home folder"); }

RpcError change_failed(const std::string& cause) {
  return RpcError::make(ErrorCode::bad_request,
                        tr("没能改 ~/.rivazeru/claude-accounts.json：",
                           "Couldn't change ~/.rivazeru/claude-accounts.json: ") +
                            cause);
}

// The managed-settings file that forces one sign-in for every folder, with
// the keys that do it.
std::optional<std::string> managed_settings_note() {
  for (const char* file : {"/etc/claude-code/managed-settings.json"}) {
    std::ifstream in(file, std::ios::binary);
    // A file that can't be opened, isn't JSON or isn't an object counts as forcing nothing.
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = parse_json(ss.str());
    if (!doc || !doc->is_object()) continue;
    std::string keys;
    for (const char* k : {"forceLoginOrgUUID", "forceLoginMethod"}) {
      auto it = doc->find(k);
      // A key set to null doesn't count as set. With forceLoginOrgUUID null and forceLoginMethod
      // given, the note names only forceLoginMethod; with both given it reads "forceLoginOrgUUID,
      // forceLoginMethod".
      if (it == doc->end() || it->is_null()) continue;
      if (!keys.empty()) keys += ", ";
      keys += k;
    }
    if (keys.empty()) continue;
    return ui_is_english() ? "Claude Code's managed settings on this computer (" +
                                 std::string(file) + ") force the sign-in for every folder (" +
                                 keys + "): accounts can't be kept apart per team"
                           : "这台电脑上 Claude Code 的托管设置（" + std::string(file) +
                                 "）对所有文件夹强制了登录（" + keys + "）：不能按团队分开账号";
  }
  return std::nullopt;
}

// Stored entries carry the bare id, while accounts are addressed with a five-character prefix:
// "acct:ab12cd34" becomes "ab12cd34". An id without the prefix is returned unchanged.
std::string entry_id_of(const std::string& account_id) {
  return account_id.starts_with("acct:") ? account_id.substr(5) : account_id;
}

// Applies `change` to the workspace-scope list under its key and stores it.
Result<void> change_ws_list(const Core& core, const std::string& ws_id,
                            const std::function<void(Json&)>& change) {
  const std::string key = "claude_ws_accounts:" + ws_id;
  Json list = kv_get<Json>(*core.store, key).value_or(Json::array());
  // Callbacks may rely on getting an array: a missing value starts as an empty list, and a stored
  // value of another type is replaced by one. The list is stored again even when the callback
  // changed nothing.
  if (!list.is_array()) list = Json::array();
  change(list);
  return kv_put_json(*core.store, key, list);
}

// Applies `change` to the file entry of the account, when the file has it.
Result<void> change_file_entry(const std::string& entry_id,
                               const std::function<void(Json& list, std::size_t index)>& change) {
  // Reads the document afresh, changes it in memory and saves it whole. An unreadable file ends
  // here with an error, before anything could be written over it.
  auto home = home_dir();
  if (!home) return fail(RpcError::make(ErrorCode::bad_request, "no home folder"));
  auto doc = read_claude_accounts(*home);
  if (!doc) return fail(change_failed(unreadable_registry_text(*home)));
  auto pos = locate_account_entry(*doc, entry_id);
  // An entry that is no longer in the file counts as success and nothing is saved, so a rename or
  // removal of an entry that has just vanished doesn't fail.
  if (!pos) return {};
  Json* list = scope_accounts_array(*doc, pos->team);
  // The callbacks index the list without checking, so the position is verified here first.
  if (!list || pos->index >= list->size()) return {};
  change(*list, pos->index);
  // Fills in a version only where there is none or it is null; an existing number is kept.
  if (!doc->contains("version") || (*doc)["version"].is_null()) (*doc)["version"] = 1;
  if (auto saved = claude_accounts_save(*home, *doc); !saved)
    return fail(change_failed(saved.error()));
  return {};
}

// Call this after the change is stored. It builds the account's list entry once, announces it as
// an "accounts" event and returns the same entry as the answer, so listeners and the caller see
// the same state.
Json entry_after(const CorePtr& core, const Ctx& ctx, const ScopedAccount& found) {
  Json entry = claude_accounts_list_view(*core, found.scope, found.account);
  emit_event(*core, ctx, "accounts", entry);
  return entry;
}

}  // namespace

Result<Json> accounts_list(const CorePtr& core, const Ctx& ctx) {
  AccountScope current = current_scope(core, ctx);
  std::vector<AccountScope> scopes = all_account_scopes(*core);
  // By key: another workspace of the same online team is the same scope.
  auto same = [&](const AccountScope& s) { return scope_key(s) == scope_key(current); };
  // The current scope may be absent from the collected ones; it is then added, so the answer
  // always has a space marked as current.
  bool listed = false;
  for (const auto& s : scopes) listed = listed || same(s);
  if (!listed) scopes.push_back(current);
  // Brings the current scope to the front and keeps the order of the others: A, B, C with C
  // current becomes C, A, B.
  std::stable_partition(scopes.begin(), scopes.end(), same);

  Json spaces = Json::array();
  for (const auto& s : scopes) {
    Json accounts = Json::array();
    for (const auto& a : claude_accounts_view(*core, s))
      accounts.push_back(claude_accounts_list_view(*core, s, a));
    Json o = Json::object();
    o["key"] = scope_key(s);
    o["kind"] = s.kind == AccountScope::Kind::personal ? "personal" : "team";
    o["name"] = scope_name(s);
    // For an online team `id` is the team's own id, so the workspace's id comes from
    // `workspace_id`; for a workspace without an online team `id` is already the workspace's.
    o["workspaceId"] = s.kind == AccountScope::Kind::personal ? "personal"
                       : s.kind == AccountScope::Kind::team   ? s.workspace_id
                                                              : s.id;
    o["current"] = same(s);
    o["accounts"] = std::move(accounts);
    spaces.push_back(std::move(o));
  }
  Json warnings = Json::array();
  if (auto note = managed_settings_note()) warnings.push_back(*note);
  Json out = Json::object();
  out["spaces"] = std::move(spaces);
  out["warnings"] = std::move(warnings);
  // A missing note reads as false. accounts_sign_in deletes it when a sign-in to the usual account
  // is started.
  out["tokenRemoved"] = kv_get<bool>(*core->store, "claude_token_removed").value_or(false);
  out["signedIn"] = load_account_record(*core).has_value();
  return out;
}

// An explicit account id wins and is returned as given, without checking that it exists; the
// methods that take it look it up themselves. An empty or non-string account falls through to the
// workspace.
Result<std::string> account_target(const CorePtr& core, const Ctx&, const Json& params) {
  if (params.is_object()) {
    if (auto a = params.find("account");
        a != params.end() && a->is_string() && !a->get<std::string>().empty())
      return a->get<std::string>();
    if (auto w = params.find("workspaceId"); w != params.end() && w->is_string()) {
      auto ws = load_member_workspace(*core, w->get<std::string>());
      if (!ws) return fail(ws.error());
      // The first account of the workspace's view stands for the workspace; front() needs that
      // view to hold at least one.
      return claude_accounts_view(*core, account_scope(*core, *ws)).front().id;
    }
  }
  return fail(RpcError::make(ErrorCode::bad_request, "missing account"));
}

Task<Result<Json>> accounts_add(CorePtr core, Ctx ctx, std::optional<std::string> workspace_id,
                                std::string label_in, bool link_usual) {
  // The label, the workspace and the home folder are settled before anything is stored, so a
  // refusal at these steps leaves no entry and no folder behind.
  auto label = normalize_account_label(label_in);
  if (!label) co_return fail(label.error());
  auto ws = request_workspace_copy(core, ctx, workspace_id);
  if (!ws) co_return fail(ws.error());
  AccountScope scope = account_scope(*core, *ws);
  auto home = home_dir();
  if (!home) co_return fail(no_home());
  // Ids and folders of the accounts kept in key-value rows. The accounts file doesn't list them,
  // so both branches below need them to avoid giving out one twice.
  WsReserved reserved = ws_reserved_accounts(*core);

  std::string entry_id;
  fs::path dir;
  // Accounts of a workspace without an online team go into its key-value list; personal and
  // online-team accounts go into the accounts file. Renaming and removing split on the same
  // condition and must stay in step with this.
  if (scope.kind == AccountScope::Kind::workspace) {
    Json doc = claude_accounts_or_default(*home);
    std::vector<std::string> ids = all_account_ids(doc);
    ids.insert(ids.end(), reserved.ids.begin(), reserved.ids.end());
    std::vector<fs::path> dirs = all_config_dirs(doc);
    dirs.insert(dirs.end(), reserved.dirs.begin(), reserved.dirs.end());
    // The workspace's own folder is reserved too, so that an added account can't be given the
    // folder of the first one.
    if (auto own = ws_config_dir(*core, scope.id, scope.name)) dirs.push_back(*own);
    entry_id = new_account_id(ids);
    // For a workspace "Red Team" and the label "Work" this gives ~/.claude-red-team-work, or
    // ~/.claude-red-team-work-2 when that one is taken or already on the disk.
    dir = free_account_folder(
        *home, folder_slug(scope.name, "team") + "-" + folder_slug(*label, "account"), dirs);
    Json e = Json::object();
    e["id"] = entry_id;
    e["label"] = *label;
    e["configDir"] = path_text(dir);
    // The entry holds the folder as text from path_text, while `dir` keeps the real path for the
    // steps below.
    auto stored = change_ws_list(*core, scope.id, [&](Json& list) { list.push_back(e); });
    if (!stored) co_return fail(stored.error());
  } else {
    std::optional<OnlineTeam> team;
    if (scope.kind == AccountScope::Kind::team) team = OnlineTeam{scope.id, scope.name, scope.slug};
    auto added = record_added_account(*home, team, *label, reserved.ids, reserved.dirs);
    if (!added)
      co_return fail(RpcError::make(ErrorCode::bad_request,
                                    tr("没能记到 ~/.rivazeru/claude-accounts.json：",
                                       "Couldn't record it in ~/.rivazeru/claude-accounts.json: ") +
                                        added.error()));
    entry_id = added->id;
    dir = added->config_dir;
  }
  std::error_code ec;
  // A folder that already exists is no error here; `ec` is set only when the folder can't be made.
  fs::create_directories(dir, ec);
  if (ec) co_return fail(io_error_to_rpc(ec.message()));
  if (link_usual) link_usual_claude_items(dir, usual_claude_dir(*home));
  // Gives the new account a definite signed-out status without running the program. The record is
  // keyed by folder, not by account id, and accounts_remove deletes it under the same key.
  Json signed_out = Json::object();
  signed_out["loggedIn"] = false;
  signed_out["checkedAt"] = now_timestamp();
  if (auto put = kv_put_json(*core->store, claude_login_key(dir), signed_out); !put)
    co_return fail(put.error());
  // The account is put together by hand instead of being looked up again; the "acct:" prefix has
  // to match what entry_id_of strips.
  ScopedAccount made{scope,
                     ClaudeAccount{"acct:" + entry_id, *label, dir, ClaudeAccount::Kind::added}};
  co_return entry_after(core, ctx, made);
}

Task<Result<Json>> accounts_sign_in(CorePtr core, Ctx, std::string account) {
  auto found = find_claude_account(*core, account);
  if (!found) co_return fail(found.error());
  const ClaudeAccount& a = found->account;
  // The folder is prepared before the program first runs in it. Only the usual account may go on
  // without a folder; for the other kinds a missing one is answered as a missing home folder.
  if (a.config_dir)
    prepare_account_config_dir(*a.config_dir);
  else if (a.kind != ClaudeAccount::Kind::usual)
    co_return fail(no_home());
  auto program = co_await claude_code_path(core);
  if (!program) co_return fail(program.error());
  SignInConsole console = sign_in_console(fs::path(*program), a.config_dir, find_terminal());
  // Shared by both ways the console can fail, no command to start and a failed start. The message
  // contains the command, so the person can still sign in by hand.
  auto cant = [&] {
    return RpcError::make(ErrorCode::bad_request,
                          tr("打不开终端。请自己在终端里运行：",
                             "Couldn't open a terminal. Run this in one yourself: ") +
                              console.shown);
  };
  if (console.command.program.empty()) co_return fail(cant());
  auto child = agent::Child::start(core->executor, console.command);
  if (!child) {
    spdlog::warn("claude accounts: sign-in console: {}", child.error());
    co_return fail(cant());
  }
  // The console lives on its own; this only reaps it when it closes.
  spawn_detached(
      core->work, core->executor,
      [](std::unique_ptr<agent::Child> c) -> Task<void> {
        (void)co_await c->wait();
      }(std::move(*child)),
      "sign-in console");
  // Starting a sign-in to the usual account withdraws the note that accounts_list reports as
  // tokenRemoved. The console is already open by now, so a failure to delete it is only logged.
  if (a.kind == ClaudeAccount::Kind::usual)
    log_if_failed(kv_delete(*core->store, "claude_token_removed"),
                  "clearing the note of the removed Claude token");
  // The answer comes as soon as the console has started and says nothing about whether the sign-in
  // succeeded; accounts_status has to be called to learn that.
  co_return Json{{"command", console.shown}};
}

Task<Result<Json>> accounts_status(CorePtr core, Ctx ctx, std::string account) {
  auto found = find_claude_account(*core, account);
  if (!found) co_return fail(found.error());
  // The refresh must finish before entry_after builds the entry, or the event and the answer would
  // carry the earlier status.
  if (auto r = co_await refresh_account_status(core, ctx, found->account); !r)
    co_return fail(r.error());
  co_return entry_after(core, ctx, *found);
}

Task<Result<Json>> accounts_sign_out(CorePtr core, Ctx ctx, std::string account) {
  auto found = find_claude_account(*core, account);
  if (!found) co_return fail(found.error());
  // Refused before the logout runs, so the usual login is never touched from here, even when it
  // has a folder.
  if (!found->account.config_dir || found->account.kind == ClaudeAccount::Kind::usual)
    co_return fail(bad("平时的登录是你自己的 Claude Code 登录：请在 Claude Code 里退出",
                       "Your usual login is Claude Code's own — sign out of it in Claude Code"));
  if (auto out = co_await claude_auth_logout(core, *found->account.config_dir); !out)
    co_return fail(out.error());
  // Asks the program again instead of trusting the logout's own success. This also sends the
  // "accounts" event, so listeners learn the real state even when the sign-out didn't take.
  auto entry = co_await accounts_status(core, ctx, account);
  if (!entry) co_return entry;
  // The error carries the fresh entry, so the caller can show the account as still signed in
  // without another request.
  if ((*entry)["loggedIn"] == true)
    co_return fail(
        RpcError::make(ErrorCode::sign_out_failed,
                       tr("退出没有生效：这个文件夹里的 Claude Code "
                          "仍然是登录状态（可能是它的设置里带着 API key）",
                          "Signing out didn't take: Claude Code still reports this folder as "
                          "signed in (its settings may carry an API key)"))
            .with(std::move(*entry)));
  co_return entry;
}

Task<Result<Json>> accounts_rename(CorePtr core, Ctx ctx, std::string account,
                                   std::string label_in) {
  auto label = normalize_account_label(label_in);
  if (!label) co_return fail(label.error());
  auto found = find_claude_account(*core, account);
  if (!found) co_return fail(found.error());
  // Only added accounts have a stored label to change; the usual login and a team's first account
  // are refused.
  if (found->account.kind != ClaudeAccount::Kind::added)
    co_return fail(bad("这个账号的名字不能改", "This account's name can't be changed"));
  const std::string entry_id = entry_id_of(account);
  Result<void> changed;
  if (found->scope.kind == AccountScope::Kind::workspace) {
    changed = change_ws_list(*core, found->scope.id, [&](Json& list) {
      // Matches by id, not by position. When no entry matches, the list is stored unchanged and
      // the rename still counts as done.
      for (auto& e : list)
        if (e.is_object() && e.contains("id") && e["id"] == entry_id) e["label"] = *label;
    });
  } else {
    changed = change_file_entry(entry_id, [&](Json& list, std::size_t i) {
      if (list[i].is_object()) list[i]["label"] = *label;
    });
  }
  if (!changed) co_return fail(changed.error());
  // `found` was looked up before the change and still has the old label; without this line the
  // event and the answer would show the old name.
  found->account.label = *label;
  co_return entry_after(core, ctx, *found);
}

Task<Result<Json>> accounts_remove(CorePtr core, Ctx ctx, std::string account, bool delete_folder) {
  auto found = find_claude_account(*core, account);
  if (!found) co_return fail(found.error());
  const ClaudeAccount& a = found->account;
  if (a.kind == ClaudeAccount::Kind::usual)
    co_return fail(bad("平时的登录不能移除：要退出请在 Claude Code 里退出",
                       "Your usual login can't be removed — sign out of it in Claude Code"));
  if (a.kind == ClaudeAccount::Kind::team) {
    const std::string name = scope_name(found->scope);
    co_return fail(RpcError::make(
        ErrorCode::bad_request,
        ui_is_english() ? name + "'s first Claude account can't be removed, only signed out"
                        : name + " 的第一个 Claude 账号不能移除，只能退出"));
  }
  // Without a folder there is nothing to sign out of, so the removal stops before any change.
  if (!a.config_dir) co_return fail(RpcError::make(ErrorCode::bad_request, "no folder"));
  const fs::path dir = *a.config_dir;

  // The sign-out comes before the entry is dropped: if it fails, the account is still listed and
  // the removal can be tried again.
  auto out = co_await claude_auth_logout(core, dir);
  if (!out) {
    const Json status = core->claude_status.get();
    auto it = status.find("installed");
    // Only an explicit false means the program isn't installed. A missing or null "installed"
    // counts as not known, and the failed logout then stops the removal.
    const bool not_installed = status.is_object() && it != status.end() && *it == false;
    if (!not_installed) co_return fail(out.error());
    // Without the program neither a logout nor a status check can run, so the account is removed
    // with just this warning and the check in the other branch is skipped.
    spdlog::warn("removing {} without signing out: {}", account, out.error().message);
  } else {
    // Forgetting an account whose folder still holds a sign-in would leave
    // that sign-in behind unseen.
    if (auto r = co_await refresh_account_status(core, ctx, a); !r) co_return fail(r.error());
    if (claude_account_logged_in(*core, a))
      co_return fail(
          RpcError::make(
              ErrorCode::sign_out_failed,
              tr("这个账号还没退出：Claude Code 仍然报告它的文件夹是登录状态，所以没有移除。",
                 "This account is still signed in: Claude Code still reports its folder "
                 "as signed in, so it was not removed."))
              .with(claude_accounts_list_view(*core, found->scope, a)));
  }

  // From here on the removal is carried out in order: the entry, the sign-in record, then the
  // folder if asked for. A failure to drop the entry returns before the other two are touched.
  const std::string entry_id = entry_id_of(account);
  Result<void> dropped;
  if (found->scope.kind == AccountScope::Kind::workspace) {
    dropped = change_ws_list(*core, found->scope.id, [&](Json& list) {
      // Rebuilds the list from the entries that don't match, in their order. Elements that aren't
      // objects or have no id are kept, and entries sharing the id all go: ids a, b, a without a
      // leave b.
      Json kept = Json::array();
      for (auto& e : list)
        if (!(e.is_object() && e.contains("id") && e["id"] == entry_id))
          kept.push_back(std::move(e));
      list = std::move(kept);
    });
  } else {
    dropped = change_file_entry(entry_id, [](Json& list, std::size_t i) {
      // The index comes from the same document that is being changed and has been checked against
      // the list's size by change_file_entry.
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    });
  }
  if (!dropped) co_return fail(dropped.error());
  log_if_failed(kv_delete(*core->store, claude_login_key(dir)),
                "forgetting the sign-in of " + path_text(dir));
  // Stays false when deletion wasn't asked for, when there is no home folder, or when
  // delete_account_folder refuses the path. None of these fails the request, as the account itself
  // is already gone.
  bool deleted = false;
  if (delete_folder)
    if (auto home = home_dir()) deleted = delete_account_folder(*home, dir);
  // The entry no longer exists, so the event carries just the removed id, in the form it was
  // requested, instead of the full entry the other methods send.
  emit_event(*core, ctx, "accounts", Json{{"removed", account}});
  Json answer = Json::object();
  answer["removed"] = account;
  answer["folderDeleted"] = deleted;
  // The path is returned in either case, so the caller can tell the person where a folder that was
  // kept still lies.
  answer["configDir"] = path_text(dir);
  co_return answer;
}

}  // namespace rz
