// Checked reads of the keys, key-value and secrets tables.
#include "core/team/keys.h"

#include "core/runtime/core.h"
#include "core/workspace/store.h"

namespace rz {
namespace {

Result<std::optional<std::string>> one_text(const Core& core, std::string_view sql,
                                            std::string_view key) {
  std::optional<std::string> text;
  bool non_text = false;
  auto ran = core.store->exec(sql, {key}, [&](const SqlRow& row) -> Result<void> {
    text = row.text(0);
    if (!text) non_text = true;
    return {};
  });
  if (!ran) return fail(std::move(ran.error()));
  // A row whose value is not text exists but cannot be read.
  if (non_text) return fail(store_error("a stored value is not text"));
  return text;
}

}  // namespace

std::optional<seal::SecretBytes> load_key(const Core& core, std::string_view ws,
                                          std::string_view owner, std::string_view slot,
                                          std::int64_t epoch) {
  return load_env_key(core, ws, owner, slot, epoch);
}

Result<std::optional<std::int64_t>> read_latest_key_epoch(const Core& core, std::string_view ws,
                                                          std::string_view owner,
                                                          std::string_view slot) {
  std::optional<std::int64_t> latest;
  auto ran =
      core.store->exec("SELECT MAX(epoch) FROM keys WHERE ws = ? AND env_id = ? AND slot = ?",
                       {ws, owner, slot}, [&latest](const SqlRow& row) -> Result<void> {
                         latest = row.integer(0);
                         return {};
                       });
  if (!ran) return fail(std::move(ran.error()));
  return latest;
}

std::optional<std::int64_t> latest_key_epoch(const Core& core, std::string_view ws,
                                             std::string_view owner, std::string_view slot) {
  auto read = read_latest_key_epoch(core, ws, owner, slot);
  if (!read) return std::nullopt;
  return *read;
}

Result<bool> key_row_exists(const Core& core, std::string_view ws, std::string_view owner,
                            std::string_view slot, std::int64_t epoch) {
  bool found = false;
  auto ran =
      core.store->exec("SELECT 1 FROM keys WHERE ws = ? AND env_id = ? AND slot = ? AND epoch = ?",
                       {ws, owner, slot, epoch}, [&found](const SqlRow&) -> Result<void> {
                         found = true;
                         return {};
                       });
  if (!ran) return fail(std::move(ran.error()));
  return found;
}

Result<std::optional<std::string>> kv_read_checked(const Core& core, std::string_view key) {
  return one_text(core, "SELECT v FROM kv WHERE k = ?", key);
}

Result<std::optional<std::string>> secret_read_checked(const Core& core, std::string_view name) {
  return one_text(core, "SELECT enc FROM secrets WHERE k = ?", name);
}

}  // namespace rz
