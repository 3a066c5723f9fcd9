// Checked reads of the keys, key-value and secrets tables.
#include "core/team/keys.h"

#include "core/runtime/core.h"
#include "core/workspace/store.h"

namespace rz {
std::optional<seal::SecretBytes> load_key(const Core& core, std::string_view ws,
                                          std::string_view owner, std::string_view slot,
                                          std::int64_t epoch) {
  return load_env_key(core, ws, owner, slot, epoch);
}

std::optional<std::int64_t> latest_key_epoch(const Core& core, std::string_view ws,
                                             std::string_view owner, std::string_view slot) {
  auto read = read_latest_key_epoch(core, ws, owner, slot);
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace rz
