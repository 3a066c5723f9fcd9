// The invite watcher: after this computer accepted an invitation, it polls
// the account's invites every 5 seconds (at most 360 times) while the
// invite waits in its pairing step, pushing "invite" each time; once the
// invite has left that step it refreshes the workspace list and pushes the
// current workspace's view.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// What the watcher asks: the invites of the signed-in account, and the
// refresh of the workspace list that records a new team workspace here.
struct InviteSource {
  std::function<Task<Result<Json>>()> list_invites;
  std::function<Task<Result<Json>>()> refresh_workspaces;
};

struct InviteWatch {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
  std::uint32_t polls = 360;
};

// The watcher's whole run; callers start it detached.
Task<void> watch_invite(CorePtr core, std::string invite_id, InviteSource source,
                        InviteWatch watch = {});

}  // namespace rz
