// What the share folder does for the interfaces of the folders below it.
#include <utility>

#include "core/mcp/tools.h"
#include "core/share/share.h"
#include "core/team/synced.h"

namespace rz {

namespace {

class AuditLog final : public TeamAuditLog {
 public:
  Task<Result<Json>> list(CorePtr core, Ctx ctx, Json filter) const override {
    return team_audit(std::move(core), std::move(ctx), std::move(filter));
  }
};

class ShareFollowUps final : public SyncFollowUps {
 public:
  std::shared_ptr<const void> hold(const Core& core, std::string ws_id) const override {
    return hold_share_sync(core, std::move(ws_id));
  }
};

}  // namespace

const TeamAuditLog& share_audit_log() {
  static const AuditLog log;
  return log;
}

const SyncFollowUps& share_sync_follow_ups() {
  static const ShareFollowUps follow_ups;
  return follow_ups;
}

}  // namespace rz
