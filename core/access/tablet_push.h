// The push of a new write approval to the paired tablets, and the running
// remote link as the approvals see it for that: which tablets are paired,
// and a push notice to them. Tablet access (core/tablets/remote_host.h)
// fills the core's slot with its host once remote access starts; until
// then the slot is empty and no tablet is ever told about anything.
#pragma once

#include <memory>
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

// The running remote host, shared; none while remote access never started.
std::shared_ptr<RemoteHost> remote_host_handle(const Core& core);

// Tells the paired tablets of a new write approval, when remote access is
// switched on, its host runs and at least one tablet is paired; the push
// runs as a task of its own, which nobody waits for. Answers whether one
// was started.
bool push_approval_to_tablets(const Core& core, const std::string& approval_id);

}  // namespace rz
