// What the team-administration handlers share: the cloud path of a
// workspace, the member view the front end lists, typed codes reduced to
// their digits, the pairing nonce row, and the change of the trusted role
// policy that is written ahead of a cloud call and put back on a refusal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/team/policy.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// "/v1/workspaces/" and the url-encoded id.
std::string workspace_path(std::string_view ws_id);

// The refusals of a team method called in a personal workspace, which has
// no team: checked before whether this member is an Admin, which there says
// nothing.
RpcError personal_has_no_team();
RpcError personal_has_no_team_roles();

// The first entry of a cloud listing whose "id" is the text `id`; null when
// there is none or the listing is not an array.
const Json* find_by_id(const Json& list, std::string_view id);

// Full Unicode lower case of UTF-8 text (invalid bytes kept as they are).
std::string unicode_lower(std::string_view text);

// The ASCII digits of a typed code, in order; everything else dropped.
std::string code_digits(std::string_view typed);

// One member of the cloud's list as the front end shows it: id, userId,
// email, name, roleId, status, pairingCode, devices, lastSeenAt, isMe.
Json member_view(const Json& entry, const std::optional<std::string>& pairing_code,
                 std::string_view my_email);

// The e-mail address of the signed-in account, empty without one.
std::string signed_in_email(const Core& core);

// 32 fresh nonce bytes and the SHA-256 commitment to them (64 hex digits).
struct PairingNonce {
  std::vector<std::uint8_t> bytes;
  std::string commitment;
};
PairingNonce new_pairing_nonce();
// Writes (or replaces) the pairing's nonce row; a failure is the store's.
Result<void> store_pairing_nonce(const Core& core, std::string_view pairing_id,
                                 std::string_view ws_id, const std::vector<std::uint8_t>& nonce);

// Who a further computer's pairing was for when this computer committed to
// it, and whether this member was an Admin then (kv "paircommit:<id>"). A
// confirmation acts only on a pairing remembered here, for the same member.
struct PairingCommit {
  std::string member_id;
  bool by_admin = false;
};
void remember_pairing_commit(const Core& core, std::string_view pairing_id,
                             const PairingCommit& commit);
std::optional<PairingCommit> remembered_pairing_commit(const Core& core,
                                                       std::string_view pairing_id);
void forget_pairing_commit(const Core& core, std::string_view pairing_id);

// Runs `cloud_step` with the workspace's trusted policy changed ahead by
// `change` (when a trusted policy exists) and puts the previous record back
// when the step fails. The whole read, change, step and restore hold the
// workspace's policy turn, so two changes never interleave.
Task<Result<Json>> with_trusted_policy_change(CorePtr core, std::string ws_id,
                                              std::function<void(PolicyDoc&)> change,
                                              std::function<Task<Result<Json>>()> cloud_step);

}  // namespace rz
