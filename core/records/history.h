// The run history: one local row per statement run for a caller (a run,
// browse or search of the front end, an export, an agent's or an MCP
// client's tool call) and per statement that the checks refused. The
// history is this computer's own record and keeps the statement as given.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"

namespace rz {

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
};

// Writes the row and answers its new id. A history that cannot be written
// never fails the run it records: a store error is dropped.
std::string record_history(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                           const HistoryInput& input);

// RFC 3339 in UTC with the offset written "+00:00"; the fraction of a second
// left out when zero, else with 3, 6 or 9 digits, the fewest that hold it.
std::string history_time_text(std::chrono::system_clock::time_point t);

}  // namespace rz
