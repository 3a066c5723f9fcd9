// Statement runs for a caller: the read-only check, the confirmation that a
// write of the front end needs, the row cap of the team settings, the run
// on the read or read-write account, and the history row of every run and
// every refused write. The dispatcher's `run` calls it, and the data views
// and tools with their own limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/access/permit.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/workspace_record.h"
#include "engines/cells.h"

namespace rz {

// What a tool that runs reads only (MCP `query`) answers a write with:
// the history row's text and the answer.
struct WriteRefusal {
  std::string history_error;
  RpcError answer;
};

// {"results", "account", "elapsedMs", "limited", "historyId"}, or the
// refusal or run error (recorded in the history first).
//
// A SQL text held to an agent's reading (an agent, an outside client, an
// agent's stored text) is judged once, by its own run: the classifier's
// word that it reads sends it to the read account, where the run reads it
// the agent's way and asks the catalog on that session, inside the
// read-only transaction it then runs in; a refusal there is the write
// verdict, and the text goes the way of a write (`write_refusal`, when
// given, refuses it outright, recorded as rejected).
Task<Result<Json>> run_for_caller(CorePtr core, Ctx ctx, ToolCaller caller, RunRequest req,
                                  std::optional<WriteRefusal> write_refusal = std::nullopt);

// The permit of a data view of the front end on the connection, for the
// person on the version of the workspace the call took (not_found for an
// unknown connection, forbidden without access, then what resolving it
// refuses).
PermitAnswer view_permit(const CorePtr& core, const Ctx& ctx, const std::string& conn_id);

// A browsing page: `page` and, when given, `count` sent as one read-only
// run in `db` of the caller's tab `tab`, capped at `limit`, under the view's
// `permit` when it has one. Answers the run's record with at least one
// result; `method` names the view in the error for a run that gave none.
Task<Result<Json>> run_page(CorePtr core, Ctx ctx, std::optional<std::string> db,
                            std::optional<std::string> tab, std::string conn_id, std::string page,
                            std::optional<std::string> count, std::uint64_t limit,
                            std::string_view method,
                            std::shared_ptr<const AccessPermit> permit = nullptr);

// The time limit of a statement run or of each fetch of an export, in
// milliseconds: `standard`, or the test setting ROZUZOVER_RUN_TIMEOUT_MS
// (with ROZUZOVER_ALLOW_ENV) when it is above 0.
std::uint64_t statement_time_limit_ms(std::uint64_t standard);
// The time limit of a run, and of every data view's call on its server.
std::chrono::milliseconds run_time_limit();

// The answer of a run or an export that was asked to stop (a tab's
// `cancel`, the program's stop) and did not complete.
RpcError stopped_run_error();

// The answer of a write given up on after it went to its server and before
// the server answered (its statement could not be ended there): it may
// have been done. The code is `timeout`: the wait for the server ended
// without its answer.
RpcError unsettled_write_error();

// The run's statement results summed as the history counts them: a
// result's affected count when it has one, else its rows and documents.
std::optional<std::uint64_t> history_row_count(std::span<const QueryResult> results);

}  // namespace rz
