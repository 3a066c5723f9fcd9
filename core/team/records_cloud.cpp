// Writing a workspace's environments and objects: sealed here, sent to the
// cloud with their base version in a team, stored with the version the
// cloud answered.
#include "core/team/records_cloud.h"

#include "base/lang.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/timestamps.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/grants.h"
#include "core/team/key_grant.h"
#include "core/team/key_set.h"
#include "core/team/keys.h"
#include "core/team/team.h"
#include "core/workspace/edit.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "seal/base64.h"
#include "seal/secret_bytes.h"
#include "seal/sym.h"

namespace rz {
namespace {

// The version the cloud answered when it is a signed 64-bit integer.
std::int64_t answered_version(const Json& answer, std::int64_t base) {
  // JSON numbers held as unsigned also count as integers here, so the range test keeps a value
  // above the signed maximum from wrapping to a negative version.
  if (answer.is_object()) {
    auto v = answer.find("version");
    if (v != answer.end() && v->is_number_integer() &&
        !(v->is_number_unsigned() &&
          v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      return v->get<std::int64_t>();
  }
  // An answer without a usable version is taken as one step up from the base: with base 4 and no
  // "version" member the result is 5.
  return base + 1;
}

std::optional<std::string> reference_of(std::string_view type, const Json& read) {
  // A pipeline points at its connection and a connection at its tunnel. For other types the key is
  // null and there is no reference, and an empty id counts as none too.
  const char* key = type == "pipeline" ? "connId" : type == "connection" ? "tunnelId" : nullptr;
  if (!key) return std::nullopt;
  const std::string* ref = text_member_ptr(read, key);
  if (!ref || ref->empty()) return std::nullopt;
  return *ref;
}

}  // namespace

Result<std::int64_t> new_env_keys(const Core& core, std::string_view ws_id,
                                  std::string_view key_owner) {
  for (std::string_view slot : {kSlotRead, kSlotWrite}) {
    auto key = seal::SecretBytes::random(32);
    if (auto saved = save_key(core, ws_id, key_owner, slot, 1, key); !saved)
      return fail(std::move(saved.error()));
  }
  return 1;
}

Result<std::vector<Json>> own_device_grants(const CorePtr& core, const Ctx& ctx,
                                            std::string_view key_owner, std::string_view type,
                                            std::int64_t epoch) {
  // Works on a copy of the workspace, so nothing of the live one is held while keys are loaded and
  // sealed.
  const Workspace ws = workspace_copy(core, ctx);
  std::vector<std::string_view> slots{kSlotRead};
  if (type != "tunnel") slots.push_back(kSlotWrite);
  std::vector<Json> grants;
  for (const auto& [dev, pk] : verified_devices_of(*core, ws, ws.me.member_id)) {
    for (auto slot : slots) {
      // A slot whose key this computer lacks at that epoch is skipped without an error, so the
      // list can be short or even empty. A failure to seal, in contrast, drops the whole list.
      auto key = load_key(*core, ws.id, key_owner, slot, epoch);
      if (!key) continue;
      auto grant = seal_key_grant(ws.id, key_owner, slot, epoch, dev, pk, key->fixed<32>());
      if (!grant) return fail(std::move(grant.error()));
      grants.push_back(std::move(*grant));
    }
  }
  return grants;
}

Task<void> reload_on_conflict(CorePtr core, Ctx ctx, const Result<Json>& written) {
  // Success and other failures return at once without a sync. `written` is a reference, so the
  // caller has to keep the result alive until this task ends, as the callers here do by awaiting
  // it directly.
  if (written || written.error().code != "conflict") co_return;
  auto synced = co_await sync_team(core, ctx, true);
  (void)synced;  // the conflict is the answer either way
}

Task<Result<std::int64_t>> put_env_to_cloud(CorePtr core, Ctx ctx, std::string ws_id, EnvRec env) {
  Json body = Json::object();
  body["name"] = env.name;
  body["protected"] = env.is_protected;
  body["requireTls"] = env.require_tls;
  body["aiPolicy"] = env.ai_policy;
  body["order"] = env.order;
  body["baseVersion"] = env.version;
  auto written = co_await account_cloud(core)->call(
      "PUT", workspace_path(ws_id) + "/envs/" + url_encode(env.id), std::move(body));
  // Runs before the error is passed on, so by the time the caller sees the conflict the sync has
  // already been tried.
  co_await reload_on_conflict(core, ctx, written);
  if (!written) co_return fail(std::move(written.error()));
  // Nothing is written to the local store here. The caller gets the version and has to record it,
  // or its next write would go out with an old base.
  co_return answered_version(*written, env.version);
}

Task<Result<void>> save_object_to_cloud(CorePtr core, Ctx ctx, std::string object_id,
                                        std::string env_id, std::string type, Json read,
                                        std::optional<Json> write) {
  Workspace ws = workspace_copy(core, ctx);
  std::optional<WorkspaceObject> stored;
  if (const WorkspaceObject* o = find_object(ws.objects, object_id)) stored = *o;
  // Zero stands for an object this computer has no row for, so a first save in a personal
  // workspace is stored as version 1.
  const std::int64_t base_version = stored ? stored->version : 0;
  const std::string now = now_timestamp();

  // Shared by the personal and the team path. It captures locals by reference and passes views of
  // them to the store, so it may run only while this coroutine's locals are alive.
  auto store_row = [&](std::int64_t epoch, const SealedParts& parts, std::int64_t version,
                       const std::optional<ObjMeta>& meta) -> Result<void> {
    SqlParam sealed_write = nullptr;
    if (parts.sealed_write) sealed_write = std::string_view(*parts.sealed_write);
    SqlParam meta_param = nullptr;
    // Declared outside the `if` because `meta_param` is a view into it and is read later by the
    // exec call. Without meta the parameter stays null.
    std::string meta_text;
    if (meta) {
      meta_text = to_text(obj_meta_json(*meta));
      meta_param = std::string_view(meta_text);
    }
    auto r = core->store->exec(
        kUpsertObjectSql,
        {std::string_view(ws.id), std::string_view(object_id), std::string_view(env_id),
         std::string_view(type), epoch, std::string_view(parts.sealed_read), sealed_write, version,
         std::string_view(now), std::string_view(ws.me.email), meta_param});
    if (!r) return fail(std::move(r.error()));
    return {};
  };

  if (!ws.team) {
    std::int64_t epoch = 0;
    // The newest read key of the environment decides the epoch. Keys are made only when there is
    // none yet, so saving again does not change them.
    if (auto latest = latest_key_epoch(*core, ws.id, env_id, kSlotRead)) {
      epoch = *latest;
    } else {
      auto made = ensure_env_keys(*core, ws.id, env_id);
      if (!made) co_return fail(std::move(made.error()));
      epoch = *made;
    }
    // The environment is the key owner here, so its objects share one pair of keys. The team path
    // below passes an object's id instead.
    auto parts = seal_object_parts(*core, ws.id, object_id, type, env_id, epoch, read, write);
    if (!parts) co_return fail(std::move(parts.error()));
    co_return store_row(epoch, *parts, base_version + 1, std::nullopt);
  }

  const std::optional<std::string> reference = reference_of(type, read);
  // Starts from the stored meta so that owner and share survive an edit. The parent is always
  // taken from the new content, which also clears it when the reference was removed.
  ObjMeta meta = stored && stored->meta ? *stored->meta : ObjMeta{};
  meta.parent = reference;
  std::string key_owner = object_id;
  std::int64_t epoch = 1;
  bool made_keys = false;
  // A pipeline has no keys of its own: it is sealed with its connection's keys at the connection's
  // epoch. So the connection must be known here, and neither new keys nor grants arise.
  if (type == "pipeline") {
    const WorkspaceObject* conn = reference ? find_object(ws.objects, *reference) : nullptr;
    if (!conn || conn->type != "connection")
      co_return fail(
          RpcError::msg(ErrorCode::not_found, tr("没有这个连接", "Connection not found")));
    if (object_access(ws, *conn) < Access::read) {
      co_return fail(RpcError::msg(ErrorCode::forbidden,
                                   tr("你看不到这个连接", "You can't see this connection")));
    }
    key_owner = conn->id;
    epoch = conn->epoch;
  } else if (!stored) {
    meta.owner = ws.me.member_id;
    // The keys are stored locally before the cloud is asked, since both the sealing and the grants
    // below load them from the store.
    if (auto made = new_env_keys(*core, ws.id, object_id); !made)
      co_return fail(std::move(made.error()));
    made_keys = true;
  } else {
    // Changing an existing connection or tunnel passes the owner check first. It keeps the stored
    // epoch, so an edit is sealed with the keys that other devices already hold.
    if (auto owner = require_object_owner(ws, object_id); !owner)
      co_return fail(std::move(owner.error()));
    epoch = stored->epoch;
  }
  auto parts = seal_object_parts(*core, ws.id, object_id, type, key_owner, epoch, read, write);
  if (!parts) co_return fail(std::move(parts.error()));
  Json grants = Json::array();
  // Grants go along only with keys made in this call, at epoch 1. For an edit or a pipeline the
  // array is sent empty.
  if (made_keys) {
    auto own = own_device_grants(core, ctx, object_id, type, 1);
    if (!own) co_return fail(std::move(own.error()));
    for (auto& g : *own) grants.push_back(std::move(g));
  }
  Json body = Json::object();
  body["envId"] = env_id;
  body["type"] = type;
  body["epoch"] = epoch;
  body["sealedRead"] = parts->sealed_read;
  body["sealedWrite"] = parts->sealed_write ? Json(*parts->sealed_write) : Json(nullptr);
  body["baseVersion"] = base_version;
  body["parentId"] = reference ? Json(*reference) : Json(nullptr);
  body["grants"] = std::move(grants);
  auto written = co_await account_cloud(core)->call(
      "PUT", workspace_path(ws.id) + "/objects/" + url_encode(object_id), std::move(body));
  // A conflict syncs the local copy first and is then returned as the error. The rejected content
  // is not stored.
  co_await reload_on_conflict(core, ctx, written);
  if (!written) co_return fail(std::move(written.error()));
  // The row takes the cloud's number, not a local count: with base 3 and an answer of 7 it is
  // stored as 7, and the next save sends 7 as its base.
  const std::int64_t version = answered_version(*written, base_version);
  meta.share = made_keys ? std::optional<std::string>("owner") : meta.share;
  // Comes after the cloud accepted the write, so a failure here reports an error although the
  // cloud already has the object.
  if (auto saved = store_row(epoch, *parts, version, meta); !saved)
    co_return fail(std::move(saved.error()));
  // The recovery kit's key set takes the new keys too.
  if (made_keys && ws.me.is_admin) co_await upload_keyring(core, account_cloud(core), ws.id);
  co_return Result<void>{};
}

}  // namespace rz
