// The running remote link, as the write approvals see it: which tablets
// are paired, and a push notice to them. Tablet access and the remote link
// fill the core's slot with their host once remote access starts; until
// then (and in this build, which has neither) the slot is empty and no
// tablet is ever told about anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/access/approvals.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

struct RemoteHostStatus {
  std::vector<ScreenRef> screens;  // the paired tablets
};

struct RemoteHost : SubsystemState {
  virtual RemoteHostStatus status() const = 0;
  // Starts the push notice of a write approval to the paired tablets' push
  // registrations and returns at once; the relay's report goes to the log.
  virtual void push_approval(std::string approval_id) = 0;
};

// Tells the paired tablets of a new write approval, when remote access is
// switched on, its host runs and at least one tablet is paired; the push
// runs as a task of its own, which nobody waits for. Answers whether one
// was started.
bool push_approval_to_tablets(const Core& core, const std::string& approval_id);

}  // namespace rz
