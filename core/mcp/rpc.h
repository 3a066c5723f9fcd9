// The JSON-RPC 2.0 side of the MCP server: one POST's messages in, their
// responses out. Serves ping, initialize, tools/list and tools/call; acts on
// notifications/cancelled and ignores other notifications and client
// responses; turns tool outputs and tool failures
// into MCP tool results. Every tool list and tool call goes through the
// server's McpHost.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/after_answer.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/give_up.h"
#include "base/json.h"
#include "core/mcp/state.h"

namespace rz {

// What one POST's messages answer.
struct DispatchResult {
  std::vector<Json> responses;            // in message order
  std::optional<std::string> session_id;  // of the last initialize, in message order
};

// Enters a session for every message that is a well-formed initialize
// request, before anything is dispatched, so that the POST knows the
// session id of its reply even when it must switch to an event stream
// before the answers are ready. One entry per message.
std::vector<std::optional<std::string>> create_batch_sessions(const std::vector<Json>& messages,
                                                              McpState& state);

// The abort of the task that runs a batch, handed to the batch before the
// task's own handle exists: an abort asked for before `set` takes effect
// there.
class BatchAbort {
 public:
  void set(AbortHandle handle);
  void abort();

 private:
  std::mutex m_;
  AbortHandle handle_;
  bool asked_ = false;
};

// Runs every message concurrently and collects the answers in list order;
// `sessions` is what create_batch_sessions gave for the same messages, and
// `post_session` the session the POST named. A tool call can be stopped
// by a notifications/cancelled of the same principal and session naming
// its id, and every call still running stops when the batch is given up;
// a stopped call answers nothing. A batch of one message runs it in the
// batch's own task; a tool call then needs `self`, the abort of that
// task, and its stop ends the whole task as cancelled, which its joiner
// answers as nothing. `give_ups`, one entry per message where given, is
// what the server answers a tool call it gives up on (the program's end):
// the call's work holds there the answer that says what may have happened.
// `after_answer`, for a POST of one message, is where its tool call leaves
// what waits until the reply has gone out (a history row, a session's
// clean-up); the messages of a batch leave nothing there, since one call's
// clean-up may be what another of the same reply waits for.
Task<DispatchResult> mcp_dispatch_batch(std::vector<Json> messages,
                                        std::vector<std::optional<std::string>> sessions,
                                        std::optional<std::string> post_session,
                                        McpPrincipal principal, McpStatePtr state,
                                        std::shared_ptr<BatchAbort> self = nullptr,
                                        std::vector<std::shared_ptr<GiveUpAnswer>> give_ups = {},
                                        std::shared_ptr<AfterAnswer> after_answer = nullptr);

// {"content":[{"type":"text","text":...}],"isError":flag[,"structuredContent":output]}.
Json mcp_tool_result(Json output, bool is_error);

// The answer of tool call `id` that failed with `error`: a tool result
// that is an error, carrying the error's code and message.
Json mcp_tool_failure(const Json& id, const RpcError& error);

inline constexpr std::string_view kServerInstructions =
    "Rozuzover database tools. Start with list_environments, then list_connections and describe "
    "to learn the schema before querying. query runs read-only statements in the engine's native "
    "syntax (SQL, Redis commands, Mongo shell subset, Elasticsearch `METHOD /path` + JSON). "
    "execute runs writes and waits for the person at this computer to approve.";

}  // namespace rz
