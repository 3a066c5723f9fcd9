// Waiting for a pool permit: each waiter is settled exactly once, either by
// a released permit or by its deadline, whichever comes first.
#include "engines/sql/pool.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace rz::sql {

struct PermitQueue::Waiter {
  std::mutex m;
  bool settled = false;
  bool granted = false;
  std::move_only_function<void()> wake;
};

bool PermitQueue::settle(const std::shared_ptr<Waiter>& w, bool granted) {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(w->m);
    if (w->settled) return false;
    w->settled = true;
    w->granted = granted;
    wake = std::move(w->wake);
  }
  if (wake) wake();
  return true;
}

Task<bool> PermitQueue::acquire(Clock::time_point deadline) {
  auto self = shared_from_this();
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(m_);
    if (closed_) co_return false;
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return true;
    }
    waiters_.push_back(w);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([self, w](const boost::system::error_code& ec) {
    if (ec) return;
    // Out of the queue first, so that a release cannot pick a waiter that
    // has already given up.
    {
      std::lock_guard lock(self->m_);
      std::erase(self->waiters_, w);
    }
    settle(w, false);
  });
  auto reg = [w](std::move_only_function<void()> wake) {
    std::unique_lock lock(w->m);
    if (w->settled) {
      lock.unlock();
      wake();
    } else {
      w->wake = std::move(wake);
    }
  };
  co_await detail::suspend_until(std::move(reg));
  timer.cancel();
  std::lock_guard lock(w->m);
  co_return w->granted;
}

void PermitQueue::release() {
  for (;;) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(m_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    // A waiter whose deadline fired meanwhile refuses; try the next one.
    if (settle(next, true)) return;
  }
}

void PermitQueue::close() {
  std::deque<std::shared_ptr<Waiter>> gone;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    gone.swap(waiters_);
  }
  for (auto& w : gone) settle(w, false);
}

bool PermitQueue::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

std::size_t PermitQueue::waiting() const {
  std::lock_guard lock(m_);
  return waiters_.size();
}

}  // namespace rz::sql
