#include "base/stop_request.h"

#include <utility>

namespace rz {

void StopRequest::request() {
  // The cancel runs under the lock, so that a guard that has gone can be
  // sure it never runs later.
  std::lock_guard lock(m_);
  if (token_.stop_requested()) return;
  token_.stop();
  if (cancel_) {
    Cancel cancel = std::move(cancel_);
    cancel_ = nullptr;
    fired_ = true;
    cancel();
  }
}

bool StopRequest::arm(Cancel cancel) {
  std::lock_guard lock(m_);
  if (token_.stop_requested()) return false;
  cancel_ = std::move(cancel);
  fired_ = false;
  return true;
}

bool StopRequest::disarm() {
  std::lock_guard lock(m_);
  cancel_ = nullptr;
  return std::exchange(fired_, false);
}

ArmedStop::ArmedStop(std::shared_ptr<StopRequest> stop, StopRequest::Cancel cancel)
    : stop_(std::move(stop)) {
  if (stop_) armed_ = stop_->arm(std::move(cancel));
}

ArmedStop::~ArmedStop() { (void)disarm(); }

bool ArmedStop::disarm() {
  if (!armed_) return false;
  armed_ = false;
  return stop_->disarm();
}

}  // namespace rz
