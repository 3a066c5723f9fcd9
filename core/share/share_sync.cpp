// The share sync: for every connection and tunnel this member owns, the
// recipients now against those last sealed to; nothing, a re-seal of the
// current keys, or a rotation when somebody lost access.
#include <spdlog/spdlog.h>

#include "core/runtime/core.h"
#include "core/share/share.h"
#include "core/share/sharing.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/keys.h"
#include "core/team/member_removal.h"
#include "core/team/policy.h"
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

Task<Result<void>> run_share_sync(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                  std::string ws_id, std::shared_ptr<RekeyNotices> collector) {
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

  Snapshots snaps = load_share_snapshot(*core, ws_id);
  std::vector<Push> pushes;
  std::vector<std::string> rotate;
  std::vector<Json> notices;
  for (const auto& obj : ws.objects) {
    if (!owned.contains(obj.id) || !obj.read) continue;
    if (obj.meta && obj.meta->transfer_from) {
      rotate.push_back(obj.id);
      notices.push_back(
          share_notice_item(ws, obj, {*obj.meta->transfer_from}, obj.write.has_value()));
      continue;
    }
    auto access = object_member_access(*core, ws, *policy, obj);
    if (!access) continue;
    const DeviceMap devices = recipient_devices(*core, ws, *access);
    if (auto s = snaps.find(obj.id); s != snaps.end() && s->second.epoch == obj.epoch) {
      const Snap& last = s->second;
      const auto lowered = lowered_members(last.members, *access);
      const auto gone = lost_device_owners(last.devices, devices);
      if (lowered.empty() && gone.empty()) {
        if (*access == last.members && devices == last.devices) continue;
      } else {
        rotate.push_back(obj.id);
        std::vector<std::string> names = lowered;
        for (const auto& g : gone) {
          if (g != ws.me.member_id && std::find(lowered.begin(), lowered.end(), g) == lowered.end())
            names.push_back(g);
        }
        bool write = false;
        for (const auto& l : lowered) {
          auto it = last.members.find(l);
          write = write || (it != last.members.end() && it->second == Access::write);
        }
        for (auto& n : names) {
          if (auto e = last.emails.find(n); e != last.emails.end()) n = e->second;
        }
        if (!names.empty()) notices.push_back(share_notice_item(ws, obj, names, write));
        continue;
      }
    }
    auto read_key = load_key(*core, ws_id, obj.id, kSlotRead, obj.epoch);
    auto write_key = load_key(*core, ws_id, obj.id, kSlotWrite, obj.epoch);
    if (!read_key || (!write_key && obj.type != "tunnel")) continue;
    auto sealed = seal_object_keys(*core, ws, obj, *access, obj.epoch, *read_key,
                                   write_key ? &*write_key : nullptr);
    if (!sealed) co_return fail(std::move(sealed.error()));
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
    } else {
      spdlog::warn("sealing {} to its recipients: {}", p.id, sent.error().message);
    }
  }
  std::erase_if(snaps, [&owned](const auto& e) { return !owned.contains(e.first); });
  store_share_snapshot(*core, ws_id, snaps);

  if (!rotate.empty()) {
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
  }
  co_return Result<void>{};
}

}  // namespace

Task<void> sync_shares(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                       std::shared_ptr<RekeyNotices> notices) {
  auto guard = TeamGuard::try_acquire(share_of(*core)->busy, ws_id);
  if (!guard) co_return;
  const Ctx ctx = Ctx{}.in_workspace(ws_id);
  auto ran = co_await run_share_sync(core, ctx, cloud, ws_id, std::move(notices));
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
