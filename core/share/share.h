// Connection sharing and audit: who a team connection is shared with, the
// push of share snapshots after an edit, and the team's audit log.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

Task<Result<Json>> conn_share(CorePtr core, Ctx ctx, Json params);
Task<Result<Json>> conn_share_info(CorePtr core, Ctx ctx, std::string id);
// Pushes the current workspace's shares after a connection edit.
Task<Result<void>> push_shares_task(CorePtr core, Ctx ctx);
// `filter` is null when the call gave none.
Task<Result<Json>> team_audit(CorePtr core, Ctx ctx, Json filter);
// Writes the audit log as CSV at `path`; answers at least {"path"}.
Task<Result<Json>> audit_export_csv(CorePtr core, Ctx ctx, Json filter, std::string path);

}  // namespace rz
