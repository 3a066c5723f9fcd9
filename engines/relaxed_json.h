// Strict JSON of a relaxed Extended JSON value (MongoDB shell arguments,
// Elasticsearch console bodies).
#pragma once

#include "base/json.h"
#include "engines/errors.h"

namespace rz {

struct RelaxedValue;

// Strict JSON of a relaxed value, or Parse for NaN/Infinity and constructor calls.
EngineResult<Json> relaxed_to_json(const RelaxedValue& value);

}  // namespace rz
