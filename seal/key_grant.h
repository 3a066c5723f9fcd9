// Key grants: one 32-byte key (an environment, object, team or master key of
// a slot and epoch) sealed to one device's public key, wrapped in the small
// JSON record the cloud stores and delivers to that device.
//
// The box is sealed under the grant context, which names the workspace,
// object, slot and epoch, so a grant for one of them never opens as another.
// The record keeps its keys in this order:
//   {"objectId", "deviceId", "slot", "epoch", "sealed"}
// with `sealed` the 105-byte box as standard base64 without padding (140
// characters). GRANT_PREFIX is a format constant shared by every
// installation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "seal/secret_bytes.h"

namespace rz::seal {

inline constexpr std::string_view GRANT_PREFIX = "rozuzover-grant|";
static_assert(GRANT_PREFIX.size() == 16 && GRANT_PREFIX.back() == '|');

// GRANT_PREFIX, workspace id, "|", object id, "|", slot, "|", epoch in decimal.
std::string grant_context(std::string_view workspace_id, std::string_view object_id,
                          std::string_view slot, std::int64_t epoch);

// Seals `key` to the device whose public key is `device_public_b64`
// (standard base64, trailing "=" ignored). Errors, both "bad_request":
// "bad device public key" when the text does not decode to 32 bytes; the
// InvalidKey display text when the key is of low order.
Result<Json> seal_key_grant(std::string_view workspace_id, std::string_view object_id,
                            std::string_view slot, std::int64_t epoch, std::string_view device_id,
                            std::string_view device_public_b64,
                            std::span<const std::uint8_t, 32> key);

// The receiving side: reads `objectId`, `slot`, `epoch` and `sealed` from a
// grant record, rebuilds its context under `workspace_id` and opens it with
// this device's key pair. Absent when any field is missing or of the wrong
// type, the box does not open, or what it holds is not exactly 32 bytes:
// such a grant is skipped, never an error. Never throws.
std::optional<SecretBytes> open_key_grant(std::string_view workspace_id, const Json& grant,
                                          std::span<const std::uint8_t, 32> own_secret,
                                          std::span<const std::uint8_t, 32> own_public);

}  // namespace rz::seal
