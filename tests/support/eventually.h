// Waits for a condition that another thread or task makes true: asks it
// again every few milliseconds until it holds or `limit` has passed, and
// answers whether it held. Shared by the test suites and benchmarks.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace rz::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace rz::testing
