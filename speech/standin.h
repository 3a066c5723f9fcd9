// A test seam for whole-program tests: with ROZUZOVER_SPEECH_STANDIN set
// (through `allowed_env`) to the path of a JSON file
//   {"manifest": {...}, "runtime": "<folder of the sherpa-onnx library>",
//    "answers": ["text of the first stretch", ...]}
// the service uses that manifest as its only model set and loads an engine
// whose offline recogniser answers the texts in turn (then the last
// again) and
// whose voice detector is the real one, from the set's "silero_vad.onnx".
// The set still has to be installed and verified like any other.
#pragma once

#include "speech/service.h"

namespace rz::speech {

// Changes the set-up when the seam is set and its file reads; a file that
// does not read stops the program (a test that asked for it must not run
// against the real sets).
void apply_standin(SpeechSetup& setup);

}  // namespace rz::speech
