// The push of a new write approval, as the approvals start it: only when
// remote access is switched on, a host runs and a tablet is paired.
#include "core/access/tablet_push.h"

#include "core/runtime/core.h"
#include "core/runtime/kv.h"

namespace rz {

std::shared_ptr<RemoteHost> remote_host_handle(const Core& core) {
  return std::dynamic_pointer_cast<RemoteHost>(core.remote.get());
}

bool push_approval_to_tablets(const Core& core, const std::string& approval_id) {
  auto host = remote_host_handle(core);
  if (!host || !kv_get<bool>(*core.store, "remote_enabled").value_or(false)) return false;
  if (host->status().screens.empty()) return false;
  host->push_approval(approval_id);
  return true;
}

}  // namespace rz
