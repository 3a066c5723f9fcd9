// The helper threads of run_parts. They are started on the first call and
// live as long as the process (never joined, so that no call can meet them
// while static objects are being destroyed). Each call hands them a share
// of its parts through a counter every taker draws the next part from.
#include "engines/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace rz {

namespace {

// One call's parts. Helpers that come to it late find no part left and
// let go; it lives until the last of them has.
struct Call {
  // The caller's, which outlives every part begun: it waits for them.
  const std::function<void(std::size_t)>* part = nullptr;
  std::size_t parts = 0;
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::condition_variable cv;
  std::size_t ended = 0;
  std::exception_ptr failure;

  // Runs parts until none is left to begin.
  void take() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= parts) return;
      std::exception_ptr failed;
      try {
        (*part)(i);
      } catch (...) {
        failed = std::current_exception();
      }
      std::lock_guard lock(m);
      if (failed && !failure) failure = failed;
      if (++ended == parts) cv.notify_all();
    }
  }
};

class Helpers {
 public:
  explicit Helpers(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
  }
  // Hands `job` to `times` helpers (each runs it once).
  void offer(const std::function<void()>& job, std::size_t times) {
    {
      std::lock_guard lock(m_);
      for (std::size_t i = 0; i < times; ++i) jobs_.push_back(job);
    }
    if (times == 1)
      cv_.notify_one();
    else
      cv_.notify_all();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// A few helpers at most: the conversions they share are short, and other
// work of the process runs beside them.
constexpr std::size_t kMostHelpers = 6;

std::size_t helper_count() {
  static const std::size_t n = [] {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(kMostHelpers, cores - 1);
  }();
  return n;
}

Helpers& helpers() {
  static Helpers* h = new Helpers(helper_count());  // lives as long as the process
  return *h;
}

}  // namespace

std::size_t parallel_width() { return helper_count() + 1; }

void run_later(std::function<void()> job) {
  if (helper_count() == 0) {
    job();
    return;
  }
  helpers().offer(
      [job = std::move(job)] {
        try {
          job();
        } catch (...) {
          // Nobody is there to tell: the job was to have thrown nothing.
        }
      },
      1);
}

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part) {
  if (parts == 0) return;
  const std::size_t offered = std::min(parts - 1, helper_count());
  if (offered == 0) {
    for (std::size_t i = 0; i < parts; ++i) part(i);
    return;
  }
  auto call = std::make_shared<Call>();
  call->part = &part;
  call->parts = parts;
  helpers().offer([call] { call->take(); }, offered);
  call->take();
  std::unique_lock lock(call->m);
  call->cv.wait(lock, [&] { return call->ended == call->parts; });
  if (call->failure) std::rethrow_exception(call->failure);
}

}  // namespace rz
