// The gate of detached work and the one way to start such work.
#include "base/work_gate.h"

#include <spdlog/spdlog.h>

#include <atomic>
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

// A detached task's pass and the signal through which the gate's stop
// aborts it, kept until the task's coroutine has gone.
struct Detached {
  Detached(Executor ex, WorkGate::Pass p) : strand(asio::make_strand(ex)), pass(std::move(p)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  WorkGate::Pass pass;
  // Handed to the gate's stop while the task runs.
  Waker on_stop;
  std::atomic<bool> done{false};
};

// The waker that aborts the task of `d` at its next await.
Waker abort_on_stop(const std::shared_ptr<Detached>& d) {
  auto park = std::make_shared<detail::Parking>();
  park->resume = [weak = std::weak_ptr<Detached>(d)](bool) {
    auto d = weak.lock();
    if (!d) return;
    asio::post(d->strand, [d] { d->signal.emit(asio::cancellation_type::all); });
  };
  park->forget = [](const Waker&) {};
  return Waker(std::move(park));
}

}  // namespace

bool spawn_detached(const WorkGate& gate, Executor ex, Task<void> task, const char* what) {
  auto pass = gate.enter();
  if (!pass) {
    spdlog::debug("{} not started: the program is ending", what);
    return false;
  }
  // The gate's stop reaches the task through its cancellation slot, so a
  // task that ends on its own ends without a wait of the stop to give up
  // (which would end by throwing).
  auto d = std::make_shared<Detached>(std::move(ex), std::move(*pass));
  d->on_stop = abort_on_stop(d);
  const StopToken stop = gate.stop_token();
  auto done = [d, stop, name = std::string(what)](std::exception_ptr ep) {
    d->done.store(true);
    stop.forget(d->on_stop);
    // The slot lives in `d` and the coroutine may not have unwound yet on
    // the strand: `d`, and with it the pass, goes behind its end there.
    asio::post(d->strand, [keep = d] {});
    // An abort the stop caused is no fault of the task.
    if (ep && !(stop.stop_requested() && aborted(ep)))
      spdlog::warn("{} ended: {}", name, detail::exception_text(ep));
  };
  asio::co_spawn(d->strand, std::move(task), asio::bind_cancellation_slot(d->signal.slot(), done));
  // Handed over once the task's slot is bound; a task that ended already
  // (it never waited) takes its waker back off the list.
  stop.wake_on_stop(d->on_stop);
  if (d->done.load()) stop.forget(d->on_stop);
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
