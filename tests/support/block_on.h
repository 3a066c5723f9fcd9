// Runs one task to its end from a plain thread, for tests and benchmarks of
// every layer.
#pragma once

#include <future>

#include "base/exec.h"

namespace rz::testing {

// Runs `task` on the runtime and waits for its value. Like every task the
// program starts, it runs on a strand of its own: the halves of a race
// (a read against its timer) then never run at once on two threads.
//
// The completion handler owns the promise. Were the promise on this
// thread's stack, the worker's set_value would still be inside the shared
// state (notifying the futex) when this thread, already woken by the
// value, returns and frees that state: the next round trip allocates its
// state at the same address, and the late notification lands there.
template <typename T>
T block_on(Executor ex, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [p = std::move(p)](std::exception_ptr ep, T v) mutable {
                   if (ep) {
                     p.set_exception(ep);
                   } else {
                     p.set_value(std::move(v));
                   }
                 });
  return f.get();
}

// One runtime for a whole test binary, made on first use: the engine
// suites share it rather than each keeping one of its own. At exit the
// threads beside it (a tunnel still closing) end before it goes, as in the
// program.
inline Runtime& test_runtime() {
  struct Shared {
    Runtime rt{2, 4};
    ~Shared() {
      rt.shutdown();
      background::end_all(std::chrono::seconds(10));
    }
  };
  static Shared shared;
  return shared.rt;
}

// The task run to its end on the shared runtime.
template <typename T>
T go(Task<T> task) {
  return block_on(test_runtime().executor(), std::move(task));
}

}  // namespace rz::testing
