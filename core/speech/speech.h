// Speech methods: dictation (model download, sessions, transcription,
// tidying) and the vocabulary that improves it, served as the speech.*
// methods.
#pragma once

#include <string>

#include "core/runtime/context.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/error.h"
#include "core/runtime/exec.h"
#include "core/runtime/json.h"

namespace rz {

// Serves the speech.* methods by their full name; any other name is
// not_found "unknown method <name>".
Task<Result<Json>> speech_dispatch(CorePtr core, Ctx ctx, std::string method, Json params);

}  // namespace rz
