// The agent's model choice in force for a request: the scope's stored
// choice while it still points at something that exists, else Claude
// through the scope's selected account.
//
// The choice rests on the key-value rows (the stored choice, the logins of
// the accounts' folders, the workspaces' own accounts), the custom models,
// the preferences' model, the usual login's status and the accounts file.
// It is kept with what it was worked out from and worked out again only
// when one of them has moved: the store's write counts of its two tables,
// the file's stamp, the scope, and the counts of changes of the
// preferences and of the status.
#include <mutex>

#include "core/claude_accounts/accounts.h"
#include "core/claude_accounts/accounts_file.h"
#include "core/claude_accounts/custom_model_rows.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/workspace/scope.h"

namespace rz {

namespace {

// What a choice was worked out from.
struct ChoiceBasis {
  AccountScope scope;
  std::uint64_t kv_writes = 0;
  std::uint64_t model_writes = 0;
  std::uint64_t prefs_changes = 0;
  std::uint64_t status_sets = 0;
  std::optional<fs::path> home;
  AccountsFileStamp file;
  bool operator==(const ChoiceBasis&) const = default;
};

struct KeptAgentChoice : SubsystemState {
  std::mutex lock;
  std::optional<std::pair<ChoiceBasis, Json>> kept;
};

Json choice_from(const CorePtr& core, AccountScope scope, const Json& prefs_model) {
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

}  // namespace

std::shared_ptr<SubsystemState> make_agent_choice_state() {
  return std::make_shared<KeptAgentChoice>();
}

Json resolve_agent_choice(const CorePtr& core, const Ctx& ctx) {
  // Only the scope is needed of the workspace, not a copy of all of it.
  AccountScope scope;
  {
    auto ws = current_workspace(core->spaces, ctx);
    scope = account_scope(*core, *ws);
    ws.drop();
  }
  auto* kept = dynamic_cast<KeptAgentChoice*>(core->agent_choice.get());
  // The basis is read before the choice, so that a change made while the
  // choice is worked out leaves it kept under a basis that no longer holds.
  std::optional<ChoiceBasis> basis;
  if (kept) {
    std::optional<AccountsFileStamp> file;
    std::optional<fs::path> home = home_dir();
    if (home) file = claude_accounts_stamp(*home);
    if (!home || file) {
      basis.emplace();
      basis->scope = scope;
      basis->kv_writes = core->store->table_writes("kv");
      basis->model_writes = core->store->table_writes("custom_models");
      basis->prefs_changes = core->prefs.changes();
      basis->status_sets = core->claude_status.sets();
      basis->home = std::move(home);
      if (file) basis->file = *file;
      std::lock_guard l(kept->lock);
      if (kept->kept && kept->kept->first == *basis) return kept->kept->second;
    }
  }
  Json choice = choice_from(core, std::move(scope), core->prefs.copy().model);
  if (basis) {
    std::lock_guard l(kept->lock);
    kept->kept.emplace(std::move(*basis), choice);
  }
  return choice;
}

}  // namespace rz
