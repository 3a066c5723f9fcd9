/*
 * Wraps the caller's follow-ups in a subsystem state for the core to hold, and later hands them
 * back by reference from that slot.
 */
#include "core/team/synced.h"

#include "base/lang.h"
#include "core/runtime/core.h"

namespace rz {

namespace {

class HeldFollowUps final : public SubsystemState {
 public:
  explicit HeldFollowUps(const SyncFollowUps& follow_ups) : follow_ups(follow_ups) {}
  // Borrowed, not owned: the object passed in must outlive this state.
  const SyncFollowUps& follow_ups;
};

}  // namespace

Result<std::shared_ptr<SubsystemState>> make_sync_follow_ups(const SyncFollowUps* follow_ups) {
  if (!follow_ups) {
    return fail(RpcError::msg(ErrorCode::internal, tr("这个程序缺少同步后续工作的实现",
                                                      "This program was built without the "
                                                      "work that follows a team sync")));
  }
  return std::make_shared<HeldFollowUps>(*follow_ups);
}

// The downcast is unchecked, so the slot must hold what make_sync_follow_ups returned.
const SyncFollowUps& sync_follow_ups_of(const Core& core) {
  // The core is opened with them or not at all.
  return static_cast<const HeldFollowUps&>(*core.sync_follow_ups).follow_ups;
}

}  // namespace rz
