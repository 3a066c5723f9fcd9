// The key sequence of a new team workspace.
#include "core/team/new_team_keys.h"

#include <algorithm>

#include "core/runtime/core.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/key_grant.h"
#include "core/team/key_set.h"
#include "core/team/keys.h"
#include "core/team/rekey.h"
#include "core/workspace/object_access.h"
#include "core/workspace/store.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/sym.h"

namespace rz {
namespace {

// The connection a pipeline runs on, none when its read part isn't open or connId isn't text. An
// empty id is not filtered here: the caller looks the id up among the readable connections.
std::optional<std::string> connection_of(const WorkspaceObject& pipeline) {
  if (!pipeline.read || !pipeline.read->is_object()) return std::nullopt;
  auto it = pipeline.read->find("connId");
  if (it == pipeline.read->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty tunnelId counts as no tunnel, so that the connection is sent with a null parentId and
// not an empty one.
std::optional<std::string> tunnel_of(const WorkspaceObject& conn) {
  if (!conn.read || !conn.read->is_object()) return std::nullopt;
  auto it = conn.read->find("tunnelId");
  if (it == conn.read->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

}  // namespace

std::set<std::string> readable_connection_ids(const std::vector<WorkspaceObject>& objects) {
  std::set<std::string> ids;
  for (const auto& o : objects)
    if (o.type == "connection" && o.read) ids.insert(o.id);
  return ids;
}

// The result points into `objects`, which must outlive it unchanged. Objects whose read part isn't
// open, or whose environment the source no longer lists, are left out.
std::vector<const WorkspaceObject*> objects_in_known_envs(
    const std::vector<WorkspaceObject>& objects, const Workspace& source) {
  std::vector<const WorkspaceObject*> out;
  for (const auto& o : objects) {
    if (!o.read) continue;
    if (std::any_of(source.envs.begin(), source.envs.end(),
                    [&](const EnvRec& e) { return e.id == o.env_id; }))
      out.push_back(&o);
  }
  return out;
}

// Pipelines are sealed under their connection's keys, so connections must get theirs first. Order
// within both groups is kept: p1, c1, p2, t1 becomes c1, t1, p1, p2.
std::vector<const WorkspaceObject*> order_pipelines_last(std::vector<const WorkspaceObject*> refs) {
  std::stable_partition(refs.begin(), refs.end(),
                        [](const WorkspaceObject* o) { return o->type != "pipeline"; });
  return refs;
}

Json env_list_json(const std::vector<EnvRec>& envs) {
  Json list = Json::array();
  for (const auto& e : envs) list.push_back(env_view_json(e));
  return list;
}

Result<seal::SecretBytes> seal_error_to_rpc(seal::SealResult<seal::SecretBytes> key) {
  if (!key) return fail(RpcError::make(ErrorCode::bad_request, key.error().display()));
  return std::move(*key);
}

Result<NewTeamKeys> make_new_team_keys(const Core& core, std::string_view ws_id,
                                       const std::optional<Workspace>& source) {
  auto sender = grant_sender(core);
  if (!sender) return fail(std::move(sender.error()));
  const std::string* device = &sender->device_id;
  const std::string own_key = seal::b64_encode_nopad(sender->keys.public_key);
  const std::string* public_key = &own_key;

  NewTeamKeys out;
  // Collects the keys themselves, only base64-encoded, for the recovery document. It must go
  // nowhere else, neither into the request nor into a log.
  Json key_set = Json::object();
  key_set["envs"] = Json::object();
  key_set["team"] = Json::object();

  // Grants a key to this device itself, at epoch 1, the first epoch of each key made here. The
  // team and master keys belong to no object and pass an empty owner.
  auto grant = [&](std::string_view owner, std::string_view slot,
                   const seal::SecretBytes& key) -> Result<void> {
    auto g = seal_key_grant(*sender, ws_id, owner, slot, 1, *device, *public_key, key.fixed<32>());
    if (!g) return fail(std::move(g.error()));
    out.grants.push_back(std::move(*g));
    return {};
  };

  if (source) {
    const auto connections = readable_connection_ids(source->objects);
    for (const WorkspaceObject* o :
         order_pipelines_last(objects_in_known_envs(source->objects, *source))) {
      const bool pipeline = o->type == "pipeline";
      std::string owner = o->id;
      std::optional<std::string> parent;
      if (pipeline) {
        parent = connection_of(*o);
        // A pipeline whose connection is missing or can't be read is left out of the new team,
        // since there would be no key to seal it under.
        if (!parent || !connections.contains(*parent)) continue;
        owner = *parent;
      } else {
        if (o->type == "connection") parent = tunnel_of(*o);
        // Fresh keys of the object's own in the new workspace.
        if (auto made = ensure_env_keys(core, ws_id, o->id); !made)
          return fail(std::move(made.error()));
        Json entry = Json::object();
        for (std::string_view slot : {kSlotRead, kSlotWrite}) {
          // load_key also answers none when the store fails, so a key that was just ensured but
          // can't be read ends the call.
          auto key = load_key(core, ws_id, o->id, slot, 1);
          if (!key) return fail(RpcError::msg(ErrorCode::internal, "missing new key"));
          // A connection gets two grants, read and write. Other objects, such as a tunnel, get
          // only the read grant, while their write key is still stored and kept in the key set.
          if (slot == kSlotRead || o->type == "connection") {
            if (auto g = grant(o->id, slot, *key); !g) return fail(std::move(g.error()));
          }
          entry[std::string(slot)] = seal::b64_encode_nopad(key->span());
        }
        entry["epoch"] = 1;
        key_set["envs"][o->id] = std::move(entry);
      }
      // A pipeline passes no write part, even if the source object has one.
      std::optional<Json> write;
      if (!pipeline) write = o->write;
      // Takes the owner's id and epoch, not a key, so the owner's keys must already be stored. For
      // a pipeline the owner is its connection.
      auto parts =
          seal_object_parts(core, ws_id, o->env_id, o->id, o->type, owner, 1, *o->read, write);
      if (!parts) return fail(std::move(parts.error()));
      Json entry = Json::object();
      entry["id"] = o->id;
      entry["envId"] = o->env_id;
      entry["type"] = o->type;
      entry["epoch"] = 1;
      entry["sealedRead"] = parts->sealed_read;
      entry["sealedWrite"] = text_or_null(parts->sealed_write);
      // The connection for a pipeline, the tunnel for a connection that uses one, otherwise null.
      entry["parentId"] = text_or_null(parent);
      out.objects.push_back(std::move(entry));
    }
    out.envs = env_list_json(source->envs);
  }

  const seal::SecretBytes team_key = seal::SecretBytes::random(32);
  if (auto saved = save_key(core, ws_id, "", kSlotTeam, 1, team_key); !saved)
    return fail(std::move(saved.error()));
  if (auto g = grant("", kSlotTeam, team_key); !g) return fail(std::move(g.error()));
  key_set["team"]["1"] = seal::b64_encode_nopad(team_key.span());

  // Unlike the team key, the master key is not added to the key set; it is handed to
  // new_recovery_doc as its own argument.
  const seal::SecretBytes master_key = seal::SecretBytes::random(32);
  if (auto saved = save_key(core, ws_id, "", kSlotMaster, 1, master_key); !saved)
    return fail(std::move(saved.error()));
  if (auto g = grant("", kSlotMaster, master_key); !g) return fail(std::move(g.error()));

  out.recovery_code = seal::new_recovery_code();
  // The key is derived from the code together with the workspace id, so both are needed to derive
  // it again.
  auto recovery =
      seal_error_to_rpc(seal::recovery_key_from_code(out.recovery_code, seal::as_bytes(ws_id)));
  if (!recovery) return fail(std::move(recovery.error()));
  // The key set is moved away here, so every key that recovery must bring back has to be added
  // before this point.
  NextRecoveryDoc kit = new_recovery_doc(core, ws_id, recovery->fixed<32>(), master_key.fixed<32>(),
                                         1, std::move(key_set), std::nullopt);
  out.recovery_blob = std::move(kit.text);
  out.recovery_wrap = std::move(kit.keep);
  return out;
}

// Leaves out recovery_code and recovery_wrap on purpose: the code is a secret for the user and the
// wrap stays on this computer. Neither may be added to the body.
Json new_team_request(std::string_view ws_id, std::string_view name, std::string_view device,
                      const std::optional<std::string>& team_id, const NewTeamKeys& keys) {
  Json body = Json::object();
  body["id"] = std::string(ws_id);
  body["name"] = std::string(name);
  body["deviceId"] = std::string(device);
  body["teamId"] = text_or_null(team_id);
  body["envs"] = keys.envs;
  body["grants"] = keys.grants;
  body["recoveryBlob"] = keys.recovery_blob;
  body["objects"] = keys.objects;
  return body;
}

// Only an id that is present and differs is an error; an answer without a workspace or id passes.
// The keys are stored and the objects sealed under `ws_id`, so a workspace with another id could
// not use them.
Result<void> check_created_workspace_id(const Json& answer, std::string_view ws_id) {
  if (!answer.is_object()) return {};
  auto ws = answer.find("workspace");
  if (ws == answer.end() || !ws->is_object()) return {};
  auto id = ws->find("id");
  if (id != ws->end() && id->is_string() && id->get_ref<const std::string&>() != ws_id)
    return fail(RpcError::msg(ErrorCode::internal, "cloud assigned a different workspace id"));
  return {};
}

Task<void> finish_new_team_keys(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                                Json answer) {
  auto device = device_id(*core);
  auto public_key = device_public_key_b64(*core);
  // This computer's own key, which verifies as its member's without a
  // member named here.
  if (public_key) mark_device_verified(*core, ws_id, "", *public_key);
  // Points into `answer`, which is taken by value so that it lives as long as this coroutine.
  const Json* ws =
      answer.is_object() && answer.contains("workspace") ? &answer["workspace"] : nullptr;
  // The attestation names the member, the device and its public key, so it is skipped when one of
  // them is missing. The epoch below is noted either way.
  if (ws && ws->is_object() && device && public_key) {
    auto member = ws->find("memberId");
    if (member != ws->end() && member->is_string()) {
      std::vector<Recipient> one{{member->get<std::string>(), *device, *public_key}};
      (void)co_await push_device_attest(core, cloud, ws_id, std::move(one));
    }
  }
  note_team_epoch(core, ws_id);
}

}  // namespace rz
