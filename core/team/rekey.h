// The team key and the master key on their way to devices: the re-key of a
// team after someone leaves, the team keys of a newly confirmed device,
// attestations, the record of the epoch and devices last granted, the
// verified set, the grant push of every sync and the re-key that a failed
// rotation leaves pending.
//
// Local records, each keyed by its prefix and the workspace id:
//   "teamepoch:"    the highest stored team epoch (0 when none)
//   "devices:"      {device id: member id} of the active members' devices,
//                   as they were when the epoch was noted
//   "verified:"     the public keys this computer verified itself (its own
//                   pairings); vouches are the Admins' word for the others
//   "granted:"      marks "objectId|deviceId|slot|epoch" of grants pushed
//   "pendingrekey:" {"master": bool}: a rotation that a removal could not
//                   finish; the next sync of the workspace runs it
//
// A re-key tells the cloud which team epoch it replaces ("expectedTeam"),
// so of two Admins re-keying at once one wins and the other gets the
// cloud's conflict with nothing stored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/store.h"
#include "core/runtime/subsystem_state.h"
#include "core/team/key_grant.h"
#include "core/workspace/active.h"
#include "core/workspace/workspace_record.h"
#include "seal/signer.h"

namespace rz {

class TeamCloud;

// What the core keeps for the key operations: the workspaces whose grant
// push or pending re-key is running, and the grant marks stored per
// workspace (the keys already granted to each device), read and added to
// under one lock so that two additions never lose one another's marks.
class TeamKeysState : public SubsystemState {
 public:
  std::shared_ptr<BusyKeys> grant_pushes = std::make_shared<BusyKeys>();
  std::shared_ptr<BusyKeys> pending_rekeys = std::make_shared<BusyKeys>();
  // The tag keys of the grants this computer seals (core/team/key_grant.h).
  std::shared_ptr<SenderKeyCache> sender_keys = std::make_shared<SenderKeyCache>();
  // The public half of this computer's device key with the sealed text it
  // was opened from (core/team/device.cpp, under its identity lock): the
  // same stored text opens to the same key, so its half is not worked out
  // again while the row holds it.
  struct DevicePublic {
    std::string sealed, public_b64;
  };
  std::optional<DevicePublic> device_public;
  // This computer's device id as last read (core/team/device.cpp, under its
  // identity lock), with the store's counts of writes to the key-value rows
  // and the secrets (where the account that scopes it lives) at that read:
  // while neither count moved, a read would find the same id.
  struct DeviceIdRead {
    std::uint64_t kv_writes = 0, secret_writes = 0;
    std::string id;
  };
  std::optional<DeviceIdRead> device_id_read;
  // The member list of the last team answer a sync read from its text
  // (core/team/sync.cpp): the workspace, the list's text as it came and
  // the members read from it. The same text reads to the same members, so
  // a later answer that carries it byte for byte is not read again.
  struct MembersRead {
    std::string ws_id, text;
    std::shared_ptr<const std::vector<MemberRec>> members;
  };
  std::mutex members_lock;
  std::optional<MembersRead> members_read;
  // The highest epochs read of each workspace, owner and slot of the keys
  // table (core/team/keys.cpp), with the store's count of writes to that
  // table before they were read: while the count holds, a read would find
  // the same.
  struct KeyEpochs {
    std::uint64_t key_writes = 0;
    std::map<std::tuple<std::string, std::string, std::string>, std::optional<std::int64_t>> latest;
  };
  std::mutex epochs_lock;
  KeyEpochs key_epochs;

  std::set<std::string> granted_marks(LocalStore& store, const std::string& ws_id);
  void add_granted_marks(LocalStore& store, const std::string& ws_id,
                         const std::set<std::string>& added);

 private:
  std::mutex marks_lock_;
};
std::shared_ptr<TeamKeysState> make_team_keys_state();
// The key operations' state the core record holds.
std::shared_ptr<TeamKeysState> team_keys_of(const Core& core);

// One device that receives a key: its member, id and base64 public key.
struct Recipient {
  std::string member_id;
  std::string device_id;
  std::string public_key;
};

struct RekeyOutcome {
  bool rekeyed = false;
  // Set when the master key was replaced; a secret the caller shows once.
  std::optional<std::string> recovery_code;
};

// Device id to member id of every device of the active members; a device
// listed twice keeps the later member.
std::map<std::string, std::string> active_device_members(const std::vector<MemberRec>& members);
std::vector<MemberRec> active_members_from(const Json& answer);
std::vector<Recipient> verified_member_devices(const Core& core, const Workspace& ws,
                                               const std::vector<MemberRec>& members);

std::optional<std::set<std::string>> load_verified_keys(const Core& core, std::string_view ws_id);
std::set<std::string> verified_key_set(const Core& core, std::string_view ws_id,
                                       const std::vector<MemberRec>& members);

// The vouch for a device from team epoch `epoch` on, signed with the Admin
// signature of the master key held here.
// The team key's attestation of a device (Base64url, 43 characters), as
// the cloud's device records carry it for every computer holding that key;
// none when the public key is not 32 bytes of Base64.
std::optional<std::string> team_attestation(std::span<const std::uint8_t, 32> team_key,
                                            std::string_view ws_id, std::string_view member_id,
                                            std::string_view device_id, std::string_view public_key,
                                            std::int64_t epoch);
std::optional<std::string> attest_device(const seal::Signer& signer, std::string_view ws_id,
                                         std::string_view member_id, std::string_view device_id,
                                         std::string_view public_key, std::int64_t epoch,
                                         std::string_view signing_key = {});
void note_team_epoch(const CorePtr& core, std::string_view ws_id);

// Every stored team key (and, with `with_master`, the newest master key)
// sealed to one device; the caller sends the grants. With `wanted`, only
// the keys (slot, epoch) it answers true for are read and sealed.
using WantedGrant = std::function<bool(std::string_view slot, std::int64_t epoch)>;
Result<std::vector<Json>> seal_team_keys_for_device(const Core& core, std::string_view ws_id,
                                                    bool with_master, std::string_view device_id,
                                                    std::string_view public_key,
                                                    const WantedGrant& wanted = nullptr);
Task<Result<void>> push_device_attest(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                      std::string ws_id, std::vector<Recipient> recipients);

// Moves the grants of the Admin signature's public halves out of `grants`
// into the answer. They go to the cloud in a request of their own
// (send_signer_halves), so that a cloud that keeps only the team's own key
// slots refuses them alone, never the team keys they came with.
Json take_signer_halves(std::vector<Json>& grants);
// Sends the halves' grants (PUT /keys) when there are any; answers whether
// the cloud took them. A refusal is left for the next grant push, which
// seals them again.
Task<bool> send_signer_halves(std::shared_ptr<TeamCloud> cloud, std::string ws_id, Json grants);

// A new team key (and with `replace_master` a new master key and recovery
// code) for the remaining verified devices. Only an Admin's computer in a
// team workspace re-keys; elsewhere the outcome is "not re-keyed". With
// `sync_after` the workspace is synced in full once the keys are stored.
Task<Result<RekeyOutcome>> rekey_team(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                      std::string ws_id, bool replace_master,
                                      bool sync_after = true);

// Seals the team keys to every verified device of the active members that
// has not received them; re-keys when a device granted earlier is gone.
// Never fails; a second push of one workspace returns at once.
Task<void> push_key_grants(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                           std::string ws_id);

// Records a rotation to finish later; `master` is kept once set.
void record_pending_rekey(const Core& core, std::string_view ws_id, bool master);
bool has_pending_rekey(const Core& core, std::string_view ws_id);
// Runs the pending rotation, if any, and forgets it once it succeeded. A
// new recovery code it makes is emitted as the "recovery" event.
Task<void> finish_pending_rekey(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                std::string ws_id);

// What a sync runs once the keys sealed to this device are pulled: the
// pending rotation, then the grant push.
Task<void> after_keys_pulled(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                             std::string ws_id);

}  // namespace rz
