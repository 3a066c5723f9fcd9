// The vocabulary a dictation is heard and tidied with, and the licences of
// the speech models and libraries.
#pragma once

#include "base/json.h"
#include "speech/speech_service.h"

namespace rz {

// The words and pairs of the vocabulary file on this computer, merged into
// one dictation's terms.
speech::TidyContext speech_vocabulary(const speech::SpeechService& service);

// The licence list of speech.licenses.
Json speech_licenses();

}  // namespace rz
