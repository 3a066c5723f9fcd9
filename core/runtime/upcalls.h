// Calls a core folder makes into a folder above it on core's map: the
// share push after a connection edit, the share sync of a team sync, the
// audit record of a run, the team's audit log for the MCP tools, the
// agent's tab databases and its two conversation tools. The folder below
// names only the seam; the boot (core/entry) fills it before the core is
// handed out, and it never changes after.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

struct ToolCaller;    // core/access/caller.h
struct HistoryInput;  // core/records/history.h
class TeamCloud;      // core/team/cloud.h
class RekeyNotices;   // core/team/member_removal.h

struct Upcalls {
  // core/share: pushes the current workspace's shares after a connection
  // edit (core/workspace).
  Task<Result<void>> (*push_shares)(CorePtr core, Ctx ctx) = nullptr;
  // core/share: keeps the grants of this member's shared objects right
  // after a team sync or a removal (core/team); never fails. The notice
  // items of a rotation go to `notices` when given, else out as the
  // "rekey" event.
  Task<void> (*sync_shares)(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                            std::shared_ptr<RekeyNotices> notices) = nullptr;
  // core/share: marks the workspace as under a share operation until the
  // hold is dropped; null when another share operation holds the mark.
  std::shared_ptr<const void> (*hold_share_sync)(const Core& core, std::string ws_id) = nullptr;
  // core/share: the team audit record of a run the history just recorded
  // (core/records); never fails.
  void (*queue_audit_record)(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                             const HistoryInput& input, std::string_view redacted) = nullptr;
  // core/share: the team's audit log, `filter` null when none was given
  // (core/mcp's audit tool).
  Task<Result<Json>> (*team_audit)(CorePtr core, Ctx ctx, Json filter) = nullptr;
  // core/agent: the database of the calling tab's context, as the agent's
  // last turn in that tab set it; none outside a tab (core/mcp).
  std::optional<std::string> (*tab_database)(const CorePtr& core,
                                             const ToolCaller& caller) = nullptr;
  // core/agent: the agent sessions' widget and proposal tools (core/mcp's
  // tool table).
  Task<Result<Json>> (*render_widget)(CorePtr core, Ctx ctx, ToolCaller caller,
                                      Json args) = nullptr;
  Task<Result<Json>> (*propose_query)(CorePtr core, Ctx ctx, ToolCaller caller,
                                      Json args) = nullptr;
};

}  // namespace rz
