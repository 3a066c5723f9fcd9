// Loading a workspace from the store, the personal workspace id, and the
// stored choice of the active workspace.
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "base/lang.h"
#include "core/workspace/workspace.h"

namespace rz {
namespace {

// Turns stored rows into a `Workspace`: `load_workspace` reads the workspace row, hands its JSON
// text to `apply_document`, then appends the environments from their own table. `text_member` is
// the guard underneath, reading a missing or non-string member as none. Loading keeps nothing
// between calls and returns a fresh value that the caller owns. The other two functions stand
// apart from it: one derives the personal id from the account record, the other writes the active
// choice to memory first and then to the store.
std::optional<std::string> text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Fills the fields the core's views read from a stored workspace document;
// members of the wrong type keep their defaults.
void apply_document(Workspace& ws, const Json& doc) {
  // An array or a scalar here leaves `ws` exactly as it came in, which for `load_workspace` means
  // the personal defaults.
  if (!doc.is_object()) return;
  if (auto v = text_member(doc, "name")) ws.name = *v;
  // Unlike the name above, these two are assigned even when absent, so a document without them
  // clears whatever the record held.
  ws.team_id = text_member(doc, "teamId");
  ws.team_name = text_member(doc, "teamName");
  // A count of 5 is taken, while -1, 5.0 or "5" leaves the default.
  if (auto it = doc.find("memberCount"); it != doc.end() && it->is_number_unsigned()) {
    ws.member_count = it->get<std::uint64_t>();
  }
  if (auto it = doc.find("me"); it != doc.end() && it->is_object()) {
    if (auto v = text_member(*it, "memberId")) ws.me.member_id = *v;
    if (auto v = text_member(*it, "roleId")) ws.me.role_id = *v;
    if (auto v = text_member(*it, "email")) ws.me.email = *v;
    if (auto v = text_member(*it, "userId")) ws.me.user_id = *v;
    if (auto a = it->find("isAdmin"); a != it->end() && a->is_boolean()) ws.me.is_admin = *a;
  }
  if (auto it = doc.find("roles"); it != doc.end() && it->is_array()) {
    // The roles already in the record go only once the document brings an array: an empty array
    // leaves no roles, a missing one keeps the defaults.
    ws.roles.clear();
    for (const auto& r : *it) {
      if (!r.is_object()) continue;
      RoleRec role;
      role.id = text_member(r, "id").value_or("");
      role.name = text_member(r, "name").value_or("");
      if (auto e = r.find("export"); e != r.end() && e->is_boolean()) role.export_right = *e;
      if (auto b = r.find("builtin"); b != r.end() && b->is_boolean()) role.builtin = *b;
      ws.roles.push_back(std::move(role));
    }
  }
  if (auto it = doc.find("members"); it != doc.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      MemberRec rec;
      rec.id = text_member(m, "id").value_or("");
      rec.status = text_member(m, "status").value_or("");
      ws.members.push_back(std::move(rec));
    }
  }
  if (auto it = doc.find("settings"); it != doc.end() && it->is_object()) {
    if (auto a = it->find("audit"); a != it->end() && a->is_boolean()) ws.settings.audit = *a;
  }
}

}  // namespace

Result<Workspace> load_workspace(const Core& core, std::string_view id) {
  std::optional<Workspace> found;
  auto r = core.store->exec("SELECT team, data, version FROM workspaces WHERE id = ?",
                            {std::string_view(id)}, [&](const SqlRow& row) -> Result<void> {
                              Workspace ws = Workspace::default_personal();
                              ws.id = std::string(id);
                              ws.team = row.integer(0).value_or(0) != 0;
                              ws.version = row.integer(2).value_or(0);
                              if (auto text = row.text(1)) {
                                // Text that does not parse is no error: the workspace still comes
                                // back with the row's id, team flag and version over the defaults.
                                if (auto doc = parse_json(*text)) apply_document(ws, *doc);
                              }
                              found = std::move(ws);
                              return {};
                            });
  // Checked before `found`, so that a store fault is reported as itself and not as a missing
  // workspace.
  if (!r) return fail(r.error());
  if (!found) {
    // A personal id needs no row and yields the defaults under the id asked for; any other id
    // without a row is refused.
    if (!is_personal_id(id)) {
      return fail(RpcError::msg("not_found", tr("没有这个工作区", "Workspace not found")));
    }
    found = Workspace::default_personal();
    found->id = std::string(id);
  }
  auto envs = query_json_rows(*core.store, "SELECT data FROM envs WHERE ws = ? AND deleted = 0",
                              {std::string_view(id)});
  // A fault here fails the whole load, so that no caller takes a workspace for one without
  // environments.
  if (!envs) return fail(envs.error());
  for (const auto& e : *envs) {
    if (!e.is_object()) continue;
    EnvRec env;
    env.id = text_member(e, "id").value_or("");
    env.name = text_member(e, "name").value_or("");
    found->envs.push_back(std::move(env));
  }
  return std::move(*found);
}

std::string personal_workspace_id(const Core& core) {
  auto account = load_account_record(core);
  // With the user id "42" the result is "personal:42"; without an account, or with an empty user
  // id, it is plain "personal".
  if (!account || account->user_id.empty()) return "personal";
  return "personal:" + account->user_id;
}

void set_active_workspace(const CorePtr& core, std::optional<std::string> screen_id,
                          std::string ws_id) {
  // A screen's choice is kept under that screen's id and leaves the default alone; only a call
  // without a screen id changes the default.
  if (screen_id) {
    {
      // The inner block frees the map's lock before the store write, so that other screens do not
      // wait on the store.
      std::unique_lock l(core->spaces.screens_lock);
      core->spaces.screen_workspaces[*screen_id] = ws_id;
    }
    (void)kv_put(*core->store, "active_ws#screen:" + *screen_id, ws_id);
  } else {
    set_default_active_workspace(core->spaces, ws_id);
    (void)kv_put(*core->store, "active_ws", ws_id);
  }
}

}  // namespace rz
