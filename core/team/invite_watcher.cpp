// Polling one accepted invite until it leaves its pairing step.
#include "core/team/invite_watcher.h"

#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/workspace/scope.h"

namespace rz {

// Sleeps first, then lists the invites and looks for the one id, round after round; a failed
// listing uses up a round and decides nothing. An absent entry, a non-array answer or a status
// other than "pairing" ends the watch after one refresh, while running out of rounds ends it
// without one.
Task<void> watch_invite(CorePtr core, std::string invite_id, InviteSource source,
                        InviteWatch watch) {
  for (std::uint32_t made = 0; made < watch.polls; ++made) {
    co_await sleep_for(watch.interval);
    auto invites = co_await source.list_invites();
    if (!invites) continue;
    const Json* entry = nullptr;
    if (invites->is_array()) {
      for (const auto& i : *invites) {
        if (!i.is_object()) continue;
        auto id = i.find("id");
        if (id != i.end() && id->is_string() && id->get_ref<const std::string&>() == invite_id) {
          entry = &i;
          break;
        }
      }
    }
    if (entry) {
      auto status = entry->find("status");
      if (status != entry->end() && status->is_string() && *status == "pairing") {
        emit_event(*core, Ctx::background(), "invite", *entry);
        continue;
      }
    }
    auto listed = co_await source.refresh_workspaces();
    if (listed) {
      const Ctx ctx = Ctx::background();
      auto ws = current_workspace(core->spaces, ctx);
      Json view = workspace_kind_view(*ws);
      // The view is built from *ws before the drop, so the event carries finished JSON.
      ws.drop();
      emit_event(*core, ctx, "workspace", std::move(view));
    }
    co_return;
  }
}

}  // namespace rz
