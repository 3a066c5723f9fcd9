// A shared cancellation token: a flag, and a wait on it that a cancel ends
// early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace rz::speech {

class CancelToken {
 public:
  static std::shared_ptr<CancelToken> make() { return std::make_shared<CancelToken>(); }

  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    wake_.notify_all();
  }

  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Waits at most `d` (rounded up to whole milliseconds); true when the
  // token is cancelled.
  bool sleep(std::chrono::nanoseconds d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
    std::unique_lock lock(mutex_);
    if (cancelled_) return true;
    wake_.wait_for(lock, ms, [this] { return cancelled_; });
    return cancelled_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
};

}  // namespace rz::speech
