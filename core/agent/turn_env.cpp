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

namespace {

// The JSON array stored in a column; an absent column is an empty list.
std::expected<std::vector<Json>, std::string> stored_array(const std::optional<std::string>& text,
                                                           std::string_view column) {
  if (!text) return std::vector<Json>{};
  auto v = parse_json(*text);
  if (!v || !v->is_array())
    return std::unexpected("the stored " + std::string(column) + " is not a JSON array");
  return std::vector<Json>(v->begin(), v->end());
}

}  // namespace

std::optional<agent::ApiEndpoint> custom_endpoint(Core& core, const std::string& id) {
  auto ep = load_custom_model(core, id);
  if (!ep) return std::nullopt;
  return std::move(*ep);
}

void CoreTurnEnv::emit_event(std::string_view name, Json payload) {
  rz::emit_event(*core_, ctx_, name, std::move(payload));
}

std::expected<agent::ChatRow, std::string> CoreTurnEnv::load_chat(std::string_view tab_id) {
  bool found = false;
  std::optional<std::string> data, session_id, history;
  auto ran = core_->store->exec("SELECT data, session_id, api_history FROM chats WHERE tab_id = ?",
                                {tab_id}, [&](const SqlRow& row) -> Result<void> {
                                  if (found) return {};
                                  found = true;
                                  data = row.text(0);
                                  session_id = row.text(1);
                                  history = row.text(2);
                                  return {};
                                });
  if (!ran) return std::unexpected(ran.error().message);
  agent::ChatRow out;
  if (!found) return out;
  auto items = stored_array(data ? data : std::optional<std::string>("null"), "conversation");
  if (!items) return std::unexpected(items.error());
  auto hist = stored_array(history, "API history");
  if (!hist) return std::unexpected(hist.error());
  out.data = std::move(*items);
  out.session_id = std::move(session_id);
  out.api_history = std::move(*hist);
  return out;
}

void CoreTurnEnv::save_chat(std::string_view tab_id, const std::vector<Json>& data,
                            const std::optional<std::string>& session_id,
                            const std::vector<Json>* api_history) {
  rz::save_chat(*core_->store, tab_id, data, session_id, api_history);
}

void CoreTurnEnv::set_auth_identity(std::string_view tab_id, std::string_view identity) {
  auto ran = core_->store->exec("UPDATE chats SET auth_identity = ?2 WHERE tab_id = ?1",
                                {tab_id, identity});
  if (!ran)
    spdlog::warn("agent: sign-in of conversation {} not stored: {}", tab_id, ran.error().message);
}

std::expected<agent::ApiEndpoint, std::string> CoreTurnEnv::load_endpoint(
    std::string_view model_id) {
  if (auto ep = custom_endpoint(*core_, std::string(model_id))) return *ep;
  return std::unexpected(tr("没有这个模型", "Model not found"));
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
  if (!refreshed) spdlog::debug("agent: sign-in refresh: {}", refreshed.error().message);
}

}  // namespace rz
