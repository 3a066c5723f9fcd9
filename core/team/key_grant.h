// The key-grant record the cloud stores and delivers to one device, over
// seal's typed grant box. The record keeps its keys in this order:
//   {"objectId", "deviceId", "slot", "epoch", "sealed", "sender", "senderTag"}
// with `sealed` the 105-byte box as standard base64 without padding (140
// characters), `sender` the id of the device that sealed it and
// `senderTag` that device's tag over the box (seal/key_grant.h), which
// only the sending and the receiving device can make. The device id is
// addressing, not context: the cloud routes by it.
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

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "seal/sealed_box.h"
#include "seal/secret_bytes.h"

namespace rz {

// The tag keys this computer's device derived for the devices it seals
// to (seal::grant_sender_key), kept for the core's life: each is the same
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
// (standard base64, trailing "=" ignored) and tags it as sent by `from`.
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

// The id the grant names as its sender; empty when it names none.
std::string grant_sender_id(const Json& grant);

// The receiving side: reads `objectId`, `slot`, `epoch`, `sealed`, `sender`
// and `senderTag` from a grant record and opens it under `workspace_id`
// with this device's key pair, when the tag shows that the device
// `sender_public` sealed it for this device (`own_device_id`). Absent when
// any field is missing or of the wrong type, the tag is not that device's,
// the box does not open, or what it holds is not exactly 32 bytes: such a
// grant is skipped, never an error. Never throws.
std::optional<seal::SecretBytes> open_key_grant(std::string_view workspace_id, const Json& grant,
                                                const seal::DeviceKeyPair& own,
                                                std::string_view own_device_id,
                                                std::span<const std::uint8_t, 32> sender_public);

}  // namespace rz
