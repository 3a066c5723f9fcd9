// The grant record in JSON and its method-call errors.
#include "core/team/key_grant.h"

#include <algorithm>
#include <cstdint>

#include "core/runtime/core.h"
#include "core/team/device.h"
#include "core/team/rekey.h"
#include "seal/base64.h"
#include "seal/key_grant.h"

namespace rz {

// Seals a 32-byte key into a JSON grant record for one device, and opens such a record on the
// receiving side. Sealing takes the sender's id and key pair from a GrantSender, gets the tag key
// for the recipient from the mutex-guarded SenderKeyCache or derives it, and puts the sealed box
// into the record. Opening has two steps: OpenedKeyGrant::open reads the fields and opens the box,
// then key_from gives out the key once the sender's tag verifies against a public key the caller
// supplies.
Result<seal::SecretBytes> SenderKeyCache::key_for(const seal::DeviceKeyPair& own,
                                                  const seal::PublicKey& recipient) {
  const auto at = std::make_pair(own.public_key, recipient);
  {
    // The lock is let go before the derivation, so a slow derivation blocks no other lookup. Two
    // threads may then derive the same pair, and the later insert just overwrites an equal key.
    std::lock_guard lock(lock_);
    if (auto it = keys_.find(at); it != keys_.end()) return it->second;
  }
  auto key = seal::grant_from_key(own.secret.fixed<32>(), own.public_key, recipient);
  if (!key) return fail(RpcError::make(ErrorCode::bad_request, key.error().display()));
  std::lock_guard lock(lock_);
  // With 4096 keys held, the next derived key empties the map and becomes its single entry.
  if (keys_.size() >= kMaxKeys) keys_.clear();
  keys_.insert_or_assign(at, *key);
  return std::move(*key);
}

Result<GrantSender> grant_sender(const Core& core) {
  auto id = device_id(core);
  if (!id) return fail(std::move(id.error()));
  auto keys = load_or_create_device_key(core);
  if (!keys) return fail(std::move(keys.error()));
  std::shared_ptr<SenderKeyCache> tag_keys;
  // Sharing ownership keeps the cache alive for as long as the GrantSender is in use.
  if (core.team_keys) tag_keys = team_keys_of(core)->sender_keys;
  return GrantSender{std::move(*id), std::move(*keys), std::move(tag_keys)};
}

Result<Json> seal_key_grant(const GrantSender& from, std::string_view workspace_id,
                            std::string_view object_id, std::string_view slot, std::int64_t epoch,
                            std::string_view device_id, std::string_view device_public_b64,
                            std::span<const std::uint8_t, 32> key) {
  const auto decoded = seal::decode_base64_std(device_public_b64);
  // The length has to be checked before the copy below, since std::copy does not check the room in
  // the fixed-size PublicKey.
  if (!decoded || decoded->size() != seal::kX25519KeyBytes)
    return fail(RpcError::msg(ErrorCode::bad_request, "bad device public key"));
  seal::PublicKey device_public{};
  std::copy(decoded->begin(), decoded->end(), device_public.begin());

  // Both branches yield the same tag key and report a failure as bad_request, so callers see no
  // difference with or without a cache.
  Result<seal::SecretBytes> from_key = from.tag_keys
                                           ? from.tag_keys->key_for(from.keys, device_public)
                                           : [&]() -> Result<seal::SecretBytes> {
    auto k =
        seal::grant_from_key(from.keys.secret.fixed<32>(), from.keys.public_key, device_public);
    if (!k) return fail(RpcError::make(ErrorCode::bad_request, k.error().display()));
    return std::move(*k);
  }();
  if (!from_key) return fail(std::move(from_key.error()));
  auto sealed = seal::seal_grant_from(*from_key, from.device_id, device_public, device_id,
                                      workspace_id, object_id, slot, epoch, key);
  if (!sealed) return fail(RpcError::make(ErrorCode::bad_request, sealed.error().display()));

  // The receiver hands objectId, slot and epoch back to open_grant_box, so they have to be the
  // values that were sealed above.
  Json grant = Json::object();
  grant["objectId"] = std::string(object_id);
  grant["deviceId"] = std::string(device_id);
  grant["slot"] = std::string(slot);
  grant["epoch"] = epoch;
  grant["sealed"] = seal::b64_encode_nopad(*sealed);
  return grant;
}

Result<Json> seal_key_grant(const Core& core, std::string_view workspace_id,
                            std::string_view object_id, std::string_view slot, std::int64_t epoch,
                            std::string_view device_id, std::string_view device_public_b64,
                            std::span<const std::uint8_t, 32> key) {
  // Loads the device id and key pair on each call; a caller sealing many grants can build one
  // GrantSender and use the other overload.
  auto from = grant_sender(core);
  if (!from) return fail(std::move(from.error()));
  return seal_key_grant(*from, workspace_id, object_id, slot, epoch, device_id, device_public_b64,
                        key);
}

std::optional<OpenedKeyGrant> OpenedKeyGrant::open(std::string_view workspace_id, const Json& grant,
                                                   const seal::DeviceKeyPair& own,
                                                   std::string_view own_device_id) {
  if (!grant.is_object()) return std::nullopt;
  const auto object_id = grant.find("objectId");
  const auto slot = grant.find("slot");
  const auto epoch = grant.find("epoch");
  const auto sealed_text = grant.find("sealed");
  // The types are checked before the get calls below, which would throw on a mismatch.
  if (object_id == grant.end() || !object_id->is_string() || slot == grant.end() ||
      !slot->is_string() || epoch == grant.end() || !epoch->is_number_integer() ||
      sealed_text == grant.end() || !sealed_text->is_string())
    return std::nullopt;
  // An unsigned JSON integer above the signed range is no epoch of ours.
  if (epoch->is_number_unsigned() &&
      epoch->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  auto sealed = seal::decode_base64_std(sealed_text->get_ref<const std::string&>());
  if (!sealed) return std::nullopt;

  OpenedKeyGrant out;
  // Only the address is kept, and key_from reads the secret key through it later.
  out.own_ = &own;
  out.ws_ = std::string(workspace_id);
  out.own_device_id_ = std::string(own_device_id);
  out.object_ = object_id->get<std::string>();
  out.slot_ = slot->get<std::string>();
  // The conversion keeps the value: 9223372036854775808, one above INT64_MAX, was refused above
  // instead of turning negative here.
  out.epoch_ = epoch->get<std::int64_t>();
  out.box_ = seal::open_grant_box(workspace_id, out.object_, out.slot_, out.epoch_, *sealed,
                                  own.secret.fixed<32>(), own.public_key);
  if (!out.box_) return std::nullopt;
  // A named box carries its sender inside, so the sealed bytes need not be kept for key_from.
  if (out.box_->named) {
    out.sender_id_ = out.box_->sender_id;
    return out;
  }
  // The earlier form: the sender and its tag over the box beside it.
  const auto sender = grant.find("sender");
  const auto tag = grant.find("senderTag");
  if (sender == grant.end() || !sender->is_string() || tag == grant.end() || !tag->is_string())
    return std::nullopt;
  out.sender_id_ = sender->get<std::string>();
  out.old_tag_ = tag->get<std::string>();
  // The older tag is checked over the sealed bytes themselves, so they are kept; the move comes
  // after open_grant_box has read them.
  out.sealed_ = std::move(*sealed);
  return out;
}

std::optional<seal::SecretBytes> OpenedKeyGrant::key_from(
    std::span<const std::uint8_t, 32> sender_public) const {
  if (!box_ || !own_) return std::nullopt;
  // The tag is checked against the key passed in; finding the public key that belongs to
  // sender_id() is up to the caller.
  const bool sent =
      box_->named
          ? seal::verify_grant_from(own_->secret.fixed<32>(), own_->public_key, own_device_id_,
                                    sender_public, *box_, ws_, object_, slot_, epoch_)
          : seal::verify_grant_sender(own_->secret.fixed<32>(), own_->public_key, own_device_id_,
                                      sender_public, sender_id_, ws_, object_, slot_, epoch_,
                                      sealed_, old_tag_);
  if (!sent) return std::nullopt;
  return box_->key;
}

std::optional<seal::SecretBytes> open_key_grant(std::string_view workspace_id, const Json& grant,
                                                const seal::DeviceKeyPair& own,
                                                std::string_view own_device_id,
                                                std::span<const std::uint8_t, 32> sender_public) {
  // Suits a caller that already knows the sender's public key. An absent result does not tell
  // whether the box or the tag failed.
  auto opened = OpenedKeyGrant::open(workspace_id, grant, own, own_device_id);
  if (!opened) return std::nullopt;
  return opened->key_from(sender_public);
}

}  // namespace rz
