// The stop signal of one running turn. `stop_turn` raises it; every place
// that waits (the Messages API stream, a tool call, the Claude Code
// program) races its work against `cancelled()`.
//
// A waiter registers before it tests the flag, under the same lock that
// `raise` takes to collect the waiters, so a raise can never fall between
// the test and the sleep.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/exec.h"

namespace rz::agent {

class TurnHandle {
 public:
  static std::shared_ptr<TurnHandle> create() { return std::make_shared<TurnHandle>(); }

  // Sets the flag (for good) and wakes every task waiting at this moment.
  void raise() {
    std::vector<Waker> wake;
    {
      std::lock_guard lock(state_->m);
      state_->flag.exchange(true, std::memory_order_seq_cst);
      wake.swap(state_->waiters);
    }
    for (auto& w : wake) w();
  }
  bool is_cancelled() const { return state_->flag.load(std::memory_order_seq_cst); }

  // Completes once the flag is set; abandoning the wait takes its waker
  // off the list.
  Task<void> cancelled() const {
    auto s = state_;
    co_await detail::park_on(s, [](const State& st) { return st.flag.load(); });
  }

 private:
  struct State {
    std::mutex m;
    std::vector<Waker> waiters;
    std::atomic<bool> flag{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  // For tests: how many waits are registered now.
  std::size_t waiting() const {
    std::lock_guard lock(state_->m);
    return state_->waiters.size();
  }
};

}  // namespace rz::agent
