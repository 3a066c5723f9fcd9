// What one call carries besides its parameters.
//
// C++ has no task-local values, so the request scope travels explicitly:
// every handler receives the `CallContext` of its call. It names the
// workspace the call works in (set from the calling screen's active
// workspace before dispatch), the tablet caller when the call came from a
// paired tablet, and the tablet request scope that decision checks read.
// `spawn_in_scope` hands a task a copy of the workspace scope only; the
// caller and the tablet scope never cross into spawned work.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace rz {
class AfterAnswer;
class GiveUpAnswer;
}  // namespace rz

namespace rz {

// The record of a call from a paired tablet; its first field is the screen id.
struct CallerContext {
  std::string screen_id;
  Json record = Json::object();  // further fields that tablet access keeps
};

// What a layer above keeps for the length of one call (tablet access keeps
// the tablet request it serves): its own type derives from this and reads
// it back.
struct CallScope {
  virtual ~CallScope() = default;
};

struct CallContext {
  std::optional<std::string> workspace_scope;
  std::optional<CallerContext> caller;
  std::shared_ptr<CallScope> tablet_scope;
  // The version of its workspace the call took once and reads throughout
  // (core/workspace/scope.h); none until it takes one. Work it spawns takes
  // a fresh one.
  std::shared_ptr<const CallScope> workspace_version;
  // The access permit the call works under on that version (the one
  // connection it decided on, core/access/permit.h); none until it has one.
  std::shared_ptr<const CallScope> permit;
  // The dotted method name being served; empty for background work.
  std::string method;
  // Members named more than once in the text of the call's parameter
  // object (the parameters hold the last of each). Most readers take the
  // last one; a reader that must refuse a repeated member reads this.
  std::vector<std::string> repeated_params;
  // What the call's shell answers if it gives up on the call before its
  // work answers (base/give_up.h); none when the shell never gives up.
  // Work the call hands on to a task of its own passes it on explicitly.
  std::shared_ptr<GiveUpAnswer> give_up;
  // Where the call leaves work that waits for its answer to go out
  // (base/after_answer.h); none when its shell does not say, and such work
  // then starts at once. Passed on explicitly, as `give_up` is.
  std::shared_ptr<AfterAnswer> after_answer;

  // A context for work that no call started (background services, the boot).
  static CallContext background() { return {}; }
  // The same call working in another workspace (scoped sub-operations).
  CallContext in_workspace(std::string ws) const {
    CallContext c = *this;
    if (c.workspace_scope != ws) {
      c.workspace_version.reset();
      c.permit.reset();
    }
    c.workspace_scope = std::move(ws);
    return c;
  }
  // What a task spawned from this call keeps.
  CallContext for_spawn() const {
    CallContext c;
    c.workspace_scope = workspace_scope;
    c.method = method;
    return c;
  }
};

using Ctx = CallContext;

}  // namespace rz
