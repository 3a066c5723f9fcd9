// Access, ownership and the owner-naming refusals.
#include "core/workspace/object_access.h"

#include <atomic>

#include "base/lang.h"
#include "base/text.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/workspace_kind.h"

namespace rz {

// The pointer leads into the caller's vector and is good only while that vector lives unchanged.
// Null means no such id; find_object works the same way.
const EnvRec* find_env(const std::vector<EnvRec>& envs, std::string_view id) {
  for (const auto& e : envs) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

const WorkspaceObject* find_object(const std::vector<WorkspaceObject>& objects,
                                   std::string_view id) {
  for (const auto& o : objects) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

// An environment that isn't in the workspace gives `none` even to an Admin, since that check comes
// first. Otherwise a personal workspace and an Admin get write, and a member gets what the role
// lists; a missing role or entry means `none`.
Access env_access(const Workspace& ws, std::string_view env_id) {
  if (!find_env(ws.envs, env_id)) return Access::none;
  if (!ws.team || ws.me.is_admin) return Access::write;
  for (const auto& role : ws.roles) {
    if (role.id != ws.me.role_id) continue;
    auto it = role.access.find(std::string(env_id));
    return it == role.access.end() ? Access::none : it->second;
  }
  return Access::none;
}

namespace {

// Null when the object has no metadata, names no parent, or names one that isn't in this
// workspace.
const WorkspaceObject* parent_of(const Workspace& ws, const WorkspaceObject& obj) {
  if (!obj.meta || !obj.meta->parent) return nullptr;
  return find_object(ws.objects, *obj.meta->parent);
}

// An unset optional equals neither text, so no share, "none" and an unknown word all end as
// `none`.
Access share_access(const std::optional<std::string>& share) {
  if (share == "read") return Access::read;
  if (share == "write") return Access::write;
  return Access::none;
}

}  // namespace

// A pipeline belongs to whoever owns its parent. The parent may not be a pipeline, so the
// recursion goes one step at most. An object without a recorded owner belongs to nobody in a team.
bool owns_object(const Workspace& ws, const WorkspaceObject& obj) {
  if (!ws.team) return true;
  if (obj.type == "pipeline") {
    const WorkspaceObject* parent = parent_of(ws, obj);
    // A pipeline naming itself (or a cycle) must not recurse.
    if (!parent || parent->type == "pipeline") return false;
    return owns_object(ws, *parent);
  }
  return obj.meta && obj.meta->owner && *obj.meta->owner == ws.me.member_id;
}

// What ownership and sharing give, without regard to the environment. A pipeline follows its
// parent: the parent's owner may write, and others who can reach the parent may read, even where
// the parent is shared for writing.
Access object_access(const Workspace& ws, const WorkspaceObject& obj) {
  if (!ws.team) return Access::write;
  if (obj.type == "pipeline") {
    const WorkspaceObject* parent = parent_of(ws, obj);
    if (!parent || parent->type == "pipeline") return Access::none;
    if (owns_object(ws, obj)) return Access::write;
    // Someone else's saved pipeline is never changed by others.
    return object_access(ws, *parent) == Access::none ? Access::none : Access::read;
  }
  if (owns_object(ws, obj)) return Access::write;
  // Others get at most read on a tunnel: a share of "write" gives write on a connection but read
  // here.
  if (obj.type == "tunnel") {
    return obj.meta && obj.meta->share && *obj.meta->share != "none" ? Access::read : Access::none;
  }
  return share_access(obj.meta ? obj.meta->share : std::nullopt);
}

// A built-in role may write in any environment; for the others, an environment that isn't listed
// means `none`.
Access TrustedRole::env(std::string_view env_id) const {
  if (builtin) return Access::write;
  auto it = access.find(std::string(env_id));
  return it == access.end() ? Access::none : it->second;
}

namespace {
// Counts how often trusted_role was asked about a team workspace. It is a plain tally that orders
// no other data, so relaxed atomic operations are enough.
std::atomic<std::uint64_t> role_asks{0};
}  // namespace

TrustedRole trusted_role(const Core& core, const Workspace& ws) {
  if (!ws.team) return TrustedRole{};
  role_asks.fetch_add(1, std::memory_order_relaxed);
  return workspace_kind(core, ws).trusted_role(core, ws);
}

std::uint64_t trusted_role_asks() { return role_asks.load(std::memory_order_relaxed); }

// Needs both sources to agree: write in the workspace's own record but read in the trusted role
// gives read. A personal workspace has no second source and keeps its own answer.
Access trusted_env_access(const Workspace& ws, const TrustedRole& role, std::string_view env_id) {
  const Access own = env_access(ws, env_id);
  if (!ws.team) return own;
  return lower_access(own, role.env(env_id));
}

// The environment limits what was shared by others, not what the member owns. An owner keeps write
// here even when the role no longer reaches the environment; use_access adds that limit.
Access usable_object_access(const Workspace& ws, const TrustedRole& role,
                            const WorkspaceObject& obj) {
  const Access shared = object_access(ws, obj);
  if (!ws.team || owns_object(ws, obj)) return shared;
  return lower_access(shared, trusted_env_access(ws, role, obj.env_id));
}

// Applies the member's own environment access to owners as well: an owner whose role gives `none`
// for the environment gets write from usable_object_access and `none` here.
Access use_access(const Workspace& ws, const TrustedRole& role, const WorkspaceObject& obj) {
  return lower_access(usable_object_access(ws, role, obj), env_access(ws, obj.env_id));
}

// A blank name falls back to the email. Nothing is returned when the member isn't in the list, and
// callers then need wording of their own.
std::optional<std::string> member_display_name(const std::vector<MemberRec>& members,
                                               std::string_view member_id) {
  for (const auto& m : members) {
    if (m.id != member_id) continue;
    if (m.name && !trim_space(*m.name).empty()) return *m.name;
    return m.email;
  }
  return std::nullopt;
}

// An unknown id is answered as not found before ownership is looked at. The refusal names the
// owner when the member list knows them and otherwise says "the person who created it".
Result<void> require_object_owner(const Workspace& ws, std::string_view object_id) {
  const WorkspaceObject* obj = find_object(ws.objects, object_id);
  if (!obj) return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个对象", "Not found")));
  if (owns_object(ws, *obj)) return {};
  std::optional<std::string> name;
  if (obj->meta && obj->meta->owner) name = member_display_name(ws.members, *obj->meta->owner);
  if (obj->type == "tunnel") {
    std::string who = name ? *name : tr("创建它的人", "the person who created it");
    return fail(RpcError::make(
        ErrorCode::forbidden,
        tr("这条 SSH 隧道是 " + who + " 的：只有 TA 可以修改、移动、删除它",
           "This SSH tunnel is " + who + "'s: only they can change, move or delete it")));
  }
  std::string who = name ? *name : tr("创建它的人", "the person who created it");
  return fail(RpcError::make(
      ErrorCode::forbidden,
      tr("这个连接是 " + who + " 共享给你的：只有 TA 可以修改、移动、删除或改共享",
         who +
             " shared this connection with you: only they can change, move, delete or share it")));
}

// Passes for a personal workspace, so callers needn't ask about the kind first.
Result<void> require_team_admin(const Workspace& ws) {
  if (!ws.team || ws.me.is_admin) return {};
  return fail(
      RpcError::msg(ErrorCode::forbidden, tr("只有 Admin 可以修改环境、角色和团队设置",
                                             "Only Admins can change environments, roles and team "
                                             "settings")));
}

RpcError team_service_unavailable() {
  return RpcError::msg(ErrorCode::not_implemented,
                       tr("这台电脑还不能把修改发给团队服务：团队工作区暂时只能查看",
                          "This computer can't send changes to the team service yet: team "
                          "workspaces are read-only here for now"));
}

}  // namespace rz
