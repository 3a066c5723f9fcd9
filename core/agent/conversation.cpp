// The agent-conversation handlers the core serves itself: tab titles. The
// work is agent/'s; this unit picks what to ask from the core's state (the
// scope's model choice, the custom model with its sealed key, the cached
// Claude Code status).
#include <shared_mutex>

#include "agent/title.h"
#include "core/agent/conversation.h"
#include "core/claude_accounts/accounts.h"
#include "core/runtime/core.h"
#include "core/runtime/rows.h"
#include "core/runtime/vault.h"

namespace rz {

namespace {

// The custom model with this id and its key, or nothing when it is gone.
std::optional<agent::ApiEndpoint> custom_endpoint(Core& core, const std::string& id) {
  auto rows = query_json_rows(*core.store, "SELECT data FROM custom_models WHERE id = ?1",
                              {SqlParam(std::string_view(id))});
  if (!rows || rows->empty() || !(*rows)[0].is_object()) return std::nullopt;
  const Json& m = (*rows)[0];
  agent::ApiEndpoint ep;
  ep.base_url = m.value("baseUrl", "");
  ep.model = m.value("model", "");
  std::string key_name = "model_key:" + id;
  if (auto sealed = secret_read(*core.store, key_name)) {
    if (auto key = open_sealed_text(core.vault, *sealed, key_name)) ep.api_key = *key;
  }
  return ep;
}

agent::TitleTarget title_target(const CorePtr& core, const Ctx& ctx) {
  Json choice = resolve_agent_choice(core, ctx);
  auto kind = choice.find("kind");
  if (kind != choice.end() && kind->is_string() && *kind == "custom") {
    auto id = choice.find("id");
    if (auto ep = custom_endpoint(*core, id != choice.end() && id->is_string() ? id->get<std::string>() : ""))
      return *ep;
    return std::monostate{};
  }
  // Until added accounts exist, the usual login is the only account: its
  // program and sign-in are those of the cached status.
  Json status;
  {
    std::shared_lock l(core->claude_lock);
    status = core->claude_status;
  }
  auto path = status.find("path");
  bool installed = status.value("installed", false) && path != status.end() && path->is_string();
  if (!installed || !status.value("loggedIn", false)) return std::monostate{};
  return agent::ClaudeCli{path->get<std::string>(), std::nullopt};
}

}  // namespace

Task<Result<Json>> tabs_title(CorePtr core, Ctx ctx, std::string stmt, std::string context) {
  agent::TitleTarget target = title_target(core, ctx);
  std::string title = co_await agent::tab_title(std::move(target), std::move(stmt), std::move(context));
  Json out = Json::object();
  out["title"] = std::move(title);
  co_return out;
}

}  // namespace rz
