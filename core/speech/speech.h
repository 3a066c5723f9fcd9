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
#include "core/runtime/params.h"
#include "core/runtime/subsystem_state.h"
#include "speech/speech_service.h"

namespace rz {

// The speech methods' slot, for the core record to hold: the service is
// built on the first speech call and ended with the core.
std::shared_ptr<SubsystemState> make_speech_slot();

std::shared_ptr<speech::SpeechService> core_speech_service(const CorePtr& core);

// The speech.* methods, each reading the members its row declares
// (speech_params.h); a failure of the service is answered with its code,
// message and data {status}.
Task<Result<Json>> speech_status(CorePtr core, Ctx ctx);
Task<Result<Json>> speech_download(CorePtr core, Ctx ctx);
Task<Result<Json>> speech_download_cancel(CorePtr core, Ctx ctx);
Task<Result<Json>> speech_licenses_answer(CorePtr core, Ctx ctx);
// A recording: opened for the caller's window or tablet, its pieces of
// audio, its tidy-up on a pause, and its end.
Task<Result<Json>> speech_open(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> speech_piece(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> speech_finish(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> speech_tidy(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> speech_tidy_cancel(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> speech_cancel(CorePtr core, Ctx ctx, ReadParams params);
// A whole recording at once.
Task<Result<Json>> speech_transcribe(CorePtr core, Ctx ctx, ReadParams params);
// Learning from a person's correction of a dictation.
Task<Result<Json>> speech_learn(CorePtr core, Ctx ctx, ReadParams params);
// The vocabulary of the current scope, and its changes.
Task<Result<Json>> speech_vocabulary(CorePtr core, Ctx ctx);
Task<Result<Json>> speech_team_words(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> speech_my_words(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> speech_promote(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> speech_forget(CorePtr core, Ctx ctx, ReadParams params);

}  // namespace rz
