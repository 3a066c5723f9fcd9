// Which devices of a team count as verified on this computer, and keys
// travelling between devices as grants sealed to a device's public key.
//
// The verified set (kv "verified:<workspace>") lists the public keys this
// computer verified itself by a confirmed pairing, plus its own. A device
// also counts when it carries an attestation under the newest team key held
// here.
//
// Grants from the cloud are opened under their grant context (workspace,
// owner, slot, epoch), so a box for one key never opens as another. A team
// or master key could be sealed to this device by anyone who knows its
// public key, the cloud included, so those two slots are taken only at the
// epoch this computer expects: the next epoch after the newest one it holds,
// or, while it holds none, one key while it awaits its pairing in that
// workspace (kv "devpair:<workspace>"). Anything else is skipped.
#pragma once

#include <cstdint>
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
#include "core/workspace/workspace_record.h"
#include "seal/secret_bytes.h"

namespace rz {

class TeamCloud;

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
// (this computer's own key, the newest team key, the verified set) is read
// once, when the verifier is made.
class DeviceVerifier {
 public:
  DeviceVerifier(const Core& core, const Workspace& ws);
  bool verified(std::string_view member_id, const DeviceRec& device) const;
  // device_attest_valid with the team key read once.
  bool attest_valid(std::string_view member_id, const DeviceRec& device) const;

 private:
  const Workspace& ws_;
  std::optional<std::string> own_;
  std::optional<std::int64_t> epoch_;
  std::optional<seal::SecretBytes> team_key_;
  std::optional<std::set<std::string>> verified_;
};
// (device id, public key text) of the member's verified devices; for this
// computer's own member always including this device.
std::vector<std::pair<std::string, std::string>> verified_devices_of(const Core& core,
                                                                     const Workspace& ws,
                                                                     std::string_view member_id);
// Adds the key and this computer's own to the verified set; never fails.
void mark_device_verified(const Core& core, std::string_view ws_id, std::string_view public_key);

// Fetches the grants sealed to this device, opens them and stores the keys;
// answers how many keys were stored.
Task<Result<int>> pull_sealed_keys(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                   std::string ws_id);

// The grants of every connection and tunnel key this member may use, sealed
// to a newly confirmed device of the member; the caller sends them.
Result<std::vector<Json>> grant_keys_to_device(const CorePtr& core, std::string_view ws_id,
                                               std::string_view device_id,
                                               std::string_view public_key);

}  // namespace rz
