// The agent's model choice in force for a request: the scope's stored
// choice while it still points at something that exists, else Claude
// through the scope's selected account.
#include "core/claude_accounts/accounts.h"
#include "core/claude_accounts/custom_model_rows.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/workspace/scope.h"

namespace rz {
Json resolve_agent_choice(const CorePtr& core, const Ctx& ctx) {
  // Only the scope is needed of the workspace, not a copy of all of it.
  AccountScope scope;
  {
    auto ws = current_workspace(core->spaces, ctx);
    scope = account_scope(*core, *ws);
    ws.drop();
  }
  const auto stored = kv_get<Json>(*core->store, agent_choice_key(scope));
  if (stored && stored->is_object()) {
    auto kind = stored->find("kind");
    if (kind != stored->end() && kind->is_string()) {
      if (*kind == "custom") {
        {
          Json want = stored->contains("id") ? (*stored)["id"] : Json();
          for (const auto& m : custom_model_rows(*core->store)) {
            Json have = m.is_object() && m.contains("id") ? m["id"] : Json();
            bool both_missing = !stored->contains("id") && !(m.is_object() && m.contains("id"));
            if (both_missing || (stored->contains("id") && have == want)) return *stored;
          }
        }
      } else if (*kind == "claude") {
        auto acc = stored->find("account");
        if (acc != stored->end() && acc->is_string()) {
          for (const auto& a : claude_accounts_view(*core, scope))
            if (a.id == acc->get<std::string>()) return *stored;
        }
      }
    }
  }
  std::string name = "opus";
  const Json prefs_model = core->prefs.copy().model;
  auto claude_name = [](const Json& c) -> std::optional<std::string> {
    if (!c.is_object()) return std::nullopt;
    auto k = c.find("kind");
    if (k == c.end() || !k->is_string() || *k != "claude") return std::nullopt;
    auto n = c.find("name");
    return (n != c.end() && n->is_string()) ? n->get<std::string>() : std::string("opus");
  };
  if (stored && claude_name(*stored)) {
    name = *claude_name(*stored);
  } else if (claude_name(prefs_model)) {
    name = *claude_name(prefs_model);
  }
  Json out = Json::object();
  out["kind"] = "claude";
  out["name"] = name;
  // The stored choice is the one read above.
  out["account"] =
      select_claude_account_in(*core, std::move(scope), stored, Json::object()).account.id;
  return out;
}

}  // namespace rz
