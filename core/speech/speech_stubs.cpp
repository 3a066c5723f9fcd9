// Placeholder for the speech methods until that subsystem is built: a
// speech method answers not_implemented, any other name not_found, as the
// real dispatcher of the speech methods will.
#include <algorithm>
#include <array>
#include <string_view>

#include "core/speech/speech.h"

namespace rz {

namespace {

constexpr std::array<std::string_view, 17> kSpeechMethods = {
    "speech.status",
    "speech.download",
    "speech.downloadCancel",
    "speech.open",
    "speech.piece",
    "speech.tidy",
    "speech.tidyCancel",
    "speech.finish",
    "speech.cancel",
    "speech.transcribe",
    "speech.learn",
    "speech.vocabulary",
    "speech.vocabulary.teamWords",
    "speech.vocabulary.myWords",
    "speech.vocabulary.promote",
    "speech.vocabulary.forget",
    "speech.licenses",
};

}  // namespace

Task<Result<Json>> speech_dispatch(CorePtr, Ctx, std::string method, Json) {
  if (std::find(kSpeechMethods.begin(), kSpeechMethods.end(), method) == kSpeechMethods.end()) {
    co_return fail(RpcError::make("not_found", "unknown method " + method));
  }
  co_return fail(not_implemented(method));
}

}  // namespace rz
