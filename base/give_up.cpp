/*
 * Files each held answer under a rising key that its guard erases on release, so guards may go in
 * any order and the newest one left gives the answer.
 */
#include "base/give_up.h"

#include <utility>

namespace rz {

GiveUpAnswer::Held::Held(Held&& other) noexcept
    : owner_(std::move(other.owner_)), key_(std::exchange(other.key_, 0)) {}

GiveUpAnswer::Held& GiveUpAnswer::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    key_ = std::exchange(other.key_, 0);
  }
  return *this;
}

void GiveUpAnswer::Held::release() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->m_);
    owner_->held_.erase(key_);
  }
  owner_.reset();
}

GiveUpAnswer::Held GiveUpAnswer::hold(const std::shared_ptr<GiveUpAnswer>& on, Answer answer) {
  if (!on) return {};
  std::lock_guard lock(on->m_);
  const std::uint64_t key = ++on->next_;
  on->held_.emplace(key, std::move(answer));
  return Held(on, key);
}

std::optional<RpcError> GiveUpAnswer::answer() const {
  std::lock_guard lock(m_);
  if (held_.empty()) return std::nullopt;
  // Runs with m_ held, and m_ is not recursive: an answer must not hold or release on this same
  // object.
  return held_.rbegin()->second();
}

}  // namespace rz
