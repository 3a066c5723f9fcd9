// What an agent turn needs of the core state, over the live core: events on
// the core's bus, the tab's row of `chats`, the custom models with their
// sealed keys, the address of the MCP server its Claude Code child calls. agent.send hands one of
// these to each turn it starts.
//
// The row is read strictly: a store failure, or stored data that is not a
// JSON array, is an error rather than an empty conversation, so that the
// turn never saves a shorter conversation over one it could not read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/host.h"
#include "base/context.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// The custom model with this id and its key (empty when none is stored),
// or nothing when the model is gone.
std::optional<agent::ApiEndpoint> custom_endpoint(Core& core, const std::string& id);

class CoreTurnEnv final : public agent::TurnEnv {
 public:
  CoreTurnEnv(CorePtr core, Ctx ctx, std::shared_ptr<agent::ToolHost> tools)
      : core_(std::move(core)), ctx_(std::move(ctx)), tools_(std::move(tools)) {}

  void emit_event(std::string_view name, Json payload) override;
  Result<agent::ChatRow> load_chat(std::string_view tab_id) override;
  void save_chat(std::string_view tab_id, const std::vector<Json>& data,
                 const std::optional<std::string>& session_id,
                 const std::vector<Json>* api_history) override;
  void set_auth_identity(std::string_view tab_id, std::string_view identity) override;
  Result<agent::ApiEndpoint> load_endpoint(std::string_view model_id) override;
  // The agent-only MCP server's address as it is when the turn asks: the
  // server may still be starting when the send is answered.
  std::optional<std::string> mcp_address() override;
  Task<void> claude_refresh() override;
  std::shared_ptr<agent::ToolHost> tool_host() override { return tools_; }
  std::vector<Json> output_files(const std::filesystem::path& conversation_folder,
                                 std::chrono::system_clock::time_point since) override;

 private:
  CorePtr core_;
  Ctx ctx_;
  std::shared_ptr<agent::ToolHost> tools_;
};

}  // namespace rz
