// The cloud copies of a team workspace's records: the keys that seal an
// object, its sealed parts, the write of an environment or an object to the
// cloud with the version it is based on, and the reload after a conflict.
// The sealing itself is seal_object_parts (core/workspace/store.h).
//
// Key owner: the id under which an object's read and write keys are kept.
// In a personal workspace it is the environment; in a team the object
// itself (connection, tunnel), or for a saved pipeline its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/env_rows.h"

namespace rz {

// A fresh read key, then a fresh write key, at epoch 1; answers 1. A
// failure of the second leaves the first stored.
Result<std::int64_t> new_env_keys(const Core& core, std::string_view ws_id,
                                  std::string_view key_owner);

// The key owner's keys of the epoch sealed to each verified device of this
// member, this computer included: read only for a tunnel, else read and
// write.
Result<std::vector<Json>> own_device_grants(const CorePtr& core, const Ctx& ctx,
                                            std::string_view key_owner, std::string_view type,
                                            std::int64_t epoch);

// After the cloud's plain conflict, a team sync of the call's workspace
// (its failure dropped), so the local copy shows the other side's change.
Task<void> reload_on_conflict(CorePtr core, Ctx ctx, const Result<Json>& written);

// PUT of the environment with its version as baseVersion; the new version.
Task<Result<std::int64_t>> put_env_to_cloud(CorePtr core, Ctx ctx, std::string ws_id, EnvRec env);

// Seals and writes an object of the call's workspace: in a team to the cloud
// first, then locally with the cloud's version; in a personal workspace
// locally alone, one version up.
Task<Result<void>> save_object_to_cloud(CorePtr core, Ctx ctx, std::string object_id,
                                        std::string env_id, std::string type, Json read,
                                        std::optional<Json> write);

}  // namespace rz
