// Key rotation of shared objects: new keys at the next epoch for the
// objects whose recipients lost access, every part sealed anew, the keys
// sealed to whoever keeps access, all sent in one request and stored here
// only after the cloud took them; and the notice that tells the owner which
// database passwords the people who lost access have seen.
#include "base/lang.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/share/sharing.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/key_set.h"
#include "core/team/member_removal.h"
#include "core/team/policy.h"
#include "core/team/sync.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {

namespace {

// Replaces the keys of owned objects with random ones at the next epoch and prepares the notice
// about who lost access. rotate_object_keys first builds everything in memory: sealed parts,
// grants, new keys and new snapshots. It then sends a single request, and only when that request
// is known to have been taken does it save the keys, then the snapshots, and sync. Until that
// point a failure leaves the stored keys and snapshots as they were. The notice functions are
// separate, so the caller decides when and with which items to tell the owner.
struct NewKeys {
  std::string id;
  std::int64_t epoch;
  seal::SecretBytes read, write;
};

}  // namespace

std::shared_ptr<ShareState> make_share_state() { return std::make_shared<ShareState>(); }

// The cast is not checked at run time: record.share must hold the object made by make_share_state.
std::shared_ptr<ShareState> share_of(const Core& record) {
  return std::static_pointer_cast<ShareState>(record.share);
}

// One entry of the rekey notice. `members` may mix member ids and texts that are already e-mails.
Json share_notice_item(const Workspace& ws, const WorkspaceObject& obj,
                       const std::vector<std::string>& members, bool write) {
  Json item = Json::object();
  item["id"] = obj.id;
  std::string name;
  if (obj.read && obj.read->is_object()) {
    auto n = obj.read->find("name");
    if (n != obj.read->end() && n->is_string()) name = n->get<std::string>();
  }
  item["name"] = name;
  item["kind"] = obj.type;
  const EnvRec* env = find_env(ws.envs, obj.env_id);
  item["envName"] = env ? Json(env->name) : Json(nullptr);
  Json people = Json::array();
  for (const auto& text : members) {
    // An id found in the member list is shown as its e-mail; anything else, such as an e-mail
    // taken from a snapshot or the id of someone no longer listed, is shown as given.
    std::string shown = text;
    for (const auto& m : ws.members) {
      if (m.id == text) shown = m.email;
    }
    people.push_back(shown);
  }
  item["members"] = std::move(people);
  item["write"] = write;
  item["transferredFrom"] =
      obj.meta && obj.meta->transfer_from ? Json(*obj.meta->transfer_from) : Json(nullptr);
  return item;
}

// With a collector the items are only handed over and no event goes out, so whoever owns the
// collector must report them. Without items nothing happens in either case.
void emit_rekey_notice(const Core& core, const Ctx& ctx, std::vector<Json> items,
                       RekeyNotices* notices) {
  if (items.empty()) return;
  if (notices) {
    for (auto& i : items) notices->add(std::move(i));
    return;
  }
  // One reason covers the entire batch: a single item with a non-null transferredFrom selects the
  // handover wording for all of them.
  bool handed_over = false;
  for (const auto& i : items) {
    auto t = i.find("transferredFrom");
    handed_over = handed_over || (t != i.end() && !t->is_null());
  }
  std::string reason =
      handed_over
          ? tr("成员离开了团队：TA 共享给所有人的连接现在归你，已换新密钥。TA "
               "知道这些连接的数据库密码，请到数据库里改掉",
               "A member left: what they shared with everyone is yours now, with new keys. They "
               "know those connections' database passwords — change them")
          : tr("有人不再能用你的这些连接（取消共享、离开团队或权限降低），已换新密钥。TA "
               "见过这些数据库密码，请到数据库里改掉",
               "Someone can no longer use these connections of yours (unshared, left the team, or "
               "a lower role), so their keys were rotated. They have seen these database "
               "passwords — change them in the databases");
  Json payload = Json::object();
  Json list = Json::array();
  for (auto& i : items) list.push_back(std::move(i));
  payload["items"] = std::move(list);
  payload["envNames"] = Json::array();
  payload["reason"] = std::move(reason);
  emit_event(core, ctx, "rekey", std::move(payload));
}

// `overrides` gives, by object id, share documents to use in place of the stored ones, so a
// changed share and the new keys go out together. The call awaits the cloud several times and
// expects its caller to prevent a second share operation in the meantime, as sync_shares does with
// its guard.
Task<Result<void>> rotate_object_keys(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                      std::vector<std::string> ids,
                                      std::map<std::string, ShareDoc> overrides) {
  // Works on a copy, because `held` is released at the end of the block, before the first
  // co_await. The object pointers used below point into this copy.
  Workspace ws;
  {
    auto held = current_workspace(core->spaces, ctx);
    ws = *held;
  }
  auto policy = co_await require_verified_policy(core, ctx, cloud, ws.id);
  if (!policy) co_return fail(std::move(policy.error()));
  Snapshots snaps = load_share_snapshot(*core, ws.id);

  Json objects = Json::array();
  Json grants = Json::array();
  std::vector<NewKeys> fresh;
  std::vector<std::pair<std::string, Snap>> new_snaps;
  for (const auto& id : ids) {
    const WorkspaceObject* obj = find_object(ws.objects, id);
    // Ids that are unknown, not owned or not readable here are skipped without an error. Pipelines
    // are skipped too, since they are sealed anew together with their connection below.
    if (!obj || obj->type == "pipeline" || !owns_object(ws, *obj) || !obj->read) continue;
    // An object at epoch 4 gets two independent 32-byte keys for epoch 5. They exist only in
    // memory until the cloud has taken the request.
    NewKeys keys{obj->id, obj->epoch + 1, seal::SecretBytes::random(32),
                 seal::SecretBytes::random(32)};
    const bool conn = obj->type == "connection";
    Json readable = *obj->read;
    // A handed-over connection whose write part isn't held here is sent with a null sealedWrite,
    // so its readable part must stop saying that a write password exists.
    if (conn && !obj->write && obj->meta && obj->meta->transfer_from && readable.is_object())
      readable["hasWritePassword"] = false;

    std::optional<ShareDoc> doc;
    if (auto o = overrides.find(id); o != overrides.end()) {
      doc = o->second;
    } else {
      doc = object_share_doc(*core, ws, *obj);
    }
    if (!doc) doc = ShareDoc{};

    Json entry = Json::object();
    entry["id"] = obj->id;
    entry["epoch"] = keys.epoch;
    // Has to come before the write part, whose sealing takes this exact text as an input. The same
    // text later identifies this rotation.
    const std::string sealed_read =
        seal_team_part(keys.read, ws.id, obj->env_id, obj->id, obj->type, "read", readable);
    entry["sealedRead"] = sealed_read;
    entry["sealedWrite"] = conn && obj->write
                               ? Json(seal_team_part(keys.write, ws.id, obj->env_id, obj->id,
                                                     obj->type, "write", *obj->write, &sealed_read))
                               : Json(nullptr);
    // Sealed with the new write key and the new epoch, because object_share_doc will open it with
    // the key of the object's then current epoch.
    entry["sealedShares"] =
        conn ? Json(seal_share_doc_with(keys.write, ws.id, obj->id, keys.epoch, *doc))
             : Json(nullptr);
    objects.push_back(std::move(entry));

    // Pipelines are sealed with their connection's read key and carry its epoch, so they must move
    // in the same request or the new key would not open them.
    for (const auto& p : ws.objects) {
      if (p.type != "pipeline" || !p.meta || p.meta->parent != obj->id) continue;
      // Ends the entire rotation, including objects already prepared; nothing has been sent yet.
      if (!p.read)
        co_return fail(RpcError::msg(ErrorCode::internal,
                                     "a pipeline of this connection can't be opened here"));
      Json pe = Json::object();
      pe["id"] = p.id;
      pe["epoch"] = keys.epoch;
      pe["sealedRead"] =
          seal_team_part(keys.read, ws.id, p.env_id, p.id, "pipeline", "read", *p.read);
      objects.push_back(std::move(pe));
    }

    // Access is computed from the very document sealed above, so the grants and the sealed
    // document agree even when the document came from `overrides`.
    const ShareOverride over{obj->id, *doc};
    AccessMap access = object_member_access(*core, ws, *policy, *obj, &over).value_or(AccessMap{});
    auto sealed = seal_object_keys(*core, ws, *obj, access, keys.epoch, keys.read, &keys.write);
    if (!sealed) co_return fail(std::move(sealed.error()));
    for (auto& g : sealed->grants) grants.push_back(std::move(g));
    new_snaps.emplace_back(obj->id, share_recipients(ws, keys.epoch, access, sealed->devices));
    fresh.push_back(std::move(keys));
  }
  // Every id was skipped: this counts as success and no request is made.
  if (objects.empty()) co_return Result<void>{};

  // What each object's readable part was sealed to: fresh nonces make it
  // this rotation's and nobody else's.
  std::vector<std::pair<std::string, std::string>> sent_parts;
  // Must be collected before `objects` is moved into the body.
  for (const auto& o : objects) sent_parts.emplace_back(o["id"], o["sealedRead"]);
  Json body = Json::object();
  body["objects"] = std::move(objects);
  body["grants"] = std::move(grants);
  std::string path = workspace_path(ws.id) + "/rekey";
  std::string method = "POST";
  auto sent = co_await cloud->call(std::move(method), std::move(path), std::move(body));
  if (!sent) {
    // The answer may be all that was lost (or a resent copy refused as a
    // conflict): read the cloud's rows back before calling it failed. The
    // new keys are kept only when every object is at this rotation's parts.
    if (!sent.error().is(ErrorCode::network) && !sent.error().is(ErrorCode::conflict))
      co_return fail(std::move(sent.error()));
    (void)co_await sync_team_with(core, ctx, cloud, true);
    // One differing or missing part is enough to return the original error, and the new keys are
    // then dropped with this call.
    for (const auto& [id, sealed] : sent_parts) {
      if (stored_sealed_read(*core, ws.id, id) != sealed) co_return fail(std::move(sent.error()));
    }
  }

  // Keys are stored before the snapshot, so a snapshot at the new epoch is written only once all
  // the new keys are in place.
  for (const auto& k : fresh) {
    if (auto r = save_key(*core, ws.id, k.id, "read", k.epoch, k.read); !r)
      co_return fail(std::move(r.error()));
    if (auto r = save_key(*core, ws.id, k.id, "write", k.epoch, k.write); !r)
      co_return fail(std::move(r.error()));
  }
  // Only the rotated objects' entries are replaced; the others loaded at the start are written
  // back as they were.
  for (auto& [id, snap] : new_snaps) snaps[id] = std::move(snap);
  store_share_snapshot(*core, ws.id, snaps);
  // The recovery kit's key set takes the new keys (only an Admin's computer
  // holds the master key that seals it); a full sync brings the new epochs
  // and sealed parts here.
  if (ws.me.is_admin) co_await upload_keyring(core, cloud, ws.id);
  (void)co_await sync_team_with(core, ctx, cloud, true);
  co_return Result<void>{};
}

}  // namespace rz
