// The audit outbox: audit records of team workspaces waiting to be sent.
//
// Each accessor runs exactly one statement, so nothing is ever half written.
// Store failures answer `internal` "local store: ..." unless noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/store.h"

namespace rz {

// Inserts one audit record; a repeated id fails on the primary key.
Result<std::int64_t> audit_outbox_push(LocalStore& store, std::string_view id, std::string_view ws,
                                       const Json& record);
// The same within a transaction, for a record queued together with what it
// numbers.
Result<std::int64_t> audit_outbox_push(LocalStore::Tx& tx, std::string_view id, std::string_view ws,
                                       const Json& record);

// A queued record; `record` is null when its data does not read as JSON.
struct AuditOutboxRow {
  std::string id, ws;
  Json record;
};
// Up to `limit` queued records, the oldest first, leaving out those of the
// `resting` workspaces (in the query itself, so that the batch fills with
// the records of the others).
Result<std::vector<AuditOutboxRow>> audit_outbox_batch(LocalStore& store,
                                                       const std::set<std::string>& resting,
                                                       std::size_t limit);
Result<std::int64_t> audit_outbox_delete(LocalStore& store, std::string_view id);

}  // namespace rz
