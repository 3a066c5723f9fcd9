// Confirming a new computer by its four-digit code: an invited member's
// first computer, or a further computer of a member. On a match the team
// keys are sealed to it, the cloud is told and the device counts as
// verified here; on a mismatch the cloud counts the attempt and may void
// the pairing.
#include "base/lang.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/grants.h"
#include "core/team/pairing.h"
#include "core/team/policy.h"
#include "core/team/rekey.h"
#include "core/team/team.h"
#include "core/workspace/edit.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"

namespace rz {
namespace {

// The pairing id is encoded here, so characters in it can't change the path around it; send_match
// appends "/confirm" outside the encoding.
std::string pairing_path(std::string_view ws_id, std::string_view pairing_id) {
  return workspace_path(ws_id) + "/pairings/" + url_encode(pairing_id);
}

// `cloud` is a reference kept across the suspension, so the caller must await this at once while
// its own shared pointer lives, as both confirm functions do.
Task<Result<Json>> send_match(const std::shared_ptr<TeamCloud>& cloud, std::string ws_id,
                              std::string pairing_id, bool match) {
  Json body = Json::object();
  body["match"] = match;
  co_return co_await cloud->call("POST", pairing_path(ws_id, pairing_id) + "/confirm",
                                 std::move(body));
}

// A missing status counts as not void, so the person is told of a mismatch and asked to read the
// code again.
bool voided(const Json& answer) {
  const std::string* status = text_member_ptr(answer, "status");
  return status && *status == "void";
}

// Seals the team keys (with the master key for an Admin's device, and
// this computer's connection keys for one's own) and sends the grants.
Task<Result<void>> grant_device(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                                bool with_master, bool own_device, std::string device,
                                std::string public_key) {
  auto grants = seal_team_keys_for_device(*core, ws_id, with_master, device, public_key);
  if (!grants) co_return fail(std::move(grants.error()));
  // For a device of this computer's own member, the keys of the connections and tunnels held here
  // go along. An owned connection with both keys held adds two grants, read and write; an owned
  // tunnel adds one.
  if (own_device) {
    auto env = grant_keys_to_device(core, ws_id, device, public_key);
    if (!env) co_return fail(std::move(env.error()));
    for (auto& g : *env) grants->push_back(std::move(g));
  }
  // Has to run before the grants are moved into the request body, because the list can't be used
  // after the move.
  Json halves = take_signer_halves(*grants);
  Json body = Json::object();
  body["grants"] = Json(std::move(*grants));
  auto put = co_await cloud->call("PUT", workspace_path(ws_id) + "/keys", std::move(body));
  // A refused PUT ends the call before the halves are sent. The result of sending the halves is
  // dropped, so a failure there doesn't stop the confirmation.
  if (!put) co_return fail(std::move(put.error()));
  (void)co_await send_signer_halves(cloud, ws_id, std::move(halves));
  co_return Result<void>{};
}

}  // namespace

Task<Result<Json>> team_confirm_pairing(CorePtr core, Ctx ctx, std::string member_id,
                                        std::string code) {
  const Workspace ws = workspace_copy(core, ctx);
  // Someone who isn't an Admin is turned away before any request goes out.
  if (auto admin = require_team_admin(ws); !admin) co_return fail(std::move(admin.error()));
  auto cloud = account_cloud(core);
  auto listed = co_await cloud->call("GET", workspace_path(ws.id) + "/members", std::nullopt);
  if (!listed) co_return fail(std::move(listed.error()));
  // `entry` points into `listed`, which lives in this coroutine's frame until the end; that is why
  // it can still be read after all the awaits, when the answer is built.
  const Json* entry = find_by_id(*listed, member_id);
  if (!entry)
    co_return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个成员", "Member not found")));
  auto p = entry->find("pairing");
  if (p == entry->end() || !p->is_object()) {
    co_return fail(RpcError::msg(ErrorCode::bad_request, tr("这个成员现在不在配对中",
                                                            "This member isn't pairing right "
                                                            "now")));
  }
  const Json pairing = *p;
  const std::string pairing_id = text_member_or(pairing, "id");
  // Answers the expected code first and the new computer's public key second. Whatever the reason
  // for a failure, the caller gets the one message below.
  auto advanced = co_await advance_pairing(core, cloud, ws.id, pairing);
  if (!advanced) {
    co_return fail(RpcError::msg(
        ErrorCode::bad_request,
        tr("对方还没有接受邀请，或者这台电脑不是发出邀请的那台",
           "They haven't accepted yet, or this isn't the computer that sent the invite")));
  }
  // The cloud hears of a mismatch before the person does, since its answer decides between "void"
  // and "try again". If that report itself fails, its error is returned instead of either message.
  if (code_digits(code) != advanced->first) {
    auto told = co_await send_match(cloud, ws.id, pairing_id, false);
    if (!told) co_return fail(std::move(told.error()));
    if (voided(*told)) {
      co_return fail(RpcError::msg(
          ErrorCode::pairing_void,
          tr("配对码多次不一致，邀请已作废：请重新邀请，并确认对方是本人",
             "The codes didn't match several times, so the invite was voided: invite again and "
             "make sure it's really them")));
    }
    co_return fail(RpcError::msg(ErrorCode::pairing_mismatch,
                                 tr("配对码不一致：请让对方再念一遍屏幕上的 4 位码",
                                    "The codes don't match: ask them to read the 4 digits on "
                                    "their screen again")));
  }
  const std::string device = text_member_or(pairing, "deviceId");
  // The key to seal to is the one that came with the matched code, not one read from the member
  // list; only the device id is taken from the listing.
  const std::string public_key = advanced->second;
  // Without a verified policy nothing is sealed and no match is reported, even though the code was
  // right.
  auto verified = co_await require_verified_policy(core, ctx, cloud, ws.id);
  if (!verified) co_return fail(std::move(verified.error()));
  const PolicyRole* role = verified->role_of(member_id);
  // The built-in role in the verified policy decides whether the master key goes along. A member
  // the policy has no role for gets the team keys without it.
  const bool admin = role && role->builtin;
  // The grants go up before the match is reported: if they fail, the cloud has not been told of a
  // match and nothing is marked verified here.
  if (auto granted = co_await grant_device(core, cloud, ws.id, admin, false, device, public_key);
      !granted)
    co_return fail(std::move(granted.error()));
  auto told = co_await send_match(cloud, ws.id, pairing_id, true);
  if (!told) co_return fail(std::move(told.error()));
  // Trust is recorded only after the cloud accepted the match. If the key was recorded under
  // another member, it moves: a key held under A and confirmed for B is erased from A.
  mark_device_verified(*core, ws.id, member_id, public_key);
  clear_pairing(*core, pairing_id);
  std::vector<Recipient> attest{Recipient{member_id, device, public_key}};
  auto attested = co_await push_device_attest(core, cloud, ws.id, std::move(attest));
  (void)attested;  // the next key push attests it again
  // The device is already confirmed at this point, so a failed sync does not turn the answer into
  // an error.
  auto synced = co_await sync_team(core, ctx, true);
  (void)synced;
  note_team_epoch(core, ws.id);
  // The entry was listed before the confirmation, so the fields it changed are overwritten by
  // hand.
  Json answer = *entry;
  answer["status"] = "active";
  answer["pairingCode"] = nullptr;
  answer["devices"] = 1;
  answer["isMe"] = false;
  co_return answer;
}

Task<Result<Json>> team_confirm_device(CorePtr core, Ctx ctx, std::string pairing_id,
                                       std::string code) {
  // There is no Admin check here, because a member may confirm their own further computer. The
  // remembered commitment below decides who may go on.
  const Workspace ws = workspace_copy(core, ctx);
  auto cloud = account_cloud(core);
  auto listed = co_await cloud->call("GET", workspace_path(ws.id) + "/pairings", std::nullopt);
  if (!listed) co_return fail(std::move(listed.error()));
  const Json* found = find_by_id(*listed, pairing_id);
  if (!found) {
    co_return fail(
        RpcError::msg(ErrorCode::not_found, tr("这个配对已经结束了", "This pairing has ended")));
  }
  Json pairing = *found;
  // A listing without a usable "nonceRevealed" gets one derived from the nonce: a nonce with a
  // value gives true, a null or absent one gives false. A value already present is kept.
  if (!pairing.contains("nonceRevealed") || pairing["nonceRevealed"].is_null())
    pairing["nonceRevealed"] = pairing.contains("nonce") && !pairing["nonce"].is_null();
  const RpcError not_ready = RpcError::msg(
      ErrorCode::bad_request,
      tr("还不能确认：新电脑还没准备好（或者它的密钥被换过，已拒绝）",
         "Can't confirm yet: the new computer isn't ready (or its key was swapped and refused)"));
  // Only a pairing this computer committed to, for the member it was then
  // listed under, and only when that member was this one or this member was
  // an Admin: a later listing cannot move the computer to someone else.
  const auto commit = remembered_pairing_commit(*core, pairing_id);
  // A pairing listed without a member is taken as this member's own, and must then match a
  // commitment made for this member.
  const std::string listed_member = text_member_or(pairing, "memberId", ws.me.member_id);
  // With this member m1, a commitment for m1 passes if m1 is still listed, and one for m2 passes
  // only if it was made as an Admin. If m2 was committed and m3 is listed now, it is refused.
  if (!commit || commit->member_id != listed_member ||
      (commit->member_id != ws.me.member_id && !commit->by_admin))
    co_return fail(not_ready);
  auto advanced = co_await advance_pairing(core, cloud, ws.id, pairing);
  if (!advanced) co_return fail(not_ready);
  if (code_digits(code) != advanced->first) {
    auto told = co_await send_match(cloud, ws.id, pairing_id, false);
    if (!told) co_return fail(std::move(told.error()));
    if (voided(*told)) {
      co_return fail(RpcError::msg(
          ErrorCode::pairing_void,
          tr("配对码多次不一致，已作废", "The codes didn't match several times — voided")));
    }
    co_return fail(RpcError::msg(ErrorCode::pairing_mismatch,
                                 tr("配对码不一致：请再核对一遍新电脑屏幕上的 4 位码",
                                    "The codes don't match: check the 4 digits on the new "
                                    "computer again")));
  }
  auto verified = co_await require_verified_policy(core, ctx, cloud, ws.id);
  if (!verified) co_return fail(std::move(verified.error()));
  // From here on the member comes from the commitment, not from the listing.
  const std::string member = commit->member_id;
  const PolicyRole* role = verified->role_of(member);
  const bool with_master = role && role->builtin;
  const std::string device = text_member_or(pairing, "deviceId");
  const std::string public_key = advanced->second;
  if (auto granted = co_await grant_device(core, cloud, ws.id, with_master,
                                           member == ws.me.member_id, device, public_key);
      !granted)
    co_return fail(std::move(granted.error()));
  auto told = co_await send_match(cloud, ws.id, pairing_id, true);
  if (!told) co_return fail(std::move(told.error()));
  mark_device_verified(*core, ws.id, member, public_key);
  clear_pairing(*core, pairing_id);
  // Dropped only on success. A mistyped code returns earlier and leaves the commitment, which the
  // next try needs to pass the check above.
  forget_pairing_commit(*core, pairing_id);
  std::vector<Recipient> attest{Recipient{member, device, public_key}};
  auto attested = co_await push_device_attest(core, cloud, ws.id, std::move(attest));
  (void)attested;
  // Hands back the cloud's answer to the match, unlike team_confirm_pairing, which builds a member
  // entry.
  co_return std::move(*told);
}

}  // namespace rz
