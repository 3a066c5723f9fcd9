// The pairing codes of a new device: a commit-and-reveal through the cloud.
//
// The approving computer keeps a 32-byte nonce (table pairing_nonces) and
// publishes only its SHA-256; it binds the new device's public key and
// nonce as first seen (kv "pairbind:<pairing id>"), then reveals its nonce.
// Both sides compute four digits from the pairing id, both public keys and
// both nonces; the person types on the approving computer the digits the
// new device shows. A change of the new device's key or nonce after the
// binding makes the code disappear rather than change.
//
// Typed codes are checked here against a local cap: after
// kPairingAttempts wrong codes the pairing is forgotten on this computer
// (nonce and binding), so it has to be started again with a new nonce.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "seal/sealed_box.h"

namespace rz {

class TeamCloud;

inline constexpr int kPairingAttempts = 5;

// The new device's records. The offer it took for a pairing (kv
// "pairmine:<pairing id>": {approverPublicKey, commitment, deviceNonce,
// kind, and once a code was shown approverNonce}),
// bound as first seen; and the pairing it waits on in a workspace (kv
// "devpair:<workspace>": the pairing id) until its first keys arrive.
// While it waits, the approver of that offer is the one device whose team
// and master keys fill its empty slots (grants.h).
std::string pairing_offer_key(std::string_view pairing_id);
std::string pairing_wait_key(std::string_view ws_id);

// (code, the bound devicePublicKey text), or none while there is no code to
// show.
Task<std::optional<std::pair<std::string, std::string>>> advance_pairing(
    CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id, Json pairing);

// Forgets the nonce, the binding and the attempt count; never fails.
void clear_pairing(const Core& core, std::string_view pairing_id);

bool device_nonce_differs(const Json& pairing, std::string_view nonce);

// The code on the new device, "----" when the revealed nonce does not match
// the commitment, none while there is nothing to compute.
std::optional<std::string> read_pairing_offer(std::string_view pairing_id,
                                              const seal::DeviceKeyPair& own,
                                              const std::optional<Json>& offer,
                                              std::string_view revealed);
// read_pairing_offer of the stored offer; the first revealed nonce that
// matches the commitment joins the offer ("approverNonce").
std::optional<std::string> show_pairing_code(const Core& core, std::string_view pairing_id,
                                             const seal::DeviceKeyPair& own,
                                             std::string_view revealed);
// Whether the offer keeps a revealed nonce that matches its commitment: the
// approver took part in this pairing as the code shown says. A new device
// takes no key from a pairing without one.
bool pairing_commitment_checked(const Json& offer);

// Compares a typed code with the expected one. A wrong code counts one
// attempt (bad_request); the attempt that reaches the cap forgets the
// pairing and answers forbidden, as does every later one.
Result<void> check_pairing_code(const Core& core, std::string_view pairing_id,
                                std::string_view typed, std::string_view expected);

}  // namespace rz
