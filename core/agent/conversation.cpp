// The agent-conversation handlers the core serves itself: tab titles. The
// work is agent/'s; this unit picks what to ask from the core's state (the
// scope's model choice, the custom model with its sealed key, the cached
// Claude Code status).
#include "core/agent/conversation.h"

#include <shared_mutex>

#include "agent/title.h"
#include "core/agent/turn_env.h"
#include "core/claude_accounts/accounts.h"
#include "core/runtime/core.h"

namespace rz {

namespace {

agent::TitleTarget title_target(const CorePtr& core, const Ctx& ctx) {
  Json choice = resolve_agent_choice(core, ctx);
  auto kind = choice.find("kind");
  if (kind != choice.end() && kind->is_string() && *kind == "custom") {
    auto id = choice.find("id");
    if (auto ep = custom_endpoint(
            *core, id != choice.end() && id->is_string() ? id->get<std::string>() : ""))
      return *ep;
    return std::monostate{};
  }
  // Until added accounts exist, the usual login is the only account: its
  // program and sign-in are those of the cached status.
  Json status = core->claude_status.get();
  auto path = status.find("path");
  bool installed = status.value("installed", false) && path != status.end() && path->is_string();
  if (!installed || !status.value("loggedIn", false)) return std::monostate{};
  return agent::ClaudeCli{path->get<std::string>(), std::nullopt};
}

}  // namespace

Task<Result<Json>> tabs_title(CorePtr core, Ctx ctx, std::string stmt, std::string context) {
  agent::TitleTarget target = title_target(core, ctx);
  std::string title =
      co_await agent::tab_title(std::move(target), std::move(stmt), std::move(context));
  Json out = Json::object();
  out["title"] = std::move(title);
  co_return out;
}

}  // namespace rz
