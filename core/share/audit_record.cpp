// The audit record of one run: decided under the workspace's read lock,
// sealed with the newest team key held here and queued in the outbox. The
// record itself carries only what the cloud may read (who, where, what kind,
// the outcome); the statement travels redacted and sealed with the
// connection's name, the reason and the screens, and with a sealed copy of
// those facts that the cloud can neither change nor reorder unseen: the
// member and device who ran it, and the device's number for the record.
// The device signs the detail with its own key, which every member's team
// key cannot make, and tells that key to each Admin's device it verified.
#include <algorithm>
#include <chrono>
#include <limits>

#include "core/access/caller.h"
#include "core/mcp/tool_access.h"
#include "core/records/history.h"
#include "core/runtime/audit_outbox.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/share/audit.h"
#include "core/share/share.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/keys.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "seal/base64.h"
#include "seal/key_grant.h"
#include "seal/random.h"
#include "seal/signer.h"
#include "seal/sym.h"

namespace rz {

namespace {

constexpr std::string_view kAuditLabel = "rozuzover/audit-detail/v1|";
constexpr std::int64_t kLastNumber = std::numeric_limits<std::int64_t>::max();

// The number of this device's latest record in a workspace. It stays when
// the workspace leaves this computer, so that a member who joins again goes
// on from there instead of repeating numbers the log already holds.
std::string counter_key(std::string_view ws_id, std::string_view device) {
  std::string key = "auditseq:";
  key += ws_id;
  key += ':';
  key += device;
  return key;
}

// {"id", "name"} of a screen: the tablet a call came from, or the one that
// approved its write.
std::optional<Json> screen_object(const std::optional<CallerContext>& caller) {
  if (!caller) return std::nullopt;
  Json s = Json::object();
  s["id"] = caller->screen_id;
  const Json& r = caller->record;
  s["name"] = r.is_object() && r.contains("name") && r["name"].is_string() ? r["name"] : Json("");
  return s;
}

}  // namespace

std::string audit_context(std::string_view record_id) {
  std::string out(kAuditLabel);
  out += record_id;
  return out;
}

void queue_audit_record(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                        const HistoryInput& in, std::string_view redacted) {
  std::string ws_id, env_id, env_name, conn_name, member_id, member_email;
  std::vector<std::pair<std::string, std::string>> admin_devices;  // id, public key
  {
    auto ws = current_workspace(core->spaces, ctx);
    if (!ws->team || !ws->settings.audit) return;
    const WorkspaceObject* obj = find_object(ws->objects, in.conn_id);
    if (obj == nullptr || !is_shared_in_team(*ws, *obj)) return;
    ws_id = ws->id;
    env_id = obj->env_id;
    if (const EnvRec* env = find_env(ws->envs, obj->env_id)) env_name = env->name;
    if (obj->read && obj->read->is_object()) {
      auto name = obj->read->find("name");
      if (name != obj->read->end() && name->is_string()) conn_name = name->get<std::string>();
    }
    member_id = ws->me.member_id;
    member_email = ws->me.email;
    // The Admins' devices verified here, to each of which the record tells
    // this device's signing key.
    const DeviceVerifier verifier(*core, *ws);
    for (const auto& m : ws->members) {
      const auto role = std::find_if(ws->roles.begin(), ws->roles.end(),
                                     [&m](const RoleRec& r) { return r.id == m.role_id; });
      if (role == ws->roles.end() || !role->builtin) continue;
      for (const auto& d : m.devices)
        if (verifier.verified(m.id, d)) admin_devices.emplace_back(d.id, d.public_key);
    }
  }
  auto epoch = latest_key_epoch(*core, ws_id, "", kSlotTeam);
  if (!epoch) return;
  auto key = load_key(*core, ws_id, "", kSlotTeam, *epoch);
  if (!key) return;  // a device without the team key writes history only
  // Team keys reach a computer sealed to its device key, so one that holds
  // a team key has a device identity; a store that cannot read it now
  // would not take the record either.
  auto device = device_id(*core);
  if (!device) return;
  // A signing key that cannot be read leaves the record unsigned rather
  // than unwritten: the log then shows it as such.
  auto signer = load_or_create_device_signer(*core);
  log_if_failed(signer, "signing the audit record");
  auto own = load_or_create_device_key(*core);

  const std::string id = seal::new_id();
  Json record = Json::object();
  record["id"] = id;
  record["at"] = history_time_text(std::chrono::system_clock::now());
  record["envId"] = env_id;
  record["envName"] = env_name;
  record["connId"] = in.conn_id;
  record["connName"] = nullptr;
  record["source"] = caller_kind_text(caller.kind());
  record["result"] = in.result;
  record["reason"] = nullptr;
  record["rows"] = in.rows ? Json(*in.rows) : Json(nullptr);
  record["kind"] = in.kind;

  Json detail = Json::object();
  detail["s"] = std::string(redacted);
  detail["c"] = conn_name;
  detail["r"] = in.reason ? Json(*in.reason) : Json(nullptr);
  if (auto d = screen_object(caller.caller_context)) detail["d"] = std::move(*d);
  if (auto a = screen_object(in.approved_on)) detail["a"] = std::move(*a);
  // The record's own facts again, under the record's names, where the cloud
  // cannot rewrite them.
  for (const char* fact : {"at", "envId", "envName", "source", "result", "rows", "kind"})
    detail[fact] = record[fact];
  detail["memberId"] = member_id;
  detail["memberEmail"] = member_email;
  detail["deviceId"] = *device;
  if (signer) detail["signingKey"] = seal::b64_encode_nopad(signer->public_key);
  Json tags = Json::object();
  for (const auto& [id, public_key] : admin_devices) {
    if (!signer || !own || id == *device) continue;
    auto peer = seal::decode_base64_std(public_key);
    if (!peer || peer->size() != 32) continue;
    std::array<std::uint8_t, 32> pk{};
    std::copy(peer->begin(), peer->end(), pk.begin());
    if (auto tag = seal::signing_key_tag(own->secret.fixed<32>(), own->public_key, pk, true, ws_id,
                                         member_id, *device, signer->public_key))
      tags[id] = std::move(*tag);
  }
  if (signer) detail["keyTags"] = std::move(tags);

  // The number and the queued record are one write: a number taken is
  // always a record queued, so a gap in the log is a record that did not
  // reach it.
  const std::string counter = counter_key(ws_id, *device);
  (void)core->store->transaction([&](LocalStore::Tx& tx) -> Result<void> {
    auto stored = kv_read_checked(tx, counter);
    if (!stored) return fail(std::move(stored.error()));
    // An unreadable number counts as none, as every kv value does; the log
    // then shows the numbers again rather than losing the record.
    const std::int64_t last =
        (*stored ? kv_decode<std::int64_t>(**stored) : std::nullopt).value_or(0);
    const std::int64_t seq = std::clamp<std::int64_t>(last, 0, kLastNumber - 1) + 1;
    if (auto put = kv_put_json(tx, counter, Json(seq)); !put) return fail(std::move(put.error()));
    detail["seq"] = seq;
    // The device's signature of the detail, as its last member.
    std::string plain = to_text(detail);
    if (signer) {
      const std::string sig = seal::sign_message(
          *signer, seal::audit_signature_message(ws_id, id, seal::as_bytes(plain)));
      plain.pop_back();
      plain += ",\"sig\":\"" + sig + "\"}";
    }
    record["stmtSealed"] = seal::b64_encode_nopad(
        seal::seal_sym(key->fixed<32>(), seal::as_bytes(plain), seal::as_bytes(audit_context(id))));
    record["teamEpoch"] = *epoch;
    if (auto pushed = audit_outbox_push(tx, id, ws_id, record); !pushed)
      return fail(std::move(pushed.error()));
    return {};
  });
}

}  // namespace rz
