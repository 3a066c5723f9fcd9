// The speech engine's threads of its own: the model download, the
// verifications, the live recognitions' writers, the Claude Code readers
// and warm-ups, the pause tidies and the two sweeps.
//
// Each is counted in base's thread census for its whole life
// (background::start_thread), so that the program on its way out asks it to
// stop and waits for it, and each works inside the process's work gate
// (process_work), so that the way out waits for its work before the
// executors stop and none starts once the gate is closed. A piece of work
// holds its pass throughout; a sweep holds one only while it sweeps, so that
// a sleeping sweep never holds the way out up, and wakes at once when the
// census asks it to stop.
#pragma once

#include <chrono>
#include <functional>

namespace rz::speech {

// Starts `body` on a thread named `name` inside the work gate; `stop` is the
// census's way to ask it to end soon (called under the census's lock: it
// must not wait). Answers false, starting nothing, when the gate is closed
// or no thread can be had.
bool start_speech_work(const char* name, std::function<void()> stop,
                       std::move_only_function<void()> body);

// Starts a thread named `name` that calls `sweep` every `period` until it
// answers false, the census asks it to stop or the gate is closed. Answers
// false, starting nothing, when the gate is closed or no thread can be had.
bool start_speech_sweep(const char* name, std::chrono::nanoseconds period,
                        std::function<bool()> sweep);

}  // namespace rz::speech
