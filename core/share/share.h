// Connection sharing and audit: who a team connection is shared with, the
// push of share snapshots after an edit, and the team's audit log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/params.h"
#include "core/team/synced.h"

namespace rz {

struct ToolCaller;    // core/access/caller.h
struct HistoryInput;  // core/records/history.h
class TeamCloud;      // core/team/cloud.h
class RekeyNotices;   // core/team/member_removal.h
class TeamAuditLog;   // core/mcp/tools.h
class SyncFollowUps;  // core/team/synced.h
class ReadParams;     // core/runtime/params.h

Task<Result<Json>> conn_share(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> conn_share_info(CorePtr core, Ctx ctx, std::string id);
// Pushes the current workspace's shares after a connection edit.
Task<Result<void>> push_shares_task(CorePtr core, Ctx ctx);
// Keeps the grants of this member's shared objects in the workspace right;
// never fails. Returns at once while another share operation of the
// workspace is under way. The notice items of a rotation go to `notices`
// when given, else out as the "rekey" event. `rows`, when a sync gives
// them, are the only object rows it wrote: then only those objects are
// looked at again, as long as nothing else they rest on changed.
Task<void> sync_shares(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                       std::shared_ptr<RekeyNotices> notices = nullptr,
                       std::optional<ObjectRowsChanged> rows = std::nullopt);
// Marks the workspace as under a share operation until the hold is
// dropped: its share syncs (those inside team syncs too) return at once
// meanwhile. Null when another share operation holds the mark.
std::shared_ptr<const void> hold_share_sync(const Core& core, std::string ws_id);
// `filter` is null when the call gave none.
Task<Result<Json>> team_audit(CorePtr core, Ctx ctx, Json filter);
// The filter of a listing or an export as the view of its declared members
// reads it: each text member given as a text, `limit` as the count it
// reads as; a member read as absent is left out.
Json audit_filter(const ReadParams& filter);
// The team's audit log as the MCP audit tool lists it (team_audit), and
// the hold on a sync's follow-ups (hold_share_sync), for the interfaces
// core/mcp and core/team declare.
const TeamAuditLog& share_audit_log();
const SyncFollowUps& share_sync_follow_ups();
// Writes the audit log as CSV at `path`; answers {"rows", "path", "truncated",
// "missing"}.
Task<Result<Json>> audit_export_csv(CorePtr core, Ctx ctx, Json filter, std::string path);

// The team audit record of a run the history just recorded: queued in the
// audit outbox when the call's workspace is a team workspace with audit on,
// the connection is shared within it and this device holds a team key.
// `redacted` is the statement as the audit may show it. Never fails.
void queue_audit_record(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                        const HistoryInput& input, std::string_view redacted);

}  // namespace rz
