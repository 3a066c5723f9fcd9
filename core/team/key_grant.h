// The key-grant record the cloud stores and delivers to one device, over
// seal's typed grant box. The record keeps its keys in this order:
//   {"objectId", "deviceId", "slot", "epoch", "sealed"}
// with `sealed` the 105-byte box as standard base64 without padding (140
// characters). The device id is addressing, not context: the cloud routes
// by it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "seal/secret_bytes.h"

namespace rz {

// Seals `key` to the device whose public key is `device_public_b64`
// (standard base64, trailing "=" ignored). Errors, all "bad_request": "bad
// device public key" when the text does not decode to 32 bytes; the seal's
// display text when an id or the slot holds "|" or the key is of low order.
Result<Json> seal_key_grant(std::string_view workspace_id, std::string_view object_id,
                            std::string_view slot, std::int64_t epoch, std::string_view device_id,
                            std::string_view device_public_b64,
                            std::span<const std::uint8_t, 32> key);

// The receiving side: reads `objectId`, `slot`, `epoch` and `sealed` from a
// grant record and opens it under `workspace_id` with this device's key
// pair. Absent when any field is missing or of the wrong type, the box does
// not open, or what it holds is not exactly 32 bytes: such a grant is
// skipped, never an error. Never throws.
std::optional<seal::SecretBytes> open_key_grant(std::string_view workspace_id, const Json& grant,
                                                std::span<const std::uint8_t, 32> own_secret,
                                                std::span<const std::uint8_t, 32> own_public);

}  // namespace rz
