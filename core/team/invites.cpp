// Invitations: an Admin inviting an address (this computer becomes the
// approver of the new member's pairing), the invitations waiting for this
// account with the pending pairings of this computer, accepting one, and
// the listing of further computers this computer may approve.
#include <chrono>

#include "base/lang.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/invite_watcher.h"
#include "core/team/keys.h"
#include "core/team/member_removal.h"
#include "core/team/pairing.h"
#include "core/team/policy.h"
#include "core/team/team.h"
#include "core/workspace/edit.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/tables.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/random.h"

namespace rz {
namespace {

// Runs both sides of pairing a computer with a team, through cloud calls and records in the local
// store. The approving side makes a nonce, sends its commitment and keeps the bytes. The joining
// side stores an offer with the approver's key and that commitment before it sends its own nonce,
// and gets a code once the listing carries the approver's nonce. list_invites does the joining
// work for further computers and serves team_invites, team_accept_invite and the detached watch.
// team_device_pairings moves the approving side on through advance_pairing each time it is called.
std::optional<std::string> code_for(const seal::DeviceKeyPair& own, const std::string& id,
                                    const std::string& revealed, const Core& core) {
  return show_pairing_code(core, id, own, revealed);
}

// Who approves this computer's pairing, as the person should check it on
// the approving computer: its member's address and its key's safety code.
Json approver_of(const Core& core, std::string_view id, const Json& fallback_email) {
  Json out = Json::object();
  auto offer = kv_get<Json>(*core.store, pairing_offer_key(id));
  // The key is read from the offer kept on this computer, not from the cloud's current listing, so
  // the safety code belongs to the key recorded when the offer was stored. With no offer, or a key
  // that is not text, safetyCode is null and the email is still given.
  const std::string* key = offer ? text_member_ptr(*offer, "approverPublicKey") : nullptr;
  out["email"] = fallback_email;
  out["safetyCode"] = key ? Json(seal::safety_code(*key)) : Json(nullptr);
  return out;
}

// The address of the member the stored team document lists the offer's
// approver under; null when it lists nobody with that key.
Json listed_owner_email(const std::string& document, const Core& core, std::string_view id) {
  auto offer = kv_get<Json>(*core.store, pairing_offer_key(id));
  const std::string* key = offer ? text_member_ptr(*offer, "approverPublicKey") : nullptr;
  auto doc = parse_json(document);
  if (!key || !doc || !doc->is_object()) return nullptr;
  auto members = doc->find("members");
  if (members == doc->end() || !members->is_array()) return nullptr;
  for (const auto& m : *members) {
    auto devices = m.is_object() ? m.find("devices") : m.end();
    // A member of the wrong shape is skipped instead of ending the search, so one odd entry does
    // not hide a later member who owns the key.
    if (!m.is_object() || devices == m.end() || !devices->is_array()) continue;
    for (const auto& d : *devices)
      if (d.is_object() && d.value("publicKey", "") == *key) return member_or_null(m, "email");
  }
  return nullptr;
}

// A new offer under "pairmine:<id>" with a fresh nonce; none when the
// store refused it. `kind` is "invite" (an Admin approves) or "device" (one
// of this member's computers approves).
std::optional<std::string> store_offer(const Core& core, std::string_view id,
                                       const Json& approver_key, const Json& commitment,
                                       std::string_view kind, Result<void>* failure = nullptr) {
  // The same text goes into the offer and back to the caller, so the nonce sent to the cloud
  // equals the stored one.
  const std::string nonce = seal::b64url_encode_nopad(seal::random_bytes(32));
  Json offer = Json::object();
  offer["approverPublicKey"] = approver_key;
  offer["commitment"] = commitment;
  offer["deviceNonce"] = nonce;
  offer["kind"] = std::string(kind);
  // Callers send the nonce only when this write succeeded; otherwise the cloud would hold a nonce
  // that this computer has no record of.
  auto put = kv_put_json(*core.store, pairing_offer_key(id), offer);
  if (!put) {
    if (failure) *failure = fail(std::move(put.error()));
    return std::nullopt;
  }
  return nonce;
}

// The invitation entries, then one entry per local team workspace whose
// team key this computer still waits for.
Task<Result<Json>> list_invites(CorePtr core) {
  // Without an account record the answer is an empty list, not an error, and the cloud is not
  // called.
  if (!load_account_record(*core)) co_return Json::array();
  auto cloud = account_cloud(core);
  auto listed = co_await cloud->call("GET", "/v1/invites", std::nullopt);
  if (!listed) co_return fail(std::move(listed.error()));
  auto own = load_or_create_device_key(*core);
  if (!own) co_return fail(std::move(own.error()));
  Json out = Json::array();
  if (listed->is_array()) {
    for (const auto& inv : *listed) {
      Json entry = Json::object();
      for (const char* key :
           {"id", "workspaceId", "workspaceName", "invitedBy", "roleName", "expiresAt", "status"})
        entry[key] = member_or_null(inv, key);
      const std::string* id = text_member_ptr(inv, "id");
      const std::string* nonce = text_member_ptr(inv, "nonce");
      std::optional<std::string> code;
      // The code needs the nonce from the listing. Until it is there pairingCode stays null, which
      // team_accept_invite takes as "not ready yet".
      if (id && nonce) code = code_for(*own, *id, *nonce, *core);
      entry["pairingCode"] = code ? Json(*code) : Json(nullptr);
      entry["approver"] = id ? approver_of(*core, *id, member_or_null(inv, "invitedBy")) : Json();
      const std::string* team_id = text_member_ptr(inv, "teamId");
      entry["teamId"] = team_id ? Json(*team_id) : Json(nullptr);
      entry["manageUrl"] = team_id ? Json(site_team_page_url(*team_id)) : Json(nullptr);
      out.push_back(std::move(entry));
    }
  }

  // The invitations are already in `out`, so a failure from here on returns them as they are
  // rather than turning the whole listing into an error.
  auto rows = team_workspace_rows(*core->store);
  if (!rows) co_return out;
  auto own_device = device_id(*core);
  if (!own_device) co_return out;
  for (const auto& [ws_id, data] : *rows) {
    // A workspace is passed over when it has a team key epoch and awaits no signer half. Each of
    // the others costs one cloud call for its pairings.
    if (latest_key_epoch(*core, ws_id, "", kSlotTeam) && !awaits_signer_half(*core, ws_id))
      continue;
    std::string ws_name;
    if (auto doc = parse_json(data)) ws_name = text_member_or(*doc, "name");
    auto pairings = co_await cloud->call("GET", workspace_path(ws_id) + "/pairings", std::nullopt);
    // A failed or malformed answer drops this workspace from the list and leaves the others
    // untouched.
    if (!pairings || !pairings->is_array()) continue;
    const Json* mine = nullptr;
    for (const auto& p : *pairings) {
      const std::string* kind = text_member_ptr(p, "kind");
      const std::string* dev = text_member_ptr(p, "deviceId");
      // The id is required here because it is dereferenced unchecked after the loop. The first
      // matching pairing wins, and `mine` points into `pairings`, which must stay unchanged for
      // the rest of this round.
      if (kind && *kind == "device" && dev && *dev == *own_device && text_member_ptr(p, "id")) {
        mine = &p;
        break;
      }
    }
    if (!mine) continue;
    const std::string pid = *text_member_ptr(*mine, "id");
    const bool has_offer = kv_get<Json>(*core->store, pairing_offer_key(pid)).has_value();
    // This computer makes its nonce only after the approver's key and commitment are both listed,
    // so the approver has committed before it sees the nonce. The const operator[] below also
    // needs both members to exist. An offer that is already stored is kept, with no second nonce.
    if (!has_offer && text_member_ptr(*mine, "approverPublicKey") &&
        text_member_ptr(*mine, "commitment")) {
      if (auto nonce = store_offer(*core, pid, (*mine)["approverPublicKey"], (*mine)["commitment"],
                                   "device")) {
        Json body = Json::object();
        body["nonce"] = *nonce;
        auto sent = co_await cloud->call(
            "POST", workspace_path(ws_id) + "/pairings/" + url_encode(pid) + "/device-nonce",
            std::move(body));
        (void)sent;  // a later listing sends it again only while no offer exists
      }
    }
    std::optional<std::string> code;
    // `mine` comes from the listing fetched before the POST above, so a nonce revealed in answer
    // to that call shows up in a later listing.
    if (const std::string* nonce = text_member_ptr(*mine, "nonce"))
      code = code_for(*own, pid, *nonce, *core);
    Json entry = Json::object();
    entry["id"] = pid;
    entry["workspaceId"] = ws_id;
    entry["workspaceName"] = ws_name;
    // A phrase takes the place of an address here; the approver's actual address, if known, is
    // looked up in the stored team document for "approver" below.
    entry["invitedBy"] = tr("你的另一台电脑或 Admin", "Your other computer or an Admin");
    entry["roleName"] = tr("新电脑", "New computer");
    entry["expiresAt"] = member_or_null(*mine, "expiresAt");
    entry["pairingCode"] = code ? Json(*code) : Json(nullptr);
    entry["approver"] = approver_of(*core, pid, listed_owner_email(data, *core, pid));
    // The status is set here and not taken from the pairing. The kind "device" tells this entry
    // from an invitation, whose entry has no kind.
    entry["status"] = "pairing";
    entry["kind"] = "device";
    out.push_back(std::move(entry));
  }
  co_return out;
}

// Keeps the store's own text behind a prefix, so "disk full" is reported as "local store: disk
// full" with the code internal.
RpcError store_failed(const RpcError& e) {
  return RpcError::make(ErrorCode::internal, "local store: " + e.message);
}

}  // namespace

Task<Result<Json>> team_invite(CorePtr core, Ctx ctx, std::string email, std::string role_id) {
  const Workspace ws = workspace_copy(core, ctx);
  if (auto admin = require_team_admin(ws); !admin) co_return fail(std::move(admin.error()));
  // The trimmed, lowercased form is the one checked, sent and shown in the answer. The check asks
  // for no more than an "@" somewhere in it.
  const std::string address = unicode_lower(trim_space(email));
  if (address.find('@') == std::string::npos) {
    co_return fail(RpcError::msg(ErrorCode::bad_request, tr("邮箱地址不对",
                                                            "That email address doesn't look "
                                                            "right")));
  }
  bool known_role = false;
  for (const auto& r : ws.roles) known_role = known_role || r.id == role_id;
  if (!known_role)
    co_return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个角色", "Role not found")));
  auto cloud = account_cloud(core);
  // The invitation names this computer as the approver, so its registration has to succeed before
  // the invitation is sent.
  if (auto reg = co_await register_device(core, cloud); !reg)
    co_return fail(std::move(reg.error()));
  auto verified = co_await require_verified_policy(core, ctx, cloud, ws.id);
  if (!verified) co_return fail(std::move(verified.error()));
  auto own_device = device_id(*core);
  if (!own_device) co_return fail(std::move(own_device.error()));
  // The nonce is made before the cloud call because the body carries its commitment. Its bytes can
  // be stored only afterwards, when the answer gives the pairing id they are filed under.
  const PairingNonce nonce = new_pairing_nonce();
  Json body = Json::object();
  body["email"] = address;
  body["roleId"] = role_id;
  body["approverDeviceId"] = *own_device;
  body["commitment"] = nonce.commitment;

  // The new member enters the trusted policy under the same turn as the
  // cloud call, so no other role change interleaves with it.
  std::optional<std::string> member_id;
  // The policy callback is empty because the member's id is not known until the cloud has
  // answered; policy_add_member makes the change inside the second callback, once the id is there.
  auto answer = co_await with_trusted_policy_change(
      core, ws.id, [](PolicyDoc&) {},
      [&]() -> Task<Result<Json>> {
        auto invited = co_await cloud->call("POST", workspace_path(ws.id) + "/members", body);
        if (!invited) co_return invited;
        std::string pairing_id;
        if (invited->is_object()) {
          // The pairing id is read from pairing.id, or else from a top-level pairingId. With
          // neither, no nonce is stored and the invitation still goes through.
          auto p = invited->find("pairing");
          if (p != invited->end() && p->is_object()) pairing_id = text_member_or(*p, "id");
          if (pairing_id.empty()) pairing_id = text_member_or(*invited, "pairingId");
        }
        // An answer without a "member" object is read as the member itself. The pointer refers
        // into `invited`, so it is used before `invited` is returned.
        const Json* member = &*invited;
        if (invited->is_object()) {
          auto m = invited->find("member");
          if (m != invited->end() && m->is_object()) member = &*m;
        }
        if (const std::string* id = text_member_ptr(*member, "id")) member_id = *id;
        if (!pairing_id.empty()) {
          if (auto stored = store_pairing_nonce(*core, pairing_id, ws.id, nonce.bytes); !stored) {
            // Nobody could ever approve this member's device: the
            // invitation is withdrawn again rather than left hanging.
            if (member_id) {
              auto cancelled = co_await cancel_member_in_cloud(cloud, ws.id, *member_id);
              (void)cancelled;  // the store's failure is the answer either way
            }
            co_return fail(store_failed(stored.error()));
          }
        }
        if (member_id) (void)policy_add_member(*core, ws.id, *member_id, role_id);
        co_return invited;
      });
  if (!answer) co_return fail(std::move(answer.error()));
  // The view below is put together from values already at hand, so a failed sync does not turn an
  // invitation that was made into an error.
  auto synced = co_await sync_team(core, ctx, true);
  (void)synced;
  Json view = member_view(Json{{"id", member_id ? Json(*member_id) : Json(nullptr)},
                               {"email", address},
                               {"roleId", role_id},
                               {"status", "invited"}},
                          std::nullopt, "");
  view.erase("lastSeenAt");
  view["isMe"] = false;
  co_return view;
}

Task<Result<Json>> team_invites(CorePtr core, Ctx ctx) {
  (void)ctx;
  co_return co_await list_invites(std::move(core));
}

Task<Result<Json>> team_accept_invite(CorePtr core, Ctx ctx, std::string invite_id) {
  (void)ctx;
  auto cloud = account_cloud(core);
  if (auto reg = co_await register_device(core, cloud); !reg)
    co_return fail(std::move(reg.error()));
  auto listed = co_await cloud->call("GET", "/v1/invites", std::nullopt);
  if (!listed) co_return fail(std::move(listed.error()));
  // `invite` points into `listed`, which has to stay alive and unchanged until workspaceId is read
  // after the accept call.
  const Json* invite = find_by_id(*listed, invite_id);
  if (!invite) {
    co_return fail(RpcError::msg(ErrorCode::not_found,
                                 tr("这个邀请已经不在了", "This invite no longer exists")));
  }
  Result<void> failure;
  // The offer goes into the store before the accept call sends its nonce, because the code is
  // later worked out from what is stored. If the accept fails the offer stays, and another try
  // stores one with a fresh nonce under the same key.
  auto nonce = store_offer(*core, invite_id, member_or_null(*invite, "approverPublicKey"),
                           member_or_null(*invite, "commitment"), "invite", &failure);
  if (!nonce) co_return fail(store_failed(failure.error()));
  auto own_device = device_id(*core);
  if (!own_device) co_return fail(std::move(own_device.error()));
  Json body = Json::object();
  body["deviceId"] = *own_device;
  body["deviceNonce"] = *nonce;
  auto accepted = co_await cloud->call("POST", "/v1/invites/" + url_encode(invite_id) + "/accept",
                                       std::move(body));
  if (!accepted) co_return fail(std::move(accepted.error()));
  // This computer now waits for the first team key of that workspace,
  // sealed to it by the approving computer once the codes matched.
  if (const std::string* ws_id = text_member_ptr(*invite, "workspaceId"))
    (void)kv_put(*core->store, pairing_wait_key(*ws_id), invite_id);
  // Three listings, each followed by a 700 ms pause, leave about 2.1 seconds for the approver's
  // nonce to appear. An entry that has its code is returned at once, and a failed listing ends the
  // call although the invite is already accepted.
  for (int round = 0; round < 3; ++round) {
    auto list = co_await list_invites(core);
    if (!list) co_return fail(std::move(list.error()));
    if (const Json* e = find_by_id(*list, invite_id)) {
      if (e->contains("pairingCode") && !(*e)["pairingCode"].is_null()) co_return *e;
    }
    co_await sleep_for(std::chrono::milliseconds(700));
  }
  // One more listing follows the last pause, since the loop ends with a sleep and not with a look.
  auto list = co_await list_invites(core);
  if (!list) co_return fail(std::move(list.error()));
  // Used when the invite is not in the list, so the caller still gets its id and a status;
  // "pairingCode" is then absent rather than null.
  Json entry = Json{{"id", invite_id}, {"status", "pairing"}};
  if (const Json* e = find_by_id(*list, invite_id)) entry = *e;
  InviteSource source;
  // The closures hold `core` by value because the watch outlives this call. A coroutine lambda
  // reads its captures from the closure object, so `source` is moved into the watch, whose frame
  // keeps both closures alive while their tasks run.
  source.list_invites = [core]() -> Task<Result<Json>> { co_return co_await list_invites(core); };
  source.refresh_workspaces = [core]() -> Task<Result<Json>> {
    co_return co_await ws_list(core, Ctx::background());
  };
  // With the default InviteWatch this polls 360 times at 5 second intervals, about 30 minutes of
  // waiting at most.
  spawn_detached(core->work, core->executor, watch_invite(core, invite_id, std::move(source)),
                 "the watch of an accepted invite");
  co_return entry;
}

// More than a listing: each call may commit this computer as approver, store nonces and advance
// pairings, so calling it again is what carries a pairing forward.
Task<Result<Json>> team_device_pairings(CorePtr core, Ctx ctx) {
  const Workspace ws = workspace_copy(core, ctx);
  if (!ws.team) co_return Json::array();
  // A computer without a team key epoch gets an empty list before the cloud is called.
  if (!latest_key_epoch(*core, ws.id, "", kSlotTeam)) co_return Json::array();
  auto cloud = account_cloud(core);
  auto listed = co_await cloud->call("GET", workspace_path(ws.id) + "/pairings", std::nullopt);
  if (!listed) co_return fail(std::move(listed.error()));
  auto own_device = device_id(*core);
  if (!own_device) co_return fail(std::move(own_device.error()));
  Json out = Json::array();
  if (!listed->is_array()) co_return out;
  for (const auto& p : *listed) {
    if (text_member_or(p, "kind") != "device") continue;
    const std::string* dev = text_member_ptr(p, "deviceId");
    // This computer's own pairing is the joining side's business and is handled in list_invites.
    if (dev && *dev == *own_device) continue;
    // A further computer is approved by one of its own member's computers,
    // or by an Admin's (a member who lost her only computer pairs a new one
    // through an Admin).
    const std::string member = text_member_or(p, "memberId");
    if (member != ws.me.member_id && !ws.me.is_admin) continue;
    const std::string pid = text_member_or(p, "id");
    const Json approver = member_or_null(p, "approverDeviceId");
    const bool open = text_member_or(p, "status") == "open";
    // A pairing with no approver, or with status "open" even if an approver is named, gets a fresh
    // commitment from this computer. Otherwise it goes on only when this computer is the named
    // approver.
    if (approver.is_null() || open) {
      const PairingNonce nonce = new_pairing_nonce();
      Json body = Json::object();
      body["approverDeviceId"] = *own_device;
      body["commitment"] = nonce.commitment;
      auto committed = co_await cloud->call(
          "POST", workspace_path(ws.id) + "/pairings/" + url_encode(pid) + "/commit",
          std::move(body));
      // The nonce is stored only after the cloud took its commitment, so a refused commit does not
      // replace the bytes belonging to an earlier one.
      if (committed) {
        if (auto stored = store_pairing_nonce(*core, pid, ws.id, nonce.bytes); !stored)
          co_return fail(store_failed(stored.error()));
        remember_pairing_commit(*core, pid, PairingCommit{member, ws.me.is_admin});
      }
    } else if (!(approver.is_string() && approver.get_ref<const std::string&>() == *own_device)) {
      continue;
    }
    // `p` is the listing from before the commit. Until it shows both the new computer's key and
    // its nonce the pairing is left out of the answer, and a later call picks it up.
    if (member_or_null(p, "devicePublicKey").is_null() ||
        member_or_null(p, "deviceNonce").is_null())
      continue;
    Json copy = p;
    // When the listing does not say whether the nonce was revealed, it is derived: a non-null
    // "nonce" gives true, a null or absent one gives false.
    if (member_or_null(copy, "nonceRevealed").is_null())
      copy["nonceRevealed"] = !member_or_null(copy, "nonce").is_null();
    auto advanced = co_await advance_pairing(core, cloud, ws.id, std::move(copy));
    Json entry = Json::object();
    entry["id"] = member_or_null(p, "id");
    entry["memberEmail"] = member_or_null(p, "memberEmail");
    entry["deviceLabel"] = member_or_null(p, "deviceLabel");
    entry["expiresAt"] = member_or_null(p, "expiresAt");
    // A failure of advance_pairing shows up as codeReady false on this one entry and does not fail
    // the list.
    entry["codeReady"] = advanced.has_value();
    out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace rz
