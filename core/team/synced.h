// What a sync of a team workspace tells the folders above core/team: the
// event that the workspace was synced, and the hold under which a member's
// removal keeps that event's follow-ups back until it runs them once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

class TeamCloud;
class RekeyNotices;  // core/team/member_removal.h

// The object rows a sync wrote and nothing else: the store's count of
// writes to the objects table (LocalStore::table_writes) just before and
// just after the sync's own transaction, and the ids of the rows it wrote
// or removed there. A reader that knows the objects as they were at the
// count `before` knows them now by reading these rows again, for as long
// as the count still stands at `after`.
struct ObjectRowsChanged {
  std::uint64_t before = 0, after = 0;
  std::vector<std::string> ids;
};

// Published (awaited) at the end of each sync of a team workspace, once its
// keys are pulled and its tree refreshed, and once more by a member's
// removal when the member is gone. Subscribers never fail the sync. The
// notice items of what follows go to `notices` when given, else out as the
// "rekey" event.
struct WorkspaceSynced {
  std::shared_ptr<TeamCloud> cloud;
  std::string ws_id;
  std::shared_ptr<RekeyNotices> notices;
  // Given by a sync that wrote only some of the workspace's objects (a
  // delta); none when any of them may have changed.
  std::optional<ObjectRowsChanged> objects{};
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
