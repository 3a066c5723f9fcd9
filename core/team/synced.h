// What a sync of a team workspace tells the folders above core/team: the
// event that the workspace was synced, and the hold under which a member's
// removal keeps that event's follow-ups back until it runs them once.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

class TeamCloud;
class RekeyNotices;  // core/team/member_removal.h

// Published (awaited) at the end of each sync of a team workspace, once its
// keys are pulled and its tree refreshed, and once more by a member's
// removal when the member is gone. Subscribers never fail the sync. The
// notice items of what follows go to `notices` when given, else out as the
// "rekey" event.
struct WorkspaceSynced {
  std::shared_ptr<TeamCloud> cloud;
  std::string ws_id;
  std::shared_ptr<RekeyNotices> notices;
};

// Keeps what follows a sync of the workspace back (its WorkspaceSynced
// subscribers return at once) until the hold is dropped; null when another
// operation holds it already. Given by the folder whose follow-ups they are
// when the core is opened, and fixed from then on.
class SyncFollowUps {
 public:
  virtual ~SyncFollowUps() = default;
  virtual std::shared_ptr<const void> hold(const Core& core, std::string ws_id) const = 0;
};

// What the core holds of it; refuses a missing one.
Result<std::shared_ptr<SubsystemState>> make_sync_follow_ups(const SyncFollowUps* follow_ups);
const SyncFollowUps& sync_follow_ups_of(const Core& core);

}  // namespace rz
