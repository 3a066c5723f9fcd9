// The workspace cache's entries, the workspace of a screen and the
// workspace view.
#include "core/workspace/scope.h"

#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/workspace/membership.h"
#include "core/workspace/workspace.h"

namespace rz {

Workspace workspace_record_copy(Spaces& spaces, const std::string& id) {
  auto handle = workspace_handle(spaces, id);
  std::shared_lock l(handle->lock);
  Workspace out;
  static_cast<WorkspaceRecord&>(out) = handle->ws;
  return out;
}

std::shared_ptr<WorkspaceHandle> workspace_handle(Spaces& spaces, const std::string& id) {
  {
    std::shared_lock l(spaces.cache_lock);
    auto it = spaces.cache.find(id);
    if (it != spaces.cache.end()) return it->second;
  }
  // Load outside the cache lock: the loader reads the store.
  std::optional<Workspace> loaded;
  if (spaces.loader) loaded = spaces.loader(id);
  auto handle = std::make_shared<WorkspaceHandle>();
  if (loaded) {
    handle->ws = std::move(*loaded);
  } else if (is_personal_id(id)) {
    handle->ws = Workspace::default_personal();
    handle->ws.id = id;
  } else {
    handle->ws = Workspace::team_stand_in(id);
  }
  std::unique_lock l(spaces.cache_lock);
  auto [it, inserted] = spaces.cache.emplace(id, handle);
  return it->second;  // a concurrent miss may have won; both are equal
}

WorkspaceRead current_workspace(Spaces& spaces, const Ctx& ctx) {
  return WorkspaceRead(workspace_handle(spaces, current_workspace_id(spaces, ctx)));
}

std::string screen_workspace(const CorePtr& core, const std::optional<std::string>& screen_id) {
  std::string candidate;
  if (!screen_id) {
    candidate = core->spaces.default_workspace->get();
  } else {
    std::optional<std::string> known;
    {
      std::shared_lock l(core->spaces.screens_lock);
      auto it = core->spaces.screen_workspaces.find(*screen_id);
      if (it != core->spaces.screen_workspaces.end()) known = it->second;
    }
    if (known) {
      candidate = *known;
    } else {
      auto stored = kv_get<std::string>(*core->store, "active_ws#screen:" + *screen_id);
      candidate = stored ? *stored : core->spaces.default_workspace->get();
      std::unique_lock l(core->spaces.screens_lock);
      core->spaces.screen_workspaces[*screen_id] = candidate;
    }
  }
  if (workspace_usable_here(core, candidate)) return candidate;
  return personal_workspace_id(*core);
}

Json workspace_kind_view(const Workspace& ws) {
  Json v = Json::object();
  v["id"] = ws.id;
  v["name"] = workspace_display_name(ws);
  v["kind"] = ws.team ? "team" : "personal";
  v["scope"] = ws.team ? "team" : (ws.id == "personal" ? "computer" : "account");
  auto role = ws.team ? my_role(ws) : std::nullopt;
  if (ws.team) {
    v["role"] = role ? role->name : std::string("\u2014");
  } else {
    v["role"] = "Admin";
  }
  bool is_admin = ws.team ? ws.me.is_admin : true;
  v["isAdmin"] = is_admin;
  std::uint64_t count = 1;
  if (ws.team) {
    if (!ws.members.empty()) {
      std::uint64_t active = 0;
      for (const auto& m : ws.members) active += m.status == "active" ? 1 : 0;
      count = std::max<std::uint64_t>(active, 1);
    } else if (ws.member_count) {
      count = std::max<std::uint64_t>(*ws.member_count, 1);
    }
  }
  v["memberCount"] = count;
  v["auditOn"] = ws.team ? ws.settings.audit : false;
  v["canExport"] = (!ws.team || is_admin) ? true : (role ? role->export_right : false);
  v["teamId"] = ws.team_id ? Json(*ws.team_id) : Json(nullptr);
  v["teamName"] = ws.team_name ? Json(*ws.team_name) : Json(nullptr);
  return v;
}

}  // namespace rz
