// The application state the front end starts from.
#include "core/entry/app_overview.h"

#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/account/account.h"
#include "core/claude_accounts/accounts.h"
#include "core/mcp/mcp.h"
#include "core/runtime/core.h"
#include "core/runtime/prefs.h"
#include "core/runtime/version.h"
#include "core/workspace/scope.h"

namespace rz {

namespace {

// The parts whose text is kept, in the answer's order.
enum Part : std::size_t { account_part, workspace_part, mcp_part, prefs_part, claude_part, parts };

struct KeptAppState : SubsystemState {
  struct Written {
    Json tree;
    Json text;  // a text value of the tree's text
  };
  std::mutex lock;
  std::array<std::optional<Written>, parts> kept;
};

// The text value of `tree`: the one kept while the part reads the same,
// else a new one, kept from now on. Without a holder, the tree itself.
Json written(KeptAppState* kept, Part part, Json tree) {
  if (!kept) return tree;
  std::lock_guard l(kept->lock);
  auto& slot = kept->kept[part];
  if (!slot || !same_written_json(slot->tree, tree)) {
    Json text = text_value(to_text(tree));
    slot.emplace(KeptAppState::Written{std::move(tree), std::move(text)});
  }
  return slot->text;
}

}  // namespace

std::shared_ptr<SubsystemState> make_app_state_parts() { return std::make_shared<KeptAppState>(); }

bool same_written_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !same_written_json(x.value(), y.value())) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_written_json(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      // The same number may be written apart (0.0 and -0.0), and a NaN is
      // no number written twice the same way; only the same bits match.
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

Result<Json> app_state(const CorePtr& core, const Ctx& ctx) {
  auto* kept = dynamic_cast<KeptAppState*>(core->app_state_parts.get());
  Json account = account_state(*core);
  auto prefs = core->prefs.json();
  if (!prefs) return fail(prefs.error());
  (*prefs)["model"] = resolve_agent_choice(core, ctx);
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(8);
  out["version"] = std::string(kAppVersion);
  out["platform"] = core->host ? core->host->platform() : std::string("linux");
  out["account"] = written(kept, account_part, std::move(account));
  {
    auto ws = current_workspace(core->spaces, ctx);
    out["workspace"] = written(kept, workspace_part, workspace_kind_view(*ws));
    ws.drop();
  }
  out["mcp"] = written(kept, mcp_part, mcp_status(core, ctx));
  out["prefs"] = written(kept, prefs_part, std::move(*prefs));
  out["claude"] = written(kept, claude_part, core->claude_status.get());
  out["vault"] = core->vault.source;
  return out;
}

}  // namespace rz
