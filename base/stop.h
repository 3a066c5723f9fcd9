// The stop token: a flag that is raised once and for good, with two ways to
// wait for it, one for tasks and one for plain threads.
//
// A token is a handle: copies share one state, so whoever holds a copy may
// raise it and every holder sees it. `stop` wakes every task waiting in
// `stopped()` and every thread waiting in `wait_for` at that moment. A
// waiter registers before it tests the flag, under the same lock that `stop`
// takes to collect the waiters, so a stop never falls between the test and
// the sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/exec.h"

namespace rz {

class StopToken {
 public:
  StopToken() = default;

  // Raises the flag (for good) and wakes every waiter.
  void stop() const;
  bool stop_requested() const { return s_->flag.load(std::memory_order_seq_cst); }

  // Completes once the flag is raised; abandoning the wait (an abort, the
  // losing branch of a race) takes its waker off the list.
  Task<void> stopped() const;

  // Hands `wake` to the stop: called once the flag is raised, at once when
  // it is already. For a wait that races the stop against something else
  // on one waker; `forget` takes a waker that is no longer wanted off the
  // list.
  void wake_on_stop(Waker wake) const;
  void forget(const Waker& wake) const;

  // Blocks the calling thread at most `d` (rounded up to whole
  // milliseconds); true when the flag is raised.
  bool wait_for(std::chrono::nanoseconds d) const;

  // How many task waits are registered now (for tests).
  std::size_t waiting() const;

  bool operator==(const StopToken& o) const { return s_ == o.s_; }

 private:
  struct State {
    std::mutex m;
    std::condition_variable wake;
    std::vector<Waker> waiters;
    std::atomic<bool> flag{false};
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace rz
