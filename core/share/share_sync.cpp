// The share sync: for every connection and tunnel this member owns, the
// recipients now against those last sealed to; nothing, a re-seal of the
// current keys, or a rotation when somebody lost access.
#include <spdlog/spdlog.h>

#include "core/runtime/core.h"
#include "core/share/share.h"
#include "core/share/sharing.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/keys.h"
#include "core/team/member_removal.h"
#include "core/team/policy.h"
#include "core/team/synced.h"
#include "core/workspace/active.h"
#include "core/workspace/object_access.h"

namespace rz {

namespace {

struct Push {
  std::string id;
  std::vector<Json> grants;
  Snap snap;
};

std::set<std::string> owned_objects(const Workspace& ws) {
  std::set<std::string> out;
  for (const auto& o : ws.objects) {
    if (o.type != "pipeline" && owns_object(ws, o)) out.insert(o.id);
  }
  return out;
}

// What every object's recipients rest on besides the object itself: the
// member and device of this computer, the verified policy, the members as
// listed, every member's verified devices, the keys held here (by the
// store's count of writes to them) and the snapshot of what was sealed.
struct ShareBasis {
  std::string member_id;
  std::optional<std::string> own_device;
  PolicyDoc policy;
  std::vector<std::tuple<std::string, std::string, std::string>> members;  // id, status, e-mail
  MemberDevices devices;
  std::uint64_t key_writes = 0;
  std::optional<std::string> snapshot_text;
  bool operator==(const ShareBasis&) const = default;
};

}  // namespace

// What a share sync checked: its basis, the store's count of writes to the
// objects table when it ended, and the objects it left settled (nothing to
// do for them under that basis, given their rows as they stood then).
struct SharePass {
  ShareBasis basis;
  std::uint64_t object_writes = 0;
  std::set<std::string> settled;
  Snapshots snaps;  // the basis' snapshot text, read
};

namespace {

std::shared_ptr<const SharePass> last_pass(const Core& core, const std::string& ws_id) {
  auto state = share_of(core);
  std::lock_guard lock(state->passes_mutex);
  auto it = state->passes.find(ws_id);
  return it != state->passes.end() ? it->second : nullptr;
}

void keep_pass(const Core& core, const std::string& ws_id, std::shared_ptr<const SharePass> pass) {
  auto state = share_of(core);
  std::lock_guard lock(state->passes_mutex);
  if (pass) {
    state->passes[ws_id] = std::move(pass);
  } else {
    state->passes.erase(ws_id);
  }
}

// The objects a pass must look at: all of them, unless the last pass rested
// on the same basis and the only object rows written since are those a sync
// reports, with the count of object writes where that sync left it. Then
// only the rows it wrote, every tunnel (whose recipients follow the
// connections through it) and whatever the last pass left unsettled.
std::optional<std::set<std::string>> only_changed(const Core& core, const Workspace& ws,
                                                  const SharePass* last, const ShareBasis& basis,
                                                  const std::optional<ObjectRowsChanged>& rows) {
  if (!last || !rows || !(last->basis == basis) || rows->before != last->object_writes ||
      core.store->table_writes("objects") != rows->after)
    return std::nullopt;
  std::set<std::string> out(rows->ids.begin(), rows->ids.end());
  for (const auto& o : ws.objects)
    if (o.type == "tunnel" || !last->settled.contains(o.id)) out.insert(o.id);
  return out;
}

Task<Result<void>> run_share_sync(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                  std::string ws_id, std::shared_ptr<RekeyNotices> collector,
                                  std::optional<ObjectRowsChanged> rows) {
  // The version in place now is the one worked on; its objects are looked
  // at only under a verified policy.
  auto held = read_workspace(core->spaces, ws_id);
  if (!held->team || held->me.member_id.empty()) co_return Result<void>{};
  auto policy = co_await require_verified_policy(core, ctx, cloud, ws_id);
  if (!policy) co_return Result<void>{};  // no grant under an unverified policy
  // Of the objects only those this member owns and can read are copied:
  // nothing below looks at any other.
  Workspace ws;
  static_cast<WorkspaceRecord&>(ws) = *held;
  const std::set<std::string> owned = owned_objects(*held);
  for (const auto& o : held->objects)
    if (o.read && owned.contains(o.id)) ws.objects.push_back(o);
  held.drop();

  ShareBasis basis;
  basis.member_id = ws.me.member_id;
  if (auto own = device_id(*core)) basis.own_device = std::move(*own);
  basis.policy = *policy;
  basis.members.reserve(ws.members.size());
  for (const auto& m : ws.members) basis.members.emplace_back(m.id, m.status, m.email);
  basis.key_writes = core->store->table_writes("keys");
  basis.devices = verified_devices_by_member(*core, ws);
  basis.snapshot_text = load_share_snapshot_text(*core, ws_id);
  const auto last = last_pass(*core, ws_id);
  const auto looked_at = only_changed(*core, ws, last.get(), basis, rows);
  auto pass = std::make_shared<SharePass>();
  if (looked_at) {
    pass->settled = last->settled;
    for (const auto& id : *looked_at) pass->settled.erase(id);
  }

  // The text the last pass left is not read again.
  const Snapshots loaded = last && last->basis.snapshot_text == basis.snapshot_text ? last->snaps
                           : basis.snapshot_text ? read_snapshots(*basis.snapshot_text)
                                                 : Snapshots{};
  Snapshots snaps = loaded;
  std::vector<Push> pushes;
  std::vector<std::string> rotate;
  std::vector<Json> notices;
  for (const auto& obj : ws.objects) {
    if (!owned.contains(obj.id) || !obj.read) continue;
    if (looked_at && !looked_at->contains(obj.id)) continue;
    share_of(*core)->objects_checked.fetch_add(1, std::memory_order_relaxed);
    if (obj.meta && obj.meta->transfer_from) {
      rotate.push_back(obj.id);
      notices.push_back(
          share_notice_item(ws, obj, {*obj.meta->transfer_from}, obj.write.has_value()));
      continue;
    }
    auto access = object_member_access(*core, ws, *policy, obj);
    if (!access) {
      pass->settled.insert(obj.id);
      continue;
    }
    const DeviceMap devices = recipient_devices(*core, ws, *access, basis.devices);
    if (auto s = snaps.find(obj.id); s != snaps.end() && s->second.epoch == obj.epoch) {
      const Snap& last_snap = s->second;
      const auto lowered = lowered_members(last_snap.members, *access);
      const auto gone = lost_device_owners(last_snap.devices, devices);
      if (lowered.empty() && gone.empty()) {
        if (*access == last_snap.members && devices == last_snap.devices) {
          pass->settled.insert(obj.id);
          continue;
        }
      } else {
        rotate.push_back(obj.id);
        std::vector<std::string> names = lowered;
        for (const auto& g : gone) {
          if (g != ws.me.member_id && std::find(lowered.begin(), lowered.end(), g) == lowered.end())
            names.push_back(g);
        }
        bool write = false;
        for (const auto& l : lowered) {
          auto it = last_snap.members.find(l);
          write = write || (it != last_snap.members.end() && it->second == Access::write);
        }
        for (auto& n : names) {
          if (auto e = last_snap.emails.find(n); e != last_snap.emails.end()) n = e->second;
        }
        if (!names.empty()) notices.push_back(share_notice_item(ws, obj, names, write));
        continue;
      }
    }
    auto read_key = load_key(*core, ws_id, obj.id, kSlotRead, obj.epoch);
    auto write_key = load_key(*core, ws_id, obj.id, kSlotWrite, obj.epoch);
    if (!read_key || (!write_key && obj.type != "tunnel")) {
      // Nothing to seal with until a key comes, which moves the basis.
      pass->settled.insert(obj.id);
      continue;
    }
    auto sealed = seal_object_keys(*core, ws, obj, *access, obj.epoch, *read_key,
                                   write_key ? &*write_key : nullptr);
    if (!sealed) {
      keep_pass(*core, ws_id, nullptr);
      co_return fail(std::move(sealed.error()));
    }
    pushes.push_back(Push{obj.id, std::move(sealed->grants),
                          share_recipients(ws, obj.epoch, *access, sealed->devices)});
  }

  for (auto& p : pushes) {
    Json grants = Json::array();
    for (auto& g : p.grants) grants.push_back(std::move(g));
    Json body = Json::object();
    body["grants"] = std::move(grants);
    std::string path = workspace_path(ws_id) + "/keys";
    std::string method = "PUT";
    auto sent = co_await cloud->call(std::move(method), std::move(path), std::move(body));
    if (sent) {
      snaps[p.id] = std::move(p.snap);
      // Settled only when the devices it was sealed to are those the basis
      // reads: else the next pass looks at it again.
      if (snaps[p.id].devices == recipient_devices(*core, ws, snaps[p.id].members, basis.devices))
        pass->settled.insert(p.id);
    } else {
      spdlog::warn("sealing {} to its recipients: {}", p.id, sent.error().message);
    }
  }
  std::erase_if(snaps, [&owned](const auto& e) { return !owned.contains(e.first); });
  if (snaps != loaded || !basis.snapshot_text) {
    std::string text = snapshots_text(snaps);
    store_share_snapshot_text(*core, ws_id, text);
    // What is kept is what the next pass reads back: a failed write reads
    // as another text, and so as another basis.
    basis.snapshot_text = std::move(text);
  }

  if (!rotate.empty()) {
    // New keys at the next epoch: the next pass looks at everything again.
    keep_pass(*core, ws_id, nullptr);
    auto rotated = co_await rotate_object_keys(core, ctx, cloud, rotate, {});
    if (!rotated) {
      // A removal still tells its Admin whose passwords the member has
      // seen, with the keys not yet new; a later share sync rotates them
      // and tells it again.
      if (collector) {
        for (auto& n : notices) n["rotated"] = false;
        emit_rekey_notice(*core, ctx, std::move(notices), collector.get());
      }
      co_return fail(std::move(rotated.error()));
    }
    emit_rekey_notice(*core, ctx, std::move(notices), collector.get());
    co_return Result<void>{};
  }
  pass->basis = std::move(basis);
  pass->snaps = std::move(snaps);
  pass->object_writes = core->store->table_writes("objects");
  keep_pass(*core, ws_id, std::move(pass));
  co_return Result<void>{};
}

}  // namespace

Task<void> sync_shares(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                       std::shared_ptr<RekeyNotices> notices,
                       std::optional<ObjectRowsChanged> rows) {
  auto guard = TeamGuard::try_acquire(share_of(*core)->busy, ws_id);
  if (!guard) co_return;
  const Ctx ctx = Ctx{}.in_workspace(ws_id);
  auto ran = co_await run_share_sync(core, ctx, cloud, ws_id, std::move(notices), std::move(rows));
  if (!ran) spdlog::warn("sharing housekeeping: {}", ran.error().message);
}

std::shared_ptr<const void> hold_share_sync(const Core& core, std::string ws_id) {
  auto guard = TeamGuard::try_acquire(share_of(core)->busy, std::move(ws_id));
  if (!guard) return nullptr;
  return std::make_shared<TeamGuard>(std::move(*guard));
}

Task<Result<void>> push_shares_task(CorePtr core, Ctx ctx) {
  const std::string ws_id = current_workspace_id(core->spaces, ctx);
  co_await sync_shares(core, account_cloud(core), ws_id);
  co_return Result<void>{};
}

}  // namespace rz
