// The stop token's raise and waits.
#include "base/stop.h"

namespace rz {

// Raises and awaits one shared flag: tasks queue wakers in `waiters`, threads sleep on the
// condition variable, and `stop` releases both.
void StopToken::stop() const {
  std::vector<Waker> wake;
  {
    std::lock_guard lock(s_->m);
    s_->flag.store(true, std::memory_order_seq_cst);
    // Taken under the lock but called after it, since a waker that came back into `forget` would
    // deadlock on the mutex. A second stop finds the list empty.
    wake.swap(s_->waiters);
  }
  s_->wake.notify_all();
  for (auto& w : wake) w();
}

Task<void> StopToken::stopped() const {
  auto s = s_;
  co_await detail::park_on(s, [](const State& st) { return st.flag.load(); });
}

void StopToken::wake_on_stop(Waker wake) const {
  std::unique_lock lock(s_->m);
  if (s_->flag.load()) {
    lock.unlock();
    wake();
    return;
  }
  s_->waiters.push_back(std::move(wake));
}

void StopToken::forget(const Waker& wake) const {
  std::lock_guard lock(s_->m);
  std::erase(s_->waiters, wake);
}

bool StopToken::wait_for(std::chrono::nanoseconds d) const {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
  std::unique_lock lock(s_->m);
  if (s_->flag.load()) return true;
  return s_->wake.wait_for(lock, ms, [this] { return s_->flag.load(); });
}

std::size_t StopToken::waiting() const {
  std::lock_guard lock(s_->m);
  return s_->waiters.size();
}

}  // namespace rz
