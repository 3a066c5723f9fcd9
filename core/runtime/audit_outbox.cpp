// The audit outbox: audit records of team workspaces waiting to be sent.
#include "core/runtime/audit_outbox.h"

#include "core/runtime/kv.h"

namespace rz {

Result<std::int64_t> audit_outbox_push(LocalStore& store, std::string_view id, std::string_view ws,
                                       const Json& record) {
  auto text = json_text_for_store(record);
  if (!text) return fail(std::move(text.error()));
  return store.exec("INSERT INTO audit_outbox (id, ws, data) VALUES (?, ?, ?)",
                    {id, ws, std::string_view(*text)});
}

}  // namespace rz
