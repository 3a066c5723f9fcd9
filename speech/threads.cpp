/*
 * Starts named threads whose work runs under a pass of the process's work gate. One-off work takes
 * its pass on the caller's thread and carries it along, while a sweep takes a fresh one each
 * round. A std::system_error from starting a thread becomes false.
 */
#include "speech/threads.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "base/exec.h"
#include "base/stop.h"
#include "base/work_gate.h"

namespace rz::speech {

bool start_speech_work(const char* name, std::function<void()> stop,
                       std::move_only_function<void()> body) {
  // Entered before the thread exists, so the caller learns of a closed gate from the answer.
  auto pass = process_work().enter();
  if (!pass) return false;
  try {
    background::start_thread(std::move(stop),
                             [name, pass = std::move(*pass), body = std::move(body)]() mutable {
                               pthread_setname_np(pthread_self(), name);
                               body();
                             });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool start_speech_sweep(const char* name, std::chrono::nanoseconds period,
                        std::function<bool()> sweep) {
  if (process_work().closed()) return false;
  StopToken quit;
  try {
    background::start_thread([quit] { quit.stop(); },
                             [name, period, quit, sweep = std::move(sweep)] {
                               pthread_setname_np(pthread_self(), name);
                               // The wait comes first, so the first sweep runs one period after
                               // the start.
                               while (!quit.wait_for(period)) {
                                 auto pass = process_work().enter();
                                 if (!pass || !sweep()) return;
                               }
                             });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace rz::speech
