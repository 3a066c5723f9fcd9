// The workspace cache's entries, the workspace of a screen and the
// workspace view.
#include "core/workspace/scope.h"

#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/workspace/membership.h"
#include "core/workspace/workspace.h"

namespace rz {

namespace {

// The version a call took, as its context carries it.
struct CallWorkspace : CallScope {
  // Kept beside the version because the call's current workspace is worked out anew each time: if
  // it has become another one, the version held here must not answer for it.
  std::string id;
  WorkspaceSnapshot ws;
};

// The version `ctx` took of the cached workspace `id`, if it took one.
const WorkspaceSnapshot* taken_version(const Ctx& ctx, const std::string& id) {
  // The cast gives null both for a context without a version and for one carrying some other kind
  // of scope.
  const auto* taken = dynamic_cast<const CallWorkspace*>(ctx.workspace_version.get());
  return taken && taken->ws && taken->id == id ? &taken->ws : nullptr;
}

}  // namespace

WorkspaceHandle::WorkspaceHandle(Workspace ws) {
  auto made = std::make_shared<Workspace>(std::move(ws));
  // The writable pointer is taken before the shared pointer turns into one to const. Both name the
  // same object, which edit_unshared changes in place when nobody else holds it.
  unshared_ = made.get();
  current_ = std::move(made);
}

WorkspaceSnapshot WorkspaceHandle::snapshot() const {
  taken_.fetch_add(1, std::memory_order_relaxed);
  std::shared_lock l(lock_);
  // The copy raises the use count under the read lock. edit_unshared tests that count under the
  // write lock, so no new holder can appear here between its test and its change.
  return current_;
}

void WorkspaceHandle::replace(Workspace ws) {
  // Without this turn, a replace could land between another edit's copy and its put, and the edit
  // would then overwrite it.
  std::lock_guard turn(edits_);
  put(std::move(ws));
}

// The caller must already hold `edits_`; taking it here would lock it twice. The new version is
// allocated before `lock_` is taken, which keeps the time readers wait down to a swap.
void WorkspaceHandle::put(Workspace ws) {
  auto made = std::make_shared<Workspace>(std::move(ws));
  Workspace* unshared = made.get();
  WorkspaceSnapshot next = std::move(made);
  std::unique_lock l(lock_);
  current_.swap(next);
  unshared_ = unshared;
  count_workspace_cache_change();
  l.unlock();
  // The old version goes here, outside the lock, unless a reader holds it.
}

Workspace workspace_record_copy(Spaces& spaces, const std::string& id) {
  auto ws = workspace_snapshot(spaces, id);
  Workspace out;
  // Assigning through the base type copies just the record part; the rest of `out` stays as
  // constructed.
  static_cast<WorkspaceRecord&>(out) = *ws;
  return out;
}

std::shared_ptr<WorkspaceHandle> make_workspace_handle(Workspace ws) {
  return std::make_shared<WorkspaceHandle>(std::move(ws));
}

WorkspaceSnapshot workspace_snapshot(Spaces& spaces, const std::string& id) {
  return workspace_handle(spaces, id)->snapshot();
}

// Every entry of the cache is a `WorkspaceHandle`: no other type derives
// from `CachedWorkspace`.
std::shared_ptr<WorkspaceHandle> cached_workspace(const Spaces& spaces, const std::string& id) {
  return std::static_pointer_cast<WorkspaceHandle>(spaces.cached(id));
}

std::shared_ptr<WorkspaceHandle> workspace_handle(Spaces& spaces, const std::string& id) {
  if (auto cached = cached_workspace(spaces, id)) return cached;
  // Load outside the cache lock: the loader reads the store.
  auto handle = std::static_pointer_cast<WorkspaceHandle>(spaces.load(id));
  if (!handle) {
    Workspace stand_in;
    if (is_personal_id(id)) {
      stand_in = Workspace::default_personal();
      stand_in.id = id;
    } else {
      stand_in = Workspace::team_stand_in(id);
    }
    handle = make_workspace_handle(std::move(stand_in));
  }
  // A concurrent miss may have won; both are equal.
  return std::static_pointer_cast<WorkspaceHandle>(spaces.keep(id, handle));
}

WorkspaceRead current_workspace(Spaces& spaces, const Ctx& ctx) {
  const std::string id = current_workspace_id(spaces, ctx);
  // A version taken for this workspace wins even when the cache has a newer one.
  if (const auto* taken = taken_version(ctx, id)) return WorkspaceRead(*taken);
  return WorkspaceRead(workspace_snapshot(spaces, id));
}

Ctx with_workspace_snapshot(Spaces& spaces, const Ctx& ctx, bool fresh) {
  Ctx out = ctx;
  const std::string id = current_workspace_id(spaces, ctx);
  // Here the context goes back unchanged, with its permit still in it.
  if (!fresh && taken_version(ctx, id)) return out;
  auto scope = std::make_shared<CallWorkspace>();
  scope->id = id;
  scope->ws = workspace_snapshot(spaces, id);
  out.workspace_version = std::move(scope);
  // A permit stands on the version it was given on.
  out.permit.reset();
  return out;
}

std::string screen_workspace(const CorePtr& core, const std::optional<std::string>& screen_id) {
  std::string candidate;
  if (!screen_id) {
    candidate = core->spaces.default_workspace->get();
  } else {
    std::optional<std::string> known = core->spaces.screen_workspace(*screen_id);
    if (known) {
      candidate = *known;
    } else {
      auto stored = kv_get<std::string>(*core->store, "active_ws#screen:" + *screen_id);
      // A default is remembered for the screen too, so later calls find it as `known` and skip the
      // store.
      candidate = stored ? *stored : core->spaces.default_workspace->get();
      core->spaces.set_screen_workspace(*screen_id, candidate);
    }
  }
  // Checked on each call because the remembered choice may stop being usable. The fallback isn't
  // written back, so the screen returns to its own workspace once that is usable again.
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
  // Three members of whom two are active count as 2, and a list with nobody active still counts as
  // 1. The stored `member_count` is used only when the list is empty.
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
  // Personal workspaces and team admins can export; other members need the right from their role,
  // and without a role they can't.
  v["canExport"] = (!ws.team || is_admin) ? true : (role ? role->export_right : false);
  v["teamId"] = ws.team_id ? Json(*ws.team_id) : Json(nullptr);
  v["teamName"] = ws.team_name ? Json(*ws.team_name) : Json(nullptr);
  return v;
}

}  // namespace rz
