// The key-grant record the cloud stores and delivers to one device, over
// seal's typed grant box. The record keeps its keys in this order:
//   {"objectId", "deviceId", "slot", "epoch", "sealed"}
// with `sealed` the box as standard base64 without padding. The box names
// the device that sealed it and holds that device's tag (seal/key_grant.h),
// which only the sending and the receiving device can make, so the cloud's
// keys answer ({"objectId", "slot", "epoch", "sealed"}) carries all the
// receiver checks. The device id is addressing, not context: the cloud
// routes by it. A record of the earlier form, whose box holds the bare key,
// names its sender beside the box in "sender" and "senderTag"; it is still
// read where a cloud keeps those members.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "seal/key_grant.h"
#include "seal/sealed_box.h"
#include "seal/secret_bytes.h"

namespace rz {

// The tag keys this computer's device derived for the devices it seals
// to (seal::grant_from_key), kept for the core's life: each is the same
// for every grant between two device keys, so a re-key or a grant push
// makes the static agreement with a device once, not once per grant. Keyed
// by both public keys, so a new device key of either side derives afresh;
// at most kMaxKeys are kept (then all are dropped and derived again), and
// each is wiped when dropped.
class SenderKeyCache {
 public:
  static constexpr std::size_t kMaxKeys = 4096;
  Result<seal::SecretBytes> key_for(const seal::DeviceKeyPair& own,
                                    const seal::PublicKey& recipient);

 private:
  std::mutex lock_;
  std::map<std::pair<seal::PublicKey, seal::PublicKey>, seal::SecretBytes> keys_;
};

// This computer's device as the sender of the grants it seals; `tag_keys`
// is the core's cache (none: each tag derives its key).
struct GrantSender {
  std::string device_id{};
  seal::DeviceKeyPair keys{};
  std::shared_ptr<SenderKeyCache> tag_keys{};
};

// This computer's device id and key pair.
Result<GrantSender> grant_sender(const Core& core);

// Seals `key` to the device whose public key is `device_public_b64`
// (standard base64, trailing "=" ignored), the box naming `from` as its
// sender.
// Errors, all "bad_request": "bad device public key" when the text does not
// decode to 32 bytes; the seal's display text when an id or the slot holds
// "|" or the key is of low order.
Result<Json> seal_key_grant(const GrantSender& from, std::string_view workspace_id,
                            std::string_view object_id, std::string_view slot, std::int64_t epoch,
                            std::string_view device_id, std::string_view device_public_b64,
                            std::span<const std::uint8_t, 32> key);
// The same, sent by this computer's device.
Result<Json> seal_key_grant(const Core& core, std::string_view workspace_id,
                            std::string_view object_id, std::string_view slot, std::int64_t epoch,
                            std::string_view device_id, std::string_view device_public_b64,
                            std::span<const std::uint8_t, 32> key);

// A grant record opened by this device: the key inside, held back until
// the device the grant names as its sender is shown to have sealed it.
class OpenedKeyGrant {
 public:
  // Reads `objectId`, `slot`, `epoch` and `sealed` (and for a record of the
  // earlier form `sender` and `senderTag`) and opens the box under
  // `workspace_id` with this device's key pair (`own`, which must outlive
  // the result). Absent when a field is missing or of the wrong type, the
  // box does not open, or it names no sender: such a grant is skipped,
  // never an error. Never throws.
  static std::optional<OpenedKeyGrant> open(std::string_view workspace_id, const Json& grant,
                                            const seal::DeviceKeyPair& own,
                                            std::string_view own_device_id);
  // The id of the device the grant names as its sender.
  const std::string& sender_id() const { return sender_id_; }
  // The key, when the tag shows that the device `sender_public` sealed it
  // for this device; absent otherwise.
  std::optional<seal::SecretBytes> key_from(std::span<const std::uint8_t, 32> sender_public) const;

 private:
  OpenedKeyGrant() = default;
  const seal::DeviceKeyPair* own_ = nullptr;
  std::string ws_, own_device_id_, object_, slot_;
  std::int64_t epoch_ = 0;
  std::optional<seal::OpenedGrant> box_;
  std::vector<std::uint8_t> sealed_;
  std::string sender_id_, old_tag_;
};

// OpenedKeyGrant::open, then key_from(`sender_public`).
std::optional<seal::SecretBytes> open_key_grant(std::string_view workspace_id, const Json& grant,
                                                const seal::DeviceKeyPair& own,
                                                std::string_view own_device_id,
                                                std::span<const std::uint8_t, 32> sender_public);

}  // namespace rz
