// What a sync of a team workspace tells the folders above core/team: the
// event that the workspace was synced, and the hold under which a member's
// removal keeps that event's follow-ups back until it runs them once.
#pragma once

#include <memory>
#include <string>

#include "core/runtime/core_fwd.h"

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
// operation holds it already. Registered at boot by the folder whose
// follow-ups they are.
struct SyncFollowUpHold {
  std::shared_ptr<const void> (*hold)(const Core& core, std::string ws_id) = nullptr;
};

}  // namespace rz
