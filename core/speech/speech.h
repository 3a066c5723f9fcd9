// Speech methods: dictation (model download, sessions, transcription,
// tidying) and the vocabulary that improves it, served as the speech.*
// methods.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"
#include "speech/speech_service.h"

namespace rz {

// Serves the speech.* methods by their full name; any other name is
// not_found "unknown method <name>".
// The core's speech service, built on its first use.
// The speech service's slot, for the core record to hold: the service is
// built on the first speech call and ended with the core.
std::shared_ptr<SubsystemState> make_speech_slot();

std::shared_ptr<speech::SpeechService> core_speech_service(const CorePtr& core);

Task<Result<Json>> speech_dispatch(CorePtr core, Ctx ctx, std::string method, Json params);

}  // namespace rz
