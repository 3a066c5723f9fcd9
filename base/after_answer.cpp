/*
 * Queues work under a mutex until the answer is out; the flag is set and the queue emptied under
 * one lock, so each piece starts once.
 */
#include "base/after_answer.h"

#include <utility>

namespace rz {

AfterAnswer::~AfterAnswer() { answered(); }

void AfterAnswer::leave(const std::shared_ptr<AfterAnswer>& on, Work work) {
  if (on) {
    std::lock_guard lock(on->m_);
    if (!on->answered_) {
      on->waiting_.push_back(std::move(work));
      return;
    }
  }
  // The lock is already released here, so the work may itself call leave.
  work();
}

void AfterAnswer::answered() {
  answered([](Work work) { work(); });
}

void AfterAnswer::answered(const std::function<void(Work)>& start) {
  std::vector<Work> waiting;
  {
    std::lock_guard lock(m_);
    answered_ = true;
    waiting.swap(waiting_);
  }
  if (waiting.empty()) return;
  start([waiting = std::move(waiting)]() mutable {
    for (auto& work : waiting) work();
  });
}

}  // namespace rz
