// Checked reads of the keys, key-value and secrets tables.
#include "core/team/keys.h"

#include "core/runtime/core.h"
#include "core/team/rekey.h"
#include "core/workspace/store.h"

namespace rz {
std::optional<seal::SecretBytes> load_key(const Core& core, std::string_view ws,
                                          std::string_view owner, std::string_view slot,
                                          std::int64_t epoch) {
  return load_env_key(core, ws, owner, slot, epoch);
}

std::optional<std::int64_t> latest_key_epoch(const Core& core, std::string_view ws,
                                             std::string_view owner, std::string_view slot) {
  const auto keys = core.team_keys ? team_keys_of(core) : nullptr;
  // The count before the read: a write between them only makes the next
  // call read again.
  const std::uint64_t writes = core.store->table_writes("keys");
  auto at = std::make_tuple(std::string(ws), std::string(owner), std::string(slot));
  if (keys) {
    std::lock_guard lock(keys->epochs_lock);
    if (keys->key_epochs.key_writes == writes) {
      if (auto it = keys->key_epochs.latest.find(at); it != keys->key_epochs.latest.end())
        return it->second;
    }
  }
  auto read = read_latest_key_epoch(core, ws, owner, slot);
  // A read that failed is made again next time.
  if (!read) return std::nullopt;
  if (keys) {
    // A few workspaces' slots and the objects of a pass at most.
    constexpr std::size_t kKept = 4096;
    std::lock_guard lock(keys->epochs_lock);
    auto& kept = keys->key_epochs;
    if (kept.key_writes != writes || kept.latest.size() >= kKept) kept = {writes, {}};
    kept.latest.insert_or_assign(std::move(at), *read);
  }
  return *read;
}

}  // namespace rz
