// The seams through which the agent conversation reaches what lives above
// it in core: the tool host a turn lists and calls its tools through (the
// tool catalogue and the tool runner, shared with the MCP server), and the
// services a turn needs of the core state (events, the conversation row,
// custom models, the MCP address, the sign-in refresh). core implements
// them; agent/ never includes core.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/tool_def.h"

namespace rz::agent {

// Who asks the host: the caller key (an agent-session token), the client's
// name, the tab and whether the key names an in-app agent session.
struct McpCaller {
  std::string key;
  std::string client_name;
  std::optional<std::string> tab_id;
  bool agent_session = false;
};

// The tools of a turn: what the model is offered and how a call of one
// runs.
class ToolHost {
 public:
  virtual ~ToolHost() = default;
  virtual std::vector<ToolDef> list_tools(const McpCaller& caller) = 0;
  virtual Task<Result<Json>> call_tool(McpCaller caller, std::string name, Json arguments) = 0;
};

// What the in-process tool host needs of the tool runner.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // The database tool catalogue; `connection_optional` leaves a tool's
  // `connection` argument out of its schema's required list.
  virtual std::vector<ToolDef> tool_catalogue(bool connection_optional) = 0;
  // Re-checks a caller at call time (an expired agent session fails here).
  virtual Result<McpCaller> authorize_session(const McpCaller& caller) = 0;
  virtual Task<Result<Json>> call_mcp_tool(McpCaller caller, std::string name, Json arguments) = 0;
};

// The tool host of API-mode turns: the same tools and checks as the MCP
// server.
class AgentToolHost final : public ToolHost {
 public:
  explicit AgentToolHost(std::shared_ptr<ToolRunner> runner) : runner_(std::move(runner)) {}
  std::vector<ToolDef> list_tools(const McpCaller&) override {
    return runner_->tool_catalogue(true);
  }
  Task<Result<Json>> call_tool(McpCaller caller, std::string name, Json arguments) override;

 private:
  std::shared_ptr<ToolRunner> runner_;
};

// A conversation row as a turn reads it.
struct ChatRow {
  std::vector<Json> data;
  std::optional<std::string> session_id;
  std::vector<Json> api_history;
};

// The core services of a turn.
class TurnEnv {
 public:
  virtual ~TurnEnv() = default;
  // Publishes a core event (unscoped).
  virtual void emit_event(std::string_view name, Json payload) = 0;
  // A missing row is an empty one; a read that failed is an error, so that
  // nothing is saved over a row that could not be read.
  virtual Result<ChatRow> load_chat(std::string_view tab_id) = 0;
  // `session_id` none and `api_history` null keep the stored values.
  virtual void save_chat(std::string_view tab_id, const std::vector<Json>& data,
                         const std::optional<std::string>& session_id,
                         const std::vector<Json>* api_history) = 0;
  virtual void set_auth_identity(std::string_view tab_id, std::string_view identity) = 0;
  // The custom model's endpoint, or an error whose message tells the person
  // why not.
  virtual Result<ApiEndpoint> load_endpoint(std::string_view model_id) = 0;
  virtual std::optional<std::string> mcp_address() = 0;
  virtual Task<void> claude_refresh() = 0;
  virtual std::shared_ptr<ToolHost> tool_host() = 0;
  // The files the turn left for the person in its conversation folder
  // (changed since the turn started), as `file` parts in the order to show
  // them; none by default.
  virtual std::vector<Json> output_files(const std::filesystem::path& /*conversation_folder*/,
                                         std::chrono::system_clock::time_point /*since*/) {
    return {};
  }
};

}  // namespace rz::agent
