// The allocator's bounds for the whole program, and giving its free memory
// back to the system after a large answer.
//
// glibc gives each thread that allocates while another holds the arena a
// new arena, up to eight per processor; the blocking pool and the reactor's
// threads each end up with one, and the free memory of every arena stays
// with the process. Few arenas keep what a burst of large answers leaves
// behind in few places, and a trim after a large answer hands those free
// pages back.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/exec.h"

namespace rz {

// Set before any thread starts: at most a few arenas, and blocks of a
// megabyte or more mapped for themselves and unmapped when freed.
void bound_allocator();

// Answers of at least this many bytes are followed by a trim.
inline constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;

// Runs the allocator's trim on `blocking` once a moment has passed after
// the last large answer, off the answers' own path: the answers of a burst
// reuse each other's free pages and share one trim.
class MemoryReturn {
 public:
  explicit MemoryReturn(Executor blocking);
  // Called once an answer of `bytes` has been written.
  void answered(std::size_t bytes);

 private:
  struct State;
  static void arm(std::shared_ptr<State> state, Executor blocking,
                  std::chrono::steady_clock::duration wait);

  Executor blocking_;
  std::shared_ptr<State> state_;
};

}  // namespace rz
