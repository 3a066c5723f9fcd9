// The run history: one local row per statement run for a caller (a run,
// browse or search of the front end, an export, an agent's or an MCP
// client's tool call) and per statement that the checks refused. The
// history is this computer's own record and keeps the statement redacted
// by its engine's rules (a password typed into it is never stored in the
// clear), up to a bound: a run of a many-megabyte script must not make a row of
// its size, nor a store of hundreds of megabytes after a few dozen runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/store.h"
#include "engines/model.h"

namespace rz {

class SubsystemState;

struct HistoryInput {
  std::string conn_id;
  std::optional<std::string> db;
  std::string statement;
  std::string result;  // "ok", "error" or "rejected"
  std::optional<std::string> reason;
  std::optional<std::uint64_t> rows;
  std::string kind;  // "read", "write" or "export"
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> error;  // when absent, the reason fills the error column
  // The tablet that approved the write, when one did.
  std::optional<CallerContext> approved_on;
  // The kind of engine the statement ran on, when the caller has it at
  // hand; otherwise it is read from the connection's stored object.
  std::optional<EngineKind> engine;
  // The call's reading of the statement (engines/sql/script_reading.h),
  // when it made one: the redaction takes its tokens.
  std::shared_ptr<const sql::ScriptReading> reading;
};

// Published, within the step, for every run `record_history` records,
// whether or not its row could be written. `redacted` is the statement as
// the history keeps it, before the history's own bound.
struct RunRecorded {
  const ToolCaller& caller;
  const HistoryInput& input;
  std::string_view redacted;
};

// The most bytes of a statement (or an error text) a history row keeps.
inline constexpr std::size_t kHistoryTextBytes = std::size_t{64} << 10;

// `text` itself when it has at most kHistoryTextBytes bytes; else its
// longest start within that bound that ends before a UTF-8 character
// begins, and a note in the interface language of how many bytes were
// left out.
std::string history_text(std::string_view text);

// Writes the row and answers its new id, and publishes RunRecorded whether
// or not the row could be written. A history that cannot be written never
// fails the run it records: the store error is logged and the answer is the
// empty text, so that no caller hands on the id of a row that is not there.
std::string record_history(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                           const HistoryInput& input);

// The same for a read whose answer is on its way: answers the id the row
// will have and writes it (with the time of this call) once the answer has
// gone, as the call's shell says (`ctx.after_answer`; at once on a shell
// that does not), on the core's background work. Every reader of the history writes
// what is still waiting first, and so does the way out, so no list misses a
// run that was answered. The row's id is answered before it is written: a
// store that then fails to write it logs that, as `record_history` does.
// Without the core's waiting rows (make_waiting_history) it is
// `record_history`.
std::string record_history_after_answer(const CorePtr& core, const Ctx& ctx,
                                        const ToolCaller& caller, const HistoryInput& input);
// Writes every row still waiting, in the order they were recorded.
void write_waiting_history(Core& core);
std::shared_ptr<SubsystemState> make_waiting_history();

// A write's row before the write goes to its server: not ok, its error the
// text that the outcome is not known yet, so that a program that ends or is
// killed before the answer leaves it. `input.result` is not read. Answers
// the row's id, empty when it could not be written. Publishes nothing: the
// run is published once, when its row is settled.
std::string record_pending_history(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                   const HistoryInput& input);
// Settles the pending row `id` with the outcome, as `record_history` would
// have written it (a row that is not there is written anew), publishes
// RunRecorded and answers the row's id.
std::string settle_history(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                           const std::string& id, const HistoryInput& input);
// The error text of a pending row.
std::string pending_outcome_text();

// An answer's `historyId`: the id, or null for a row that was not stored.
Json history_id_json(const std::string& id);

// RFC 3339 in UTC with the offset written "+00:00"; the fraction of a second
// left out when zero, else with 3, 6 or 9 digits, the fewest that hold it.
std::string history_time_text(std::chrono::system_clock::time_point t);

// Every history row of the workspace goes.
Result<std::int64_t> delete_workspace_history(LocalStore& store, std::string_view ws);
// Within a transaction: the rows of `from` belong to `to` from now on.
Result<void> move_workspace_history(LocalStore::Tx& tx, std::string_view from, std::string_view to);

}  // namespace rz
