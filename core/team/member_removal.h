// Removing a member of a team workspace, or withdrawing an invitation.
//
// The cloud removes the member and moves or deletes what they owned; this
// computer then syncs, rotates the team key when the member was active (and
// the master key and recovery code as well for an Admin), lets share sync
// re-key this user's connections the member could use, and answers which
// connections' database passwords the member may have seen.
//
// Whether the member was active is decided after a full sync, so a stale
// local copy never skips a rotation. Each call collects its own notice
// items: the share sync of this call gets the call's collector and nobody
// else's. A rotation that fails after the member is gone is recorded as
// pending (the next sync of the workspace finishes it) and the answer still
// carries the notice items, with "rekeyPending" true and the failure as
// "rekeyError". Every connection of this user's that the member could read
// is listed whether or not its own rotation succeeded: one whose keys could
// not be rotated yet says "rotated": false.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

class TeamCloud;

// The notice items of one call's share sync.
class RekeyNotices {
 public:
  void add(Json item) {
    std::lock_guard lock(m_);
    items_.push_back(std::move(item));
  }
  std::vector<Json> take() {
    std::lock_guard lock(m_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex m_;
  std::vector<Json> items_;
};

// The share sync a removal runs, handing its notice items to `notices`.
using ShareSync = std::function<Task<void>(CorePtr, Ctx, std::shared_ptr<RekeyNotices> notices)>;

// The share sync of this build: WorkspaceSynced (core/team/synced.h)
// published for the call's workspace, its notice items going to `notices`
// instead of out as the "rekey" event.
ShareSync default_share_sync();

Task<Result<Json>> team_remove_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                    std::string member_id, bool cancel_invite,
                                    ShareSync share_sync);

// The removal alone, for a member who never became active (an invitation
// whose pairing nonce could not be stored): DELETE in the cloud, no sync
// and no rotation.
Task<Result<void>> cancel_member_in_cloud(std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                                          std::string member_id);

}  // namespace rz
