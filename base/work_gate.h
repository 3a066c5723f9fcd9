// The gate of detached work: tasks that nobody joins (service loops,
// pumps, one-off follow-ups of a call) enter it for their whole life, so
// that the program on its way out knows what is still at work and can wait
// for it before its executors stop.
//
// `enter` hands out a pass while the gate is open; the piece of work is
// inside until its pass goes. `close` refuses every later entry and raises
// the gate's stop token: work started by `spawn_detached` is aborted at its
// next await (it unwinds and gives back what it holds); work that watches
// the token itself may end as it sees fit. `wait` then waits, at most a
// limit, until every pass has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "base/exec.h"
#include "base/stop.h"

namespace rz {

class WorkGate {
  struct State;

 public:
  // Held for the life of one piece of work; moving it moves the piece.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : s_(std::move(o.s_)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass();

   private:
    friend class WorkGate;
    explicit Pass(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  WorkGate();
  WorkGate(const WorkGate&) = delete;
  WorkGate& operator=(const WorkGate&) = delete;

  // A pass while the gate is open; nothing once it is closed.
  std::optional<Pass> enter() const;
  // Refuses new entries and raises the stop token; later calls do nothing.
  void close() const;
  // Until every pass has gone, at most `limit`; true when none is left.
  bool wait(std::chrono::milliseconds limit) const;

  bool closed() const;
  // How many passes are out now.
  std::size_t inside() const;
  // Raised by `close`.
  const StopToken& stop_token() const { return stop_; }

 private:
  struct State {
    std::mutex m;
    std::condition_variable left;
    std::size_t inside = 0;
    bool closed = false;
  };
  std::shared_ptr<State> s_;
  StopToken stop_;
};

// Starts a task that nobody joins, inside `gate`, on its own strand of `ex`:
// the branches of an awaitable operator (a || b) inside it then never run
// at once on two threads. Closing the gate aborts it at its next await. An
// exception it ends with is logged under `what`. Answers false, and starts
// nothing, when the gate is closed.
bool spawn_detached(const WorkGate& gate, Executor ex, Task<void> task, const char* what);

// The process's gate: detached work whose owner has no gate of its own
// (exec.h's spawn_detached) enters it. The program closes it on its way
// out, after its own parts closed theirs and before the executors stop.
const WorkGate& process_work();

// Work that ends something on a server on the program's behalf: the cancel
// of a statement whose run was given up, the kill of a script left
// running. A program on its way out waits for it, at most a limit, before
// it closes the process's gate, so that nothing it started goes on running
// on a server after it ended; then closes this one too.
const WorkGate& cleanup_work();

// The same for a task whose value nobody reads.
template <typename T>
bool spawn_detached(const WorkGate& gate, Executor ex, Task<T> task, const char* what) {
  auto drop = [](Task<T> t) -> Task<void> { (void)co_await std::move(t); };
  return spawn_detached(gate, std::move(ex), drop(std::move(task)), what);
}

}  // namespace rz
