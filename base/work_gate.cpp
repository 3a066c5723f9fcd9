// The gate of detached work and the one way to start such work.
#include "base/work_gate.h"

#include <spdlog/spdlog.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <string>

namespace rz {

WorkGate::Pass::~Pass() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->m);
    --s_->inside;
  }
  s_->left.notify_all();
}

WorkGate::WorkGate() : s_(std::make_shared<State>()) {}

std::optional<WorkGate::Pass> WorkGate::enter() const {
  std::lock_guard lock(s_->m);
  if (s_->closed) return std::nullopt;
  ++s_->inside;
  return Pass(s_);
}

void WorkGate::close() const {
  {
    std::lock_guard lock(s_->m);
    if (s_->closed) return;
    s_->closed = true;
  }
  stop_.stop();
}

bool WorkGate::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(s_->m);
  return s_->left.wait_for(lock, limit, [this] { return s_->inside == 0; });
}

bool WorkGate::closed() const {
  std::lock_guard lock(s_->m);
  return s_->closed;
}

std::size_t WorkGate::inside() const {
  std::lock_guard lock(s_->m);
  return s_->inside;
}

namespace {

bool aborted(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& e) {
    // Several waits of one group ended at once: the first is the cause.
    return e.first_exception() && aborted(e.first_exception());
  } catch (...) {
    return false;
  }
}

// The task inside its pass, raced against the gate's stop: whichever ends
// first (the task with or without an exception, or the stop) ends the
// other, and the pass goes only after the task's frame is gone. An abort
// the stop caused is no fault of the task.
Task<void> inside_gate(WorkGate::Pass pass, StopToken stop, Task<void> task) {
  (void)pass;
  auto ex = co_await asio::this_coro::executor;
  auto [order, fault, stop_fault] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(task), asio::deferred),
          asio::co_spawn(ex, stop.stopped(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)stop_fault;
  if (fault && !(stop.stop_requested() && aborted(fault))) std::rethrow_exception(fault);
}

}  // namespace

bool spawn_detached(const WorkGate& gate, Executor ex, Task<void> task, const char* what) {
  auto pass = gate.enter();
  if (!pass) {
    spdlog::debug("{} not started: the program is ending", what);
    return false;
  }
  std::string name = what;
  asio::co_spawn(asio::make_strand(ex),
                 inside_gate(std::move(*pass), gate.stop_token(), std::move(task)),
                 [name](std::exception_ptr ep) {
                   if (ep) spdlog::warn("{} ended: {}", name, detail::exception_text(ep));
                 });
  return true;
}

const WorkGate& process_work() {
  // Never destroyed: a pass may go while the process's static objects do.
  static const auto* gate = new WorkGate;
  return *gate;
}

const WorkGate& cleanup_work() {
  static const auto* gate = new WorkGate;
  return *gate;
}

void spawn_detached(Executor ex, Task<void> task, const char* what) {
  (void)spawn_detached(process_work(), std::move(ex), std::move(task), what);
}

}  // namespace rz
