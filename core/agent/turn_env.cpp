/*
 * Carries out an agent turn's requests by passing them to free functions over the core the object
 * holds. Events and the sign-in refresh also take its context, while chat rows go through the
 * core's store. No method here changes the object's own fields, so each load asks again and the
 * methods need no fixed order among themselves. Failed loads come back as errors, but a failed
 * refresh is only logged.
 */
#include "core/agent/turn_env.h"

#include <spdlog/spdlog.h>

#include "base/lang.h"
#include "core/agent/agent.h"
#include "core/agent/models.h"
#include "core/agent/outputs.h"
#include "core/claude_accounts/accounts.h"
#include "core/mcp/mcp.h"
#include "core/records/chats.h"
#include "core/runtime/core.h"
#include "core/runtime/vault.h"

namespace rz {

std::optional<agent::ApiEndpoint> custom_endpoint(Core& core, const std::string& id) {
  auto ep = load_custom_model(core, id);
  if (!ep) return std::nullopt;
  return std::move(*ep);
}

void CoreTurnEnv::emit_event(std::string_view name, Json payload) {
  // The `rz::` is needed: inside the class the bare name finds this method, which hides the free
  // function.
  rz::emit_event(*core_, ctx_, name, std::move(payload));
}

Result<agent::ChatRow> CoreTurnEnv::load_chat(std::string_view tab_id) {
  auto row = read_chat(*core_->store, tab_id);
  if (!row) return fail(std::move(row.error()));
  agent::ChatRow out;
  // The row was read for this call alone, so its parts are moved out, not copied.
  out.data = std::move(row->data);
  out.session_id = std::move(row->session_id);
  out.api_history = std::move(row->api_history);
  return out;
}

void CoreTurnEnv::save_chat(std::string_view tab_id, const std::vector<Json>& data,
                            const std::optional<std::string>& session_id,
                            const std::vector<Json>* api_history) {
  rz::save_chat(*core_->store, tab_id, data, session_id, api_history);
}

void CoreTurnEnv::set_auth_identity(std::string_view tab_id, std::string_view identity) {
  save_chat_auth_identity(*core_->store, tab_id, identity);
}

Result<agent::ApiEndpoint> CoreTurnEnv::load_endpoint(std::string_view model_id) {
  if (auto ep = custom_endpoint(*core_, std::string(model_id))) return *ep;
  return fail(ErrorCode::not_found, tr("没有这个模型", "Model not found"));
}

std::optional<std::string> CoreTurnEnv::mcp_address() { return agent_mcp_url(*core_); }

std::vector<Json> CoreTurnEnv::output_files(const std::filesystem::path& conversation_folder,
                                            std::chrono::system_clock::time_point since) {
  std::vector<Json> out;
  for (const auto& f : turn_output_files(conversation_folder, since)) out.push_back(f.to_json());
  return out;
}

Task<void> CoreTurnEnv::claude_refresh() {
  auto refreshed = co_await rz::claude_refresh(core_, ctx_);
  // The task still completes normally after a refused refresh, so the awaiting turn goes on and is
  // not told.
  if (!refreshed) spdlog::debug("agent: sign-in refresh: {}", refreshed.error().message);
}

}  // namespace rz
