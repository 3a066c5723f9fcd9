// Team sync: bringing a team workspace held here in step with the cloud.
//
// A sync fetches the team document (whole, or only what changed since the
// version held here) and, beside it, the keys sealed to this device;
// applies the document to the store in one transaction, asks the cloud to
// pair this device while it holds no team key, then checks and stores the
// keys against what the store now holds, and refreshes the tree. A workspace is dropped from this
// computer only when the cloud says so in its answer ({"error": "forbidden"} with 403,
// {"error": "not_found"} with 404) to two fetches in a row and the
// account's workspace list then no longer names it; a bare 403 or 404, as
// a proxy or a portal may give, or one refusal alone, drops nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

class TeamCloud;

// Syncs the call's workspace (sync_team of team.h is this with the signed-in
// account's cloud); answers whether the copy here changed: a document that
// changed the stored rows, a delta, or a key that arrived. A personal
// workspace answers false at once.
Task<Result<bool>> sync_team_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                  bool full);

// Writes a team document into the store as one transaction: the workspace
// row, the server's signed policy and device keys, the environments and
// objects (replaced whole), and last the workspace's version. Answers
// whether that changed what the store held. An answer that does not read
// as a team document (a JSON object with an integer "version" and "me"),
// that names another workspace in "workspaceId", or whose "me" names
// another member than the one stored for the workspace, is refused and
// writes nothing.
Result<bool> apply_team_doc(const CorePtr& core, std::string_view ws_id, const Json& doc);

// Writes a delta of the document (the answer to an incremental fetch that
// carries "since": the environments and objects changed after that
// version, a removed one marked "deleted": true) as one transaction over
// the stored rows, the version last; only while the stored version is
// still `since`, and refused like a document that names another workspace
// or member. Answers the ids of the objects it wrote or removed, or none
// when the stored version had moved (nothing written).
Result<std::optional<std::vector<std::string>>> apply_team_delta(const CorePtr& core,
                                                                 std::string_view ws_id,
                                                                 const Json& delta,
                                                                 std::int64_t since);

// Removes the workspace from this computer and moves the screens that
// showed it to the personal workspace with a notice.
void drop_removed_workspace(const CorePtr& core, const Ctx& ctx, const std::string& ws_id);

// Whether the error is the cloud's own word for a workspace this member has
// lost: its code, repeated in the answer's "error".
bool cloud_says_gone(const RpcError& error);

}  // namespace rz
