// The Admin signature's halves held here, vouches and their check.
#include "core/team/signer.h"

#include <algorithm>

#include "core/runtime/core.h"
#include "core/team/keys.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "seal/base64.h"

namespace rz {
namespace {

std::optional<std::array<std::uint8_t, 32>> key32(std::string_view text) {
  auto pk = seal::decode_base64_std(text);
  if (!pk || pk->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(pk->begin(), pk->end(), out.begin());
  return out;
}

}  // namespace

std::vector<HeldSigner> held_signers(const Core& core, std::string_view ws_id) {
  // Both forms of one epoch are kept: a half received before this computer
  // took the master key stays good for what it checked.
  std::vector<HeldSigner> out;
  auto add = [&](std::int64_t epoch, const seal::SignerPublic& key) {
    for (const auto& h : out)
      if (h.epoch == epoch && h.key == key) return;
    out.push_back({epoch, key});
  };
  auto rows = workspace_key_rows(*core.store, ws_id);
  if (!rows) return {};
  for (const auto& row : *rows) {
    if (!row.owner.empty()) continue;
    if (row.slot == kSlotMaster) {
      if (auto master = load_key(core, ws_id, "", kSlotMaster, row.epoch))
        add(row.epoch, seal::signer_from_master(master->fixed<32>()).public_key);
    } else if (row.slot == kSlotSigner) {
      if (auto key = load_key(core, ws_id, "", kSlotSigner, row.epoch)) {
        seal::SignerPublic pk{};
        std::copy(key->span().begin(), key->span().end(), pk.begin());
        add(row.epoch, pk);
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HeldSigner& a, const HeldSigner& b) { return a.epoch < b.epoch; });
  return out;
}

std::optional<seal::Signer> own_signer(const Core& core, std::string_view ws_id) {
  auto epoch = latest_key_epoch(core, ws_id, "", kSlotMaster);
  if (!epoch) return std::nullopt;
  auto master = load_key(core, ws_id, "", kSlotMaster, *epoch);
  if (!master) return std::nullopt;
  return seal::signer_from_master(master->fixed<32>());
}

std::optional<HeldSigner> own_signer_public(const Core& core, std::string_view ws_id) {
  auto epoch = latest_key_epoch(core, ws_id, "", kSlotMaster);
  if (!epoch) return std::nullopt;
  auto master = load_key(core, ws_id, "", kSlotMaster, *epoch);
  if (!master) return std::nullopt;
  return HeldSigner{*epoch, seal::signer_from_master(master->fixed<32>()).public_key};
}

bool signed_by_admin(const std::vector<HeldSigner>& signers, std::span<const std::uint8_t> message,
                     std::string_view signature) {
  return std::any_of(signers.begin(), signers.end(), [&](const HeldSigner& s) {
    return seal::verify_message(s.key, message, signature);
  });
}

std::optional<std::string> vouch_device(const seal::Signer& signer, std::string_view ws_id,
                                        std::string_view member_id, const DeviceRec& device,
                                        std::int64_t epoch) {
  auto pk = key32(device.public_key);
  if (!pk || epoch < 0) return std::nullopt;
  return seal::sign_message(signer, seal::vouch_message(ws_id, member_id, device.id, *pk,
                                                        static_cast<std::uint64_t>(epoch)));
}

bool vouch_valid(const std::vector<HeldSigner>& signers, std::string_view ws_id,
                 std::string_view member_id, const DeviceRec& device, std::int64_t min_epoch) {
  if (signers.empty() || !device.attest || !device.attest_epoch) return false;
  if (*device.attest_epoch < 0 || *device.attest_epoch < min_epoch) return false;
  auto pk = key32(device.public_key);
  if (!pk) return false;
  return signed_by_admin(signers,
                         seal::vouch_message(ws_id, member_id, device.id, *pk,
                                             static_cast<std::uint64_t>(*device.attest_epoch)),
                         *device.attest);
}

}  // namespace rz
