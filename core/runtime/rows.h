// Shared accessors for rows outside the key-value table: editor tabs,
// environments, MCP grants and tokens, the audit outbox, stored secrets, the
// rewrite of the active-workspace keys and a generic reader of JSON rows;
// plus the text form in which the back end writes timestamps.
//
// Each accessor runs exactly one statement, so nothing is ever half written.
// Store failures answer `internal` "local store: ..." unless noted.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/store.h"

namespace rz {

// RFC 3339 in UTC with exactly three decimals and "Z", for example
// 2026-03-04T06:05:07.089Z. Sub-millisecond digits are cut, never rounded,
// so a text never names a time later than the clock's.
std::string timestamp_text(std::chrono::system_clock::time_point t);
std::string now_timestamp();

// The tabs row's data text unchanged; absent when there is no row. A store
// failure is an error, not absence.
Result<std::optional<std::string>> load_tabs(LocalStore& store, std::string_view key);
Result<std::int64_t> save_tabs(LocalStore& store, std::string_view key, std::string_view data);

// An environment of a workspace as the envs table stores it.
struct EnvRec {
  std::string id, name;
  bool is_protected = false;
  bool require_tls = false;
  std::string ai_policy;
  std::int64_t order = 0;
  std::int64_t version = 0;
};
// Members id, name, protected, requireTls, aiPolicy, order, version; read
// strictly (a missing aiPolicy reads as "full").
Result<EnvRec> read_env(const Json& value);
Json env_rec_json(const EnvRec& env);
// The stored form without its version: the environment as the side panel
// and the editing answers show it, before their own members.
Json env_view_json(const EnvRec& env);
// Upserts the row and always leaves it undeleted.
Result<std::int64_t> save_env(LocalStore& store, std::string_view ws, const EnvRec& env);

// Upserts a grant object by its "id"; an existing row keeps its client and
// workspace columns and only its data changes. A (clientId, workspaceId)
// pair that another id holds is refused by the table. A grant that is not a
// JSON object is refused with bad_request.
Result<std::int64_t> save_mcp_grant(LocalStore& store, const Json& grant);

// Inserts one audit record; a repeated id fails on the primary key.
Result<std::int64_t> audit_outbox_push(LocalStore& store, std::string_view id, std::string_view ws,
                                       const Json& record);

Result<std::int64_t> delete_secret(LocalStore& store, std::string_view name);
Result<std::int64_t> delete_mcp_token(LocalStore& store, std::string_view id);

// Where "active_ws" or an "active_ws#screen:<id>" key holds the Personal
// workspace, puts the given JSON text (a JSON string of a workspace id)
// instead. A text that is not a JSON string is refused with bad_request.
Result<std::int64_t> repair_active_ws(LocalStore& store, std::string_view ws_id_json_text);

// Runs a query whose first column is JSON text and answers the parsed values
// in row order; rows whose column is NULL, not text or not JSON are left out.
Result<std::vector<Json>> query_json_rows(LocalStore& store, std::string_view sql,
                                          std::initializer_list<SqlParam> params = {});
Result<std::vector<Json>> query_json_rows(LocalStore& store, std::string_view sql,
                                          std::span<const SqlParam> params);

// The string elements of `array` that equal one of `known`, in array order.
std::vector<std::string> keep_known_ids(const Json& array, const std::vector<std::string>& known);

// The sealed text stored under the name; absent when there is none and on
// any store failure.
std::optional<std::string> secret_read(LocalStore& store, std::string_view name);
// Inserts the secret or replaces its sealed text.
Result<void> secret_write(LocalStore& store, std::string_view name, std::string_view sealed_text);

}  // namespace rz
