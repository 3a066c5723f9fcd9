// Runs one task to its end from a plain thread, for tests and benchmarks of
// every layer.
#pragma once

#include "base/exec.h"

#include <future>

namespace rz::testing {

// Runs `task` on the runtime and waits for its value.
template <typename T>
T block_on(Executor ex, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(ex, std::move(task), [&p](std::exception_ptr ep, T v) {
    if (ep) {
      p.set_exception(ep);
    } else {
      p.set_value(std::move(v));
    }
  });
  return f.get();
}

}  // namespace rz::testing
