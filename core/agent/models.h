// Custom models: the stored records of the Messages API endpoints a person
// added, with their sealed keys, and the rules a base URL must meet before
// a key is sent to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/child.h"
#include "agent/http.h"
#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// Every stored record in insertion order; rows that are not JSON are left
// out and a store failure gives an empty list.
std::vector<Json> list_custom_models(Core& core);
// The endpoint with its opened key (empty when none or unusable), or
// not_found "Model not found".
Result<agent::ApiEndpoint> load_custom_model(Core& core, std::string_view id);

// Whether a key may be sent to this base URL: http:// or https:// (any
// case), and plain http only to a loopback host.
bool base_url_takes_key(std::string_view base_url);

// The environment a Claude Code child runs a custom model with: the base
// URL, the key under the variable the record names (for a record that names
// none, the API's own variable when the URL is on the API's own host), and,
// when the record names a model, that model for every alias the program may
// ask for. Fields that are not strings count as empty.
agent::EnvPairs custom_model_env(const Json& record, std::string_view key);

}  // namespace rz
