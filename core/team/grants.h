// Which devices of a team count as verified on this computer, and keys
// travelling between devices as grants sealed to a device's public key.
//
// A device counts as verified here, as a device of one member, only on a
// word that names that member and that this computer checked itself:
// - its own key, as a device of this computer's member;
// - the keys this computer recorded under the member (kv
//   "memberdevices:<ws>": member id -> keys): the devices whose pairing
//   code a person typed here for that member, the approver of this
//   computer's own pairing, the further computers a verified device of the
//   member introduced;
// - a vouch that the signed policy's text lists: the Admin signature
//   (core/team/signer.h) under the half of the newest master epoch held,
//   over the workspace, member, device id and key, at a team epoch not
//   below the newest one held here. The device record's
//   `attest`, made with the team key, which every member holds, vouches for
//   nothing.
// The member the cloud lists a device under proves nothing: a key recorded
// here under one member counts for nobody else, under whatever member or
// device id it is listed. The Parts' verified set (kv "verified:<ws>",
// keys alone) is still written; an earlier version's set moves into the
// record once, and a key only when the stored team document lists it under
// exactly one member. Members this computer saw removed (kv
// "removed:<ws>") have no verified device here, whatever the cloud lists
// later.
//
// Grants from the cloud are opened under their grant context (workspace,
// owner, slot, epoch), so a box for one key never opens as another. A box
// alone says nothing of who sealed it, and anyone who knows this device's
// public key (the cloud included) could seal one; so a key is taken only
// from a grant whose sender's tag shows a device this computer trusts for
// that key:
// - a connection's or tunnel's key: from a device verified here whose
//   member is this member or the object's owner;
// - a team or master key, or a half of the Admin signature: while this
//   computer awaits its pairing in the workspace, from the approver whose
//   key the pairing code was made over, once the nonce it revealed
//   matched its commitment (a code shown as "----" gives no key), and only
//   when the team document
//   lists the approver as one of this member's devices (a further
//   computer) or an Admin's (an invitation);
//   into empty slots only (the wait ends once they are filled). Otherwise
//   only at the epoch after the newest one held, from a device verified
//   here whose member holds the built-in Admin role in the verified policy,
//   or (a team key or half) from another computer of this member whose code
//   a person typed here; a master key or half only from an Admin's device
//   this computer trusted before the change that brings it
//   (core/team/succession.h). A computer holding team keys but no half takes
//   the halves only from a device whose code a person typed here.
//   An Admin's computer that holds no master key yet takes the newest one
//   offered on the same terms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/team/signer.h"
#include "core/workspace/workspace_record.h"
#include "seal/secret_bytes.h"

namespace rz {

class TeamCloud;

// Member id -> the device keys this computer verified as that member's.
using MemberDeviceKeys = std::map<std::string, std::set<std::string>>;
// The record of a workspace; an earlier version's verified set moves into
// it at the first read (see above). Never fails: a record that cannot be
// read counts as empty.
MemberDeviceKeys member_device_keys(const Core& core, std::string_view ws_id);

const MemberRec* find_member(const std::vector<MemberRec>& members, std::string_view id);
std::optional<std::pair<std::string, std::string>> member_with_email(const Workspace& ws,
                                                                     std::string_view member_id);
std::vector<std::pair<std::string, std::string>> members_with_emails(
    const Workspace& ws, const std::vector<std::string>& member_ids);

bool device_attest_valid(const Core& core, std::string_view ws_id, std::string_view member_id,
                         const DeviceRec& device);
bool device_verified(const Core& core, const Workspace& ws, std::string_view member_id,
                     const DeviceRec& device);

// device_verified for many devices of one workspace: what the check reads
// (this computer's own key, the signer halves, the newest team epoch, the
// verified set, the removed members) is read once, when the verifier is
// made.
class DeviceVerifier {
 public:
  DeviceVerifier(const Core& core, const Workspace& ws);
  // With the latest team key's epoch the caller read already.
  DeviceVerifier(const Core& core, const Workspace& ws, std::int64_t team_epoch);
  bool verified(std::string_view member_id, const DeviceRec& device) const;
  // device_attest_valid with what it reads read once.
  bool attest_valid(std::string_view member_id, const DeviceRec& device) const;
  // Whether this computer recorded the key as a device of the member.
  bool recorded_for(std::string_view member_id, std::string_view public_key) const;

 private:
  const Workspace& ws_;
  std::optional<std::string> own_;
  std::int64_t epoch_ = 0;
  std::vector<HeldSigner> signers_;
  std::vector<Vouch> vouches_;
  MemberDeviceKeys recorded_;
  std::set<std::string> removed_;
};
// (device id, public key text) of the member's verified devices; for this
// computer's own member always including this device.
std::vector<std::pair<std::string, std::string>> verified_devices_of(const Core& core,
                                                                     const Workspace& ws,
                                                                     std::string_view member_id);
// verified_devices_of for this computer's own member and every member the
// workspace lists, by member id, read with one verifier.
std::map<std::string, std::vector<std::pair<std::string, std::string>>> verified_devices_by_member(
    const Core& core, const Workspace& ws);
// Records the key as a device of the member (and of no other member), adds
// it and this computer's own to the verified set, and the key to the set
// of keys whose code a person typed here (kv "checked:<ws>"); never fails.
void mark_device_verified(const Core& core, std::string_view ws_id, std::string_view member_id,
                          std::string_view public_key);
// Whether this computer holds the team's keys but neither the master key
// nor a half of the Admin signature: it then pairs with an Admin's
// computer for the half, and acts meanwhile on the last trusted policy.
bool awaits_signer_half(const Core& core, std::string_view ws_id);
// A member left the team: none of their devices verifies here again, and
// the keys recorded under them, with those the document lists for them now,
// leave the record and the verified set. Never fails.
void forget_member_devices(const Core& core, const Workspace& ws, std::string_view member_id);
// Keeps in the verified set only this computer's key and the keys of the
// given members' devices (those still in the team); never fails.
void prune_verified_set(const Core& core, std::string_view ws_id,
                        const std::vector<MemberRec>& members);

// Fetches the grants sealed to this device, opens them and stores the keys;
// answers how many keys were stored.
Task<Result<int>> pull_sealed_keys(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                   std::string ws_id);
// The two halves of the pull: the cloud's list of the grants sealed to
// this device, and the list opened and checked against what the store
// holds when it is taken (the record, the senders verified here, the
// policy), however early it was fetched. A sync that has just written the
// record passes it as `written`, which is then not read again.
Task<Result<Json>> fetch_sealed_keys(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                     std::string ws_id);
Task<Result<int>> take_sealed_keys(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                   std::string ws_id, Result<Json> answer,
                                   std::optional<Workspace> written = {});

// The grants of every connection and tunnel key this member may use, sealed
// to a newly confirmed device of the member; the caller sends them.
Result<std::vector<Json>> grant_keys_to_device(const CorePtr& core, std::string_view ws_id,
                                               std::string_view device_id,
                                               std::string_view public_key);

}  // namespace rz
