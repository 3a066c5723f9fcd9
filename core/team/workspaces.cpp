// The workspaces as a whole: the list (with the cloud's team workspaces
// brought into the local store), switching, renaming and the immediate
// sync; the teams of the account on the maker's site and the account
// refresh; and the cloud sync after the account's team list changed.
#include <set>

#include "base/lang.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/account/cloud.h"
#include "core/claude_accounts/accounts.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/runtime/timestamps.h"
#include "core/team/team.h"
#include "core/workspace/active.h"
#include "core/workspace/membership.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "core/workspace/workspace.h"

namespace rz {
namespace {

// Brings the cloud's list of team workspaces into the local store and answers the requests that
// concern a workspace as a whole. ws_list turns each cloud entry into a CloudEntry, reconcile
// gives it a placeholder row until a sync has filled it, and record_team_link puts the team link
// in the stored row first and in the cached record after. The contents of a team workspace come
// from sync_team; only sync_now reports its failure, the other callers go on with what is stored
// locally. The functions share the store, the cache in core->spaces and the teams of the session.
struct CloudEntry {
  std::string id;
  std::optional<std::string> team_id;
  std::string name;
  bool is_admin = false;
  std::string role_id, member_id, role;
  bool can_export = false;
  std::optional<std::uint64_t> member_count;
};

// Does not fail on an entry of the wrong shape: missing texts become empty and missing flags
// false. ws_list then drops the entry if its id is empty.
CloudEntry read_cloud_entry(const Json& e) {
  auto text = [&e](const char* key) { return text_member(e, key); };
  auto flag = [&e](const char* key) { return member_true(e, key); };
  CloudEntry c;
  c.id = text("id").value_or("");
  c.team_id = text("teamId");
  c.name = text("name").value_or(tr("团队", "Team"));
  c.is_admin = flag("isAdmin");
  c.role_id = text("roleId").value_or("");
  c.member_id = text("memberId").value_or("");
  c.role = text("role").value_or("");
  c.can_export = flag("canExport");
  if (e.is_object()) {
    auto it = e.find("memberCount");
    // The signed branch only has to deal with what is not unsigned, so its cast follows a test for
    // zero or more. A negative or fractional count stays unset.
    if (it != e.end() && it->is_number_unsigned())
      c.member_count = it->get<std::uint64_t>();
    else if (it != e.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      c.member_count = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return c;
}

Workspace placeholder(const CloudEntry& c, const std::optional<AccountRec>& account) {
  Workspace ws = Workspace::default_personal();
  ws.team = true;
  // Marks a row that no sync has filled. reconcile looks for a negative version and writes such a
  // row anew from each list.
  ws.version = -1;
  ws.id = c.id;
  ws.name = c.name;
  ws.me.member_id = c.member_id;
  ws.me.role_id = c.role_id;
  ws.me.is_admin = c.is_admin;
  ws.me.user_id = account ? account->user_id : "";
  if (account) ws.me.email = account->email;
  RoleRec role;
  role.id = c.role_id;
  role.name = c.role;
  role.export_right = c.can_export;
  // Replaces the built-in Admin role that default_personal put in, so the member holds only the
  // role the cloud named.
  ws.roles = {std::move(role)};
  ws.member_count = c.member_count;
  return ws;
}

// Brings one entry of the cloud's list into the local store.
Result<void> reconcile(const CorePtr& core, const CloudEntry& c,
                       const std::optional<AccountRec>& account) {
  auto stored = workspace_row_version(*core->store, c.id);
  if (!stored) return fail(stored.error());
  const bool row = stored->has_value();
  // Empty both when there is no row and when the row has no version; row tells the two apart
  // below.
  const std::optional<std::int64_t> version = row ? (*stored)->version : std::nullopt;
  if (row) {
    auto local = load_workspace(*core, c.id);
    // Fills in the user id of a stored record that lacks one and leaves an id already there alone.
    // A record that fails to load is passed over.
    if (local && local->me.user_id.empty() && account && !account->user_id.empty()) {
      local->me.user_id = account->user_id;
      if (auto saved = save_workspace(*core, *local); !saved) return fail(saved.error());
      // Forgotten only after the save, so that the next read takes the new row and not the cached
      // record from before it.
      forget_workspace(core->spaces, c.id);
    }
  }
  // No row or version -1 gets the placeholder; version 7 is left alone, and so is a row without a
  // version, which counts as 0. Synced contents are thus not overwritten by the few fields of a
  // list entry.
  if (!row || version.value_or(0) < 0) {
    if (auto saved = save_workspace(*core, placeholder(c, account)); !saved)
      return fail(saved.error());
    forget_workspace(core->spaces, c.id);
  }
  // Comes last because the link is written into the stored row, which for a new workspace exists
  // only after the save above.
  record_team_link(core, c.id, c.team_id);
  return {};
}

Json view_of(const CorePtr& core, const std::string& id) {
  auto ws = read_workspace(core->spaces, id);
  Json v = workspace_kind_view(*ws);
  ws.drop();
  return v;
}

}  // namespace

std::optional<std::string> team_session_name(const Core& core,
                                             const std::optional<std::string>& team_id) {
  if (!team_id) return std::nullopt;
  for (const auto& t : session_teams(core)) {
    // Compared as JSON values, so an id that is a number or missing does not match and does not
    // throw.
    if (t.is_object() && t.value("id", Json()) == Json(*team_id)) {
      auto n = t.find("name");
      if (n != t.end() && n->is_string()) return n->get<std::string>();
      // The first team with this id settles it: if it has no text name, the answer is empty.
      break;
    }
  }
  return std::nullopt;
}

namespace {

// The team's name a link keeps: the one it holds when the team stays the
// same and the session names none.
std::optional<std::string> linked_name(const Workspace& ws,
                                       const std::optional<std::string>& team_id,
                                       const std::optional<std::string>& session_name) {
  // The condition is the whole "session_name or another team". With "Ops" from the session the
  // result is "Ops"; with no name and the same team it is the name already held; with no name and
  // another team it is empty, so the former team's name does not stay on the new link.
  return session_name || ws.team_id != team_id ? session_name : ws.team_name;
}

bool holds_team_link(const Workspace& ws, const std::optional<std::string>& team_id,
                     const std::optional<std::string>& session_name) {
  return ws.team_id == team_id && ws.team_name == linked_name(ws, team_id, session_name);
}

}  // namespace

bool put_team_link(Workspace& ws, const std::optional<std::string>& team_id,
                   const std::optional<std::string>& session_name) {
  if (holds_team_link(ws, team_id, session_name)) return false;
  // The name must be set before the id: linked_name compares ws.team_id with the new id. Were the
  // id set first, the two would match and the former team's name would be kept.
  ws.team_name = linked_name(ws, team_id, session_name);
  ws.team_id = team_id;
  return true;
}

// Sends one "workspace" event if the stored row or the cached record changed, and none if neither
// did, so listing again does not repeat it. When both changed, the event shows the cached record.
void cache_team_link(const CorePtr& core, const std::string& ws_id,
                     const std::optional<std::string>& team_id,
                     const std::optional<std::string>& session_name,
                     std::optional<Workspace> stored_changed) {
  std::optional<Workspace> changed = std::move(stored_changed);
  auto cached = cached_workspace(core->spaces, ws_id);
  // A cached version that holds the link already is not copied to be put
  // back as it was.
  if (cached && !holds_team_link(*cached->snapshot(), team_id, session_name)) {
    cached->edit([&](Workspace& w) {
      // put_team_link tests the link again inside the edit, since the record may have changed
      // after the snapshot was looked at.
      if (put_team_link(w, team_id, session_name)) changed = w;
    });
  }
  if (!changed) return;
  emit_event(*core, Ctx::background().in_workspace(ws_id), "workspace",
             workspace_kind_view(*changed));
}

void record_team_link(const CorePtr& core, const std::string& ws_id,
                      const std::optional<std::string>& team_id) {
  const auto session_name = team_session_name(*core, team_id);
  // The stored row is changed from what the store holds, never from the
  // cached record: right after a team document was applied the cache is
  // older than the row, and writing it back would undo the document.
  std::optional<Workspace> changed;
  // The row alone: the link is part of the workspace's document.
  if (auto stored = load_workspace_record(*core, ws_id)) {
    if (put_team_link(*stored, team_id, session_name)) {
      // Leaves before the cache is touched, so the cached record and the event do not show a link
      // the store failed to take.
      if (!save_workspace(*core, *stored)) return;
      changed = std::move(*stored);
    }
  }
  cache_team_link(core, ws_id, team_id, session_name, std::move(changed));
}

// Lists the account's personal workspace first, then the plain "personal" one where it applies,
// then the team workspaces. Signed out, only the personal one is listed.
Task<Result<Json>> ws_list(CorePtr core, Ctx ctx) {
  // Read before the cloud call, so the flags set at the end go by the workspace that was active
  // when the request came in.
  const std::string active = current_workspace_id(core->spaces, ctx);
  const std::string personal = personal_workspace_id(*core);
  Json list = Json::array();
  if (load_workspace(*core, personal)) list.push_back(view_of(core, personal));
  auto account = load_account_record(*core);
  if (account) {
    if (personal != "personal") {
      // When the account has a personal workspace of its own, the plain "personal" one is shown
      // only if it holds environments or is the active one.
      if (auto own = load_workspace(*core, "personal");
          own && (!own->envs.empty() || active == "personal")) {
        list.push_back(view_of(core, "personal"));
      }
    }
    auto cloud = co_await cloud_call(core, "GET", "/v1/workspaces");
    // A failed call or an answer that is no array is no error: the list is then made from the team
    // workspaces already stored. A store failure in reconcile does end the request.
    if (cloud && cloud->is_array()) {
      for (const auto& e : *cloud) {
        CloudEntry c = read_cloud_entry(e);
        // An entry without an id, or naming a personal workspace, is no
        // team workspace of this computer.
        if (c.id.empty() || is_personal_id(c.id)) continue;
        if (auto r = reconcile(core, c, account); !r) co_return fail(r.error());
      }
    }
    // Asked for after the loop above, so workspaces that were just given a row are in the list
    // too.
    for (const auto& id : team_workspace_ids(core)) {
      if (!load_workspace(*core, id)) continue;
      list.push_back(view_of(core, id));
    }
  }
  for (auto& v : list) v["active"] = v["id"].is_string() && v["id"] == active;
  co_return list;
}

Task<Result<void>> ws_switch(CorePtr core, Ctx ctx, std::string id) {
  // The three refusals, not loadable, signed out and another account's, come before
  // set_active_workspace, so a refused switch leaves the active workspace as it was.
  auto ws = load_workspace(*core, id);
  if (!ws) co_return fail(ws.error());
  if (ws->team && !load_account_record(*core)) {
    co_return fail(
        RpcError::msg(ErrorCode::signed_out,
                      tr("请先登录 Rivazeru 账号", "Sign in to your Rivazeru account first")));
  }
  if (!workspace_usable_here(core, id)) {
    co_return fail(RpcError::msg(ErrorCode::forbidden,
                                 tr("这个工作区属于另一个 Rivazeru 账号",
                                    "This workspace belongs to another Rivazeru account")));
  }
  std::optional<std::string> screen;
  if (ctx.caller) screen = ctx.caller->screen_id;
  set_active_workspace(core, screen, id);
  // From here on the work is bound to the new workspace by its id, whatever workspace ctx came in
  // with.
  const Ctx scoped = ctx.in_workspace(id);
  if (ws->team) {
    // Awaited before the events, so that they carry the synced state. The result is dropped on
    // purpose: without the cloud the switch still succeeds on the local copy.
    auto synced = co_await sync_team(core, scoped, true);
    (void)synced;
  }
  {
    auto cur = current_workspace(core->spaces, scoped);
    Json view = workspace_kind_view(*cur);
    // The handle is let go before the event is sent, and the view is already a separate value.
    cur.drop();
    emit_event(*core, scoped, "workspace", std::move(view));
  }
  // If the tree cannot be built its event is left out, and the switch still counts as done.
  if (auto tree = tree_get(core, scoped)) emit_event(*core, scoped, "tree", std::move(*tree));
  if (ws->team) {
    // Runs on its own, so the answer to the switch does not wait for the accounts.
    spawn_detached(core->work, core->executor,
                   refresh_scope_accounts_task(core, scoped.for_spawn(), id),
                   "the Claude Code accounts of a workspace");
  }
  co_return Result<void>{};
}

namespace {

// The current workspace's id, team flag and the Admin gate's refusal.
struct RenameTarget {
  std::string id;
  bool team = false;
  std::optional<RpcError> refused;
};

// Copies out what ws_rename needs, so that no handle on the workspace is held while it waits for
// the cloud.
RenameTarget rename_target(const CorePtr& core, const Ctx& ctx) {
  auto ws = current_workspace(core->spaces, ctx);
  RenameTarget t{ws->id, ws->team, std::nullopt};
  // Filled for a personal workspace as well if the gate refuses it; ws_rename looks at it only
  // when team is set.
  if (auto admin = require_team_admin(*ws); !admin) t.refused = admin.error();
  ws.drop();
  return t;
}

// Sets the name under the workspace's write lock, and in the stored row:
// the cached record shows the role policy in force, the row keeps the team
// document's word.
Result<void> rename_locally(const CorePtr& core, const std::string& id, const std::string& name) {
  {
    workspace_handle(core->spaces, id)->edit([&](Workspace& w) { w.name = name; });
  }
  auto stored = load_workspace_record(*core, id);
  if (!stored) return fail(std::move(stored.error()));
  stored->name = name;
  return save_workspace(*core, *stored);
}

Json current_view(const CorePtr& core, const Ctx& ctx) {
  auto ws = current_workspace(core->spaces, ctx);
  Json view = workspace_kind_view(*ws);
  ws.drop();
  return view;
}

}  // namespace

Task<Result<Json>> ws_rename(CorePtr core, Ctx ctx, std::string name) {
  // "  Ops " is stored as "Ops", and a name of blanks only is refused like an empty one.
  const std::string trimmed(trim_space(name));
  if (trimmed.empty()) {
    co_return fail(RpcError::msg(ErrorCode::bad_request, tr("名字不能为空", "Name is required")));
  }
  const RenameTarget target = rename_target(core, ctx);
  if (target.team) {
    if (target.refused) co_return fail(*target.refused);
    Json body = Json::object();
    body["name"] = trimmed;
    // The cloud is asked first. If it refuses, the function returns before rename_locally, and the
    // local name stays as it was.
    auto patched =
        co_await cloud_call(core, "PATCH", "/v1/workspaces/" + url_encode(target.id), body);
    if (!patched) co_return fail(patched.error());
  }
  if (auto saved = rename_locally(core, target.id, trimmed); !saved) co_return fail(saved.error());
  if (target.team) {
    auto synced = co_await sync_team(core, ctx, true);
    (void)synced;
  }
  // Built after the sync, so the answer and the event show the name the workspace holds by then.
  Json view = current_view(core, ctx);
  emit_event(*core, ctx, "workspace", view);
  co_return view;
}

Task<Result<Json>> sync_now(CorePtr core, Ctx ctx) {
  auto changed = co_await sync_team(core, ctx, true);
  if (!changed) co_return fail(changed.error());
  co_return Json{{"at", now_timestamp()}, {"changed", *changed}};
}

Task<Result<Json>> account_refresh(CorePtr core, Ctx ctx) {
  // Done before ws_list, whose cloud call and session team names would otherwise rest on the
  // session held so far.
  if (load_account_record(*core)) forget_cloud_session(*core);
  auto list = co_await ws_list(core, ctx);
  if (!list) co_return fail(list.error());
  bool team = false;
  {
    auto ws = current_workspace(core->spaces, ctx);
    team = ws->team;
    // Dropped before the sync below, so the handle is not held while sync_team works on the
    // workspace.
    ws.drop();
  }
  if (team) {
    auto synced = co_await sync_team(core, ctx, false);
    (void)synced;
  }
  co_return std::move(*list);
}

Task<Result<Json>> bw_teams(CorePtr core, Ctx ctx) {
  (void)ctx;
  // Being signed out is an answer and not an error: available is false and the list is empty.
  if (!signed_in_token(*core)) co_return Json{{"available", false}, {"teams", Json::array()}};
  auto answer = co_await site_team_request(core, "GET", "/api/teams");
  if (!answer) co_return fail(answer.error());
  auto linked = local_team_workspace_ids(*core);
  Json teams = Json::array();
  // Points into answer, which must outlive the loop. An answer without an array of teams leaves it
  // null and gives an empty list.
  const Json* list = nullptr;
  if (answer->is_object()) {
    auto it = answer->find("teams");
    if (it != answer->end() && it->is_array()) list = &*it;
  }
  if (list) {
    for (const auto& t : *list) {
      // Gives null for a missing key and for an entry that is no object, so an odd entry still
      // yields a row with the full set of keys.
      auto member = [&t](const char* key) {
        if (!t.is_object()) return Json(nullptr);
        return t.value(key, Json(nullptr));
      };
      Json id = member("id");
      std::string id_text = id.is_string() ? id.get<std::string>() : "";
      Json role = member("role");
      Json out = Json::object();
      out["id"] = id_text;
      out["name"] = member("name");
      out["slug"] = member("slug");
      out["role"] = role;
      out["members"] = member("members");
      out["canManage"] = role == Json("owner") || role == Json("admin");
      // A team without a text id is not looked up, and its workspaceId is null, as for a team no
      // local workspace is linked to.
      auto ws = id_text.empty() ? linked.end() : linked.find(id_text);
      out["workspaceId"] = ws == linked.end() ? Json(nullptr) : Json(ws->second);
      teams.push_back(std::move(out));
    }
  }
  co_return Json{{"available", true}, {"teams", std::move(teams)}};
}

Task<void> cloud_sync_task(CorePtr core) {
  std::set<std::string> ids;
  for (const auto& t : session_teams(*core)) {
    if (t.is_object()) {
      auto id = t.find("id");
      if (id != t.end() && id->is_string()) ids.insert(id->get<std::string>());
    }
  }
  for (const auto& [team_id, ws_id] : local_team_workspace_ids(*core)) {
    if (!load_workspace(*core, ws_id)) continue;
    // Only workspaces whose team is no longer in the session are synced. With t1 in the session
    // and local links t1 to w1 and t2 to w2, only w2 is.
    if (ids.contains(team_id)) continue;
    // One failed sync does not stop the loop; the remaining workspaces still get their turn.
    auto synced = co_await sync_team(core, Ctx::background().in_workspace(ws_id), false);
    (void)synced;
  }
}

}  // namespace rz
