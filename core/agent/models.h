// Custom models: the stored records of the Messages API endpoints a person
// added, with their sealed keys, and the rules a base URL must meet before
// a key is sent to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace rz
