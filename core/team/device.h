// This computer as a device of a team: its id, its X25519 key pair, the
// registration with the cloud and the name other members see.
//
// Each maker account that signs in on this computer gets its own device id
// (kv "device_id:<user id>") and device key (secret "device_key:<user
// id>", sealed under the vault key), and the seed of its signing pair
// (secret "device_signing_key:<user id>"); without an account the unscoped
// "device_id" and "device_key" serve, and they pass once to the first
// account that asks (kv "device_identity_owner").
//
// An identity is made only where the store answered that there is none: a
// read that fails, or a stored key that no longer opens, is an error and
// nothing is written over it. The first creation is serialised, so two
// calls at start make one identity.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"
#include "seal/sealed_box.h"
#include "seal/signer.h"

namespace rz {

class TeamCloud;

// ":" and the signed-in account's user id, or the empty text.
Result<std::string> device_scope(const Core& core);
Result<std::string> device_id(const Core& core);
Result<seal::DeviceKeyPair> load_or_create_device_key(const Core& core);
// The public key as standard base64 without padding (43 characters).
Result<std::string> device_public_key_b64(const Core& core);
// This computer's Ed25519 pair for the account, which signs the audit
// records it writes: made from a random seed kept like the device key
// (secret "device_signing_key" and the scope, sealed under the vault key
// with a context of its own), on the same terms.
Result<seal::Signer> load_or_create_device_signer(const Core& core);

// POST /v1/devices {id, publicKey, label}.
Task<Result<void>> register_device(CorePtr core, std::shared_ptr<TeamCloud> cloud);

// HOSTNAME when set ("computer" when empty), else what `hostname` prints,
// else "computer".
std::string computer_name();
// The label a device is shown with: the computer name, " · ", "windows".
std::string device_label();

bool is_signed_in(const Core& core);

}  // namespace rz
