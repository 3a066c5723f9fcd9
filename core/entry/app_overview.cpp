// The application state the front end starts from.
#include "core/entry/app_overview.h"

#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/lang.h"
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
    std::optional<SourceStamp> stamp;  // none: compared by its tree alone
    Json given;                        // a value the part rests on that has no count
    Json tree;
    Json text;  // a text value of the tree's text
  };
  std::mutex lock;
  std::array<std::optional<Written>, parts> kept;
};

// The kept text of `part`, while it was read under the same stamp and
// from the same `given` value.
std::optional<Json> kept_text(KeptAppState* kept, Part part,
                              const std::optional<SourceStamp>& stamp, const Json& given = {}) {
  if (!kept || !stamp) return std::nullopt;
  std::lock_guard l(kept->lock);
  const auto& slot = kept->kept[part];
  if (slot && slot->stamp == stamp && same_written_json(slot->given, given)) return slot->text;
  return std::nullopt;
}

// The text value of `tree`, read under `stamp` (taken before it): the one
// kept while the part reads the same, else a new one, kept from now on.
// Without a holder, the tree itself.
Json written(KeptAppState* kept, Part part, Json tree, std::optional<SourceStamp> stamp = {},
             Json given = {}) {
  if (!kept) return tree;
  std::lock_guard l(kept->lock);
  auto& slot = kept->kept[part];
  if (!slot || !same_written_json(slot->tree, tree)) {
    Json text = text_value(to_text(tree));
    slot.emplace(KeptAppState::Written{std::nullopt, Json(), std::move(tree), std::move(text)});
  }
  slot->stamp = std::move(stamp);
  slot->given = std::move(given);
  return slot->text;
}

SourceStamp one_count(std::uint64_t count) {
  SourceStamp stamp;
  stamp.counts[0] = count;
  return stamp;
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
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(8);
  out["version"] = std::string(kAppVersion);
  out["platform"] = core->host ? core->host->platform() : std::string("linux");
  {
    auto stamp = account_state_stamp(*core);
    auto text = kept_text(kept, account_part, stamp);
    out["account"] = text ? std::move(*text)
                          : written(kept, account_part, account_state(*core), std::move(stamp));
  }
  {
    // The view reads the workspace's version and the language only. A new
    // version or a version changed in place moves the cache's count, so
    // the same count and the same version are the same workspace.
    SourceStamp stamp = one_count(workspace_cache_changes());
    auto ws = current_workspace(core->spaces, ctx);
    stamp.counts[1] = reinterpret_cast<std::uintptr_t>(ws.snapshot().get());
    stamp.counts[2] = static_cast<std::uint64_t>(ui_lang());
    auto text = kept_text(kept, workspace_part, stamp);
    out["workspace"] =
        text ? std::move(*text)
             : written(kept, workspace_part, workspace_kind_view(*ws), std::move(stamp));
    ws.drop();
  }
  {
    SourceStamp stamp = mcp_status_stamp(*core);
    auto text = kept_text(kept, mcp_part, stamp);
    out["mcp"] =
        text ? std::move(*text) : written(kept, mcp_part, mcp_status(core, ctx), std::move(stamp));
  }
  {
    // The record as the preferences hold it, with the model choice in
    // force in place of the stored one; the choice keeps its own stamp.
    SourceStamp stamp = one_count(core->prefs.changes());
    Json model = resolve_agent_choice(core, ctx);
    auto text = kept_text(kept, prefs_part, stamp, model);
    if (text) {
      out["prefs"] = std::move(*text);
    } else {
      auto prefs = core->prefs.json();
      if (!prefs) return fail(prefs.error());
      (*prefs)["model"] = model;
      out["prefs"] =
          written(kept, prefs_part, std::move(*prefs), std::move(stamp), std::move(model));
    }
  }
  {
    SourceStamp stamp = one_count(core->claude_status.sets());
    auto text = kept_text(kept, claude_part, stamp);
    out["claude"] = text ? std::move(*text)
                         : written(kept, claude_part, core->claude_status.get(), std::move(stamp));
  }
  out["vault"] = core->vault.source;
  return out;
}

}  // namespace rz
