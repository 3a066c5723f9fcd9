/*
 * Supplies the personal behaviour as one stateless object and picks between it and the team
 * behaviour by the workspace's team flag. The team object is handed in when the core is opened,
 * wrapped in a WorkspaceKinds and found again through the core. Loading a workspace runs store,
 * membership check, policy and handle in that order, and a null result at either of the first two
 * ends it.
 */
#include "core/workspace/workspace_kind.h"

#include <utility>

#include "base/lang.h"
#include "core/runtime/core.h"
#include "core/workspace/membership.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"

namespace rz {

namespace {

// Everything stays on this computer: the records are sealed and stored
// here, and the member is trusted with the default role.
class PersonalKind final : public WorkspaceKind {
 public:
  TrustedRole trusted_role(const Core&, const Workspace&) const override { return {}; }
  void hold_policy(const Core&, Workspace&) const override {}
  Task<Result<void>> save_object(CorePtr core, Ctx ctx, ObjectWrite o) const override {
    co_return rz::save_object(core, ctx, o.env_id, o.object_id, o.type, o.read, o.write);
  }
  // Success with nothing done: there is no other copy to change, so the caller can go on to its
  // own row.
  Task<Result<void>> delete_object(CorePtr, Ctx, std::string, std::int64_t) const override {
    co_return Result<void>{};
  }
  // The version comes back unchanged, since no cloud numbers it.
  Task<Result<std::int64_t>> put_env(CorePtr, Ctx, EnvRec env) const override {
    co_return env.version;
  }
  Result<void> keep_env_keys(const Core& core, const Workspace& ws,
                             const std::string& env_id) const override {
    // Only success matters here; the keys themselves are dropped.
    auto keys = ensure_env_keys(core, ws.id, env_id);
    if (!keys) return fail(std::move(keys.error()));
    return {};
  }
  Task<Result<void>> delete_env(CorePtr, Ctx, std::string, std::int64_t) const override {
    co_return Result<void>{};
  }
  Task<void> env_added(CorePtr, Ctx, std::string) const override { co_return; }
};

class WorkspaceKinds final : public SubsystemState {
 public:
  explicit WorkspaceKinds(const WorkspaceKind& team) : team(team) {}
  // A reference, not owned: the team object must outlive the core that holds this.
  const WorkspaceKind& team;
};

}  // namespace

const WorkspaceKind& personal_workspace_kind() {
  static const PersonalKind personal;
  return personal;
}

Result<std::shared_ptr<SubsystemState>> make_workspace_kinds(const WorkspaceKind* team) {
  if (!team) {
    return fail(RpcError::msg(ErrorCode::internal, tr("这个程序缺少团队工作区的实现",
                                                      "This program was built without "
                                                      "the team workspaces' implementation")));
  }
  return std::make_shared<WorkspaceKinds>(*team);
}

const WorkspaceKind& workspace_kind(const Core& core, const Workspace& ws) {
  if (!ws.team) return personal_workspace_kind();
  // The core is opened with its kinds or not at all.
  return static_cast<const WorkspaceKinds&>(*core.workspace_kinds).team;
}

std::shared_ptr<CachedWorkspace> load_cached_workspace(Core& core, const std::string& id) {
  auto ws = load_workspace(core, id);
  if (!ws) return nullptr;
  if (!signed_in_as_member(core, *ws)) return nullptr;
  // The policy must go in while the record is still private to this call; the handle made next is
  // what gets shared.
  workspace_kind(core, *ws).hold_policy(core, *ws);
  return make_workspace_handle(std::move(*ws));
}

}  // namespace rz
