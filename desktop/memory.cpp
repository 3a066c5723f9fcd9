#include "desktop/memory.h"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace rz {

namespace {
// Enough for the reactor and the blocking pool to allocate side by side
// (each thread keeps a cache of small blocks of its own besides).
constexpr int kArenas = 4;
// The trim waits this long: the answer's own tree and text are freed by
// then, and the answers of a burst share one trim.
constexpr std::chrono::milliseconds kTrimDelay{200};
}  // namespace

void bound_allocator() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, kArenas);
  // Left alone, glibc raises the mapping bound to the largest block freed
  // so far (up to 32 MiB): after one large call such blocks come from the
  // arenas, and a burst of large calls leaves hundreds of megabytes behind.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

MemoryReturn::MemoryReturn(Executor blocking) : blocking_(std::move(blocking)) {}

void MemoryReturn::answered(std::size_t bytes) {
  if (bytes < kLargeAnswerBytes) return;
  if (pending_->exchange(true)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(blocking_, kTrimDelay);
  timer->async_wait([timer, pending = pending_](const boost::system::error_code& ec) {
    pending->store(false);
    if (ec) return;  // the runtime is stopping
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  });
}

}  // namespace rz
