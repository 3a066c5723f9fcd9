// The Admin signature of a team workspace as this computer holds it.
//
// An Admin's computer derives the signing pair from each master key it
// holds. Every other computer holds only public halves, kept in the keys
// table under the slot "signer" at the master key's epoch: the first from
// the approver of its own pairing (inside the approver's tagged grants),
// later ones from an Admin's device at the next epoch, the way team keys
// follow a re-key. A statement counts here only under the half of the
// newest master epoch held: a signer retires with its master key, so
// nothing an older half signs counts once a newer one is held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/core_fwd.h"
#include "core/workspace/workspace_record.h"
#include "seal/signer.h"

namespace rz {

inline constexpr std::string_view kSlotSigner = "signer";

struct HeldSigner {
  std::int64_t epoch = 0;
  seal::SignerPublic key{};
  // Derived from a master key held here rather than received.
  bool from_master = false;
};

// Every public half held for the workspace, ascending epoch: derived from
// each master key held and received ones. Older halves are kept to hand on
// to a device that pairs, never to check a statement.
std::vector<HeldSigner> held_signers(const Core& core, std::string_view ws_id);
// The one half that checks statements: the newest epoch's. Two halves of
// one epoch are never both in force: a received half is taken into an
// empty row only and never replaced, so the first one taken stays, and it
// counts over the half of a master key of that epoch taken later (the two
// agree unless one of them was not an Admin's).
std::optional<HeldSigner> current_signer(const std::vector<HeldSigner>& signers);
// The pair of the newest master key held here; none without one.
std::optional<seal::Signer> own_signer(const Core& core, std::string_view ws_id);
// The public half of the newest master key held here, as a 32-byte key
// for a grant; none without one.
std::optional<HeldSigner> own_signer_public(const Core& core, std::string_view ws_id);

// True when the signature checks under the current half of the held ones.
bool signed_by_admin(const std::vector<HeldSigner>& signers, std::span<const std::uint8_t> message,
                     std::string_view signature);

// A vouch for the member's device from team epoch `epoch` on; one that
// names the device's signing key (`signing_key`, standard base64 of its 32
// bytes) signs that too.
std::optional<std::string> vouch_device(const seal::Signer& signer, std::string_view ws_id,
                                        std::string_view member_id, const DeviceRec& device,
                                        std::int64_t epoch, std::string_view signing_key = {});
// True when the device's `attest` is a vouch by the current half for this
// member, device id and key, at `attestEpoch` not below `min_epoch` (the
// newest team epoch held here; a removal raises it, so vouches made before
// it stop counting). A vouch at a later epoch than the one held is still
// an Admin's word: it arrives with the re-key whose key is on its way.
bool vouch_valid(const std::vector<HeldSigner>& signers, std::string_view ws_id,
                 std::string_view member_id, const DeviceRec& device, std::int64_t min_epoch,
                 std::string_view signing_key = {});

// The vouches of the Admins travel in the signed policy's text ("vouched",
// core/team/policy.h), one entry per member and device: {"key": the
// device's public key text, "epoch": the team epoch it counts from, "sig":
// the vouch, and "signingKey": the device's own signing key, when the
// Admin's computer knew it, which the vouch then covers}. Each entry is an
// Admin's signature of its own, so a reader
// checks it whatever copy of the text it came in. The device records'
// `attest` carry the team key's attestation, which every member can make:
// this version writes it for the computers of the earlier one and counts it
// for nothing.
struct Vouch {
  std::string member_id, device_id, public_key;
  std::int64_t epoch = 0;
  std::string sig;
  std::string signing_key;  // empty: the vouch names none
};
// The vouches this Admin's computer made (kv "vouches:<ws>") and those the
// server's signed copy lists; for a member and device, the one at the
// highest epoch.
std::vector<Vouch> known_vouches(const Core& core, std::string_view ws_id);
// Keeps vouches this computer made, to publish with the next signed policy.
void keep_own_vouches(const Core& core, std::string_view ws_id, const std::vector<Vouch>& made);
// Whether every vouch this computer made is listed in the server's copy.
bool own_vouches_published(const Core& core, std::string_view ws_id);
// The vouches as the policy text lists them, for the members `keep` names.
Json vouches_json(const std::vector<Vouch>& vouches,
                  const std::function<bool(std::string_view member_id)>& keep);
// True when a vouch of the list is one by the current half for this member,
// device id and key, at an epoch not below `min_epoch`.
bool vouched_for(const std::vector<HeldSigner>& signers, const std::vector<Vouch>& vouches,
                 std::string_view ws_id, std::string_view member_id, const DeviceRec& device,
                 std::int64_t min_epoch);

// The signing key named for the member's device by a vouch of the list that
// checks under a held half at an epoch not below `min_epoch`; none without
// one.
std::optional<seal::SignerPublic> vouched_signing_key(const std::vector<HeldSigner>& signers,
                                                      const std::vector<Vouch>& vouches,
                                                      std::string_view ws_id,
                                                      std::string_view member_id,
                                                      const DeviceRec& device,
                                                      std::int64_t min_epoch);

// The signing keys of devices that this computer checked itself, by the
// device's word to this device (kv "signingkeys:<ws>": device id ->
// {memberId, publicKey, signingKey}); an Admin's vouch names them.
// The text of the device's signing key as known here: this computer's own,
// or one kept for that member, device id and key; empty when none is.
std::string signing_key_of(const Core& core, std::string_view ws_id, std::string_view member_id,
                           std::string_view device_id, std::string_view public_key);
// Keeps the signing key of a device; never fails.
void keep_signing_key(const Core& core, std::string_view ws_id, std::string_view member_id,
                      std::string_view device_id, std::string_view public_key,
                      std::string_view signing_key);

}  // namespace rz
