#include "desktop/memory.h"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>

namespace rz {

namespace {
// Enough for the reactor and the blocking pool to allocate side by side
// (each thread keeps a cache of small blocks of its own besides).
constexpr int kArenas = 4;
// The trim waits until no large answer has been written for this long:
// the answers of a burst (a person running one large read after another)
// reuse the pages the one before left free, instead of each faulting in
// fresh ones, and share one trim once the burst is over.
constexpr std::chrono::milliseconds kTrimDelay{2000};
}  // namespace

struct MemoryReturn::State {
  std::mutex mutex;
  bool pending = false;
  std::chrono::steady_clock::time_point last{};
};

void bound_allocator() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, kArenas);
  // Left alone, glibc raises the mapping bound to the largest block freed
  // so far (up to 32 MiB): after one large call such blocks come from the
  // arenas, and a burst of large calls leaves hundreds of megabytes behind.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The trim threshold stays as it is: the free top of an arena goes back
  // as soon as it is freed. A higher one keeps the next large result's
  // pages warm, but the trim leaves the tops of the threads' arenas alone,
  // so what they kept would stay resident while the program is idle.
#endif
}

MemoryReturn::MemoryReturn(Executor blocking)
    : blocking_(std::move(blocking)), state_(std::make_shared<State>()) {}

void MemoryReturn::answered(std::size_t bytes) {
  if (bytes < kLargeAnswerBytes) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->last = std::chrono::steady_clock::now();
    if (state_->pending) return;
    state_->pending = true;
  }
  arm(state_, blocking_, kTrimDelay);
}

void MemoryReturn::arm(std::shared_ptr<State> state, Executor blocking,
                       std::chrono::steady_clock::duration wait) {
  auto timer = std::make_shared<boost::asio::steady_timer>(blocking, wait);
  timer->async_wait([timer, state = std::move(state),
                     blocking = std::move(blocking)](const boost::system::error_code& ec) mutable {
    {
      std::lock_guard lock(state->mutex);
      if (!ec) {
        // Another large answer since: the trim waits for the quiet after it.
        const auto quiet = std::chrono::steady_clock::now() - state->last;
        if (quiet < kTrimDelay) {
          timer.reset();
          arm(std::move(state), std::move(blocking), kTrimDelay - quiet);
          return;
        }
      }
      state->pending = false;
    }
    if (ec) return;  // the runtime is stopping
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  });
}

}  // namespace rz
