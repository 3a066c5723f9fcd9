// The environments of a workspace as the envs table stores them.
//
// Each accessor runs exactly one statement, so nothing is ever half written.
// Store failures answer `internal` "local store: ..." unless noted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/store.h"

namespace rz {

// An environment of a workspace as the envs table stores it.
struct EnvRec {
  std::string id{}, name{};
  bool is_protected = false;
  bool require_tls = false;
  std::string ai_policy{};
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
// The envs table is the workspace's: save_env is in workspace/tables.h.

}  // namespace rz
