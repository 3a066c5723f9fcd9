// The key store as team code uses it: the keys table (one 32-byte key per
// workspace, owner, slot and epoch, sealed under the vault key) and reads
// of the key-value and secrets tables that tell a failed read from an
// absent row.
//
// Whoever would make something new when a row is missing (a device id, a
// device key, a key of the next epoch) reads through the checked forms
// here: a store that cannot answer is an error, never "absent", so nothing
// is ever created over a row that merely could not be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/runtime/core_fwd.h"
#include "seal/secret_bytes.h"

namespace rz {

inline constexpr std::string_view kSlotRead = "read";
inline constexpr std::string_view kSlotWrite = "write";
inline constexpr std::string_view kSlotTeam = "team";
inline constexpr std::string_view kSlotMaster = "master";

// The key of the row, none when the row is missing, the store fails or the
// row does not open to 32 bytes.
std::optional<seal::SecretBytes> load_key(const Core& core, std::string_view ws,
                                          std::string_view owner, std::string_view slot,
                                          std::int64_t epoch);
// The highest stored epoch of the owner's slot; none when there is none or
// the store fails.
std::optional<std::int64_t> latest_key_epoch(const Core& core, std::string_view ws,
                                             std::string_view owner, std::string_view slot);
// The same with a store failure as its error, and whether a row exists:
// read_latest_key_epoch and key_row_exists, with the keys table
// (workspace/store.h).

// The checked reads of the key-value and secrets tables are theirs:
// kv_read_checked (runtime/kv.h) and secret_read_checked
// (runtime/secret_rows.h).

}  // namespace rz
