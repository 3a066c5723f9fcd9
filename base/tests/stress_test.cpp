// Hand-offs between threads, looped many thousand times: the round trip of
// a task from a plain thread, spawn and join racing to the end of a task,
// aborts racing wake-ups, stops racing waiters as they register, and
// detached work entering a gate as it closes. Meant for ThreadSanitizer as much as for a
// plain build (scripts/test runs this suite under it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/exec.h"
#include "base/stop.h"
#include "base/sync.h"
#include "base/work_gate.h"
#include "tests/support/block_on.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

int rounds(int plain) {
  // Sanitized builds run slower; RZ_STRESS_ROUNDS sets the count.
  const char* v = std::getenv("RZ_STRESS_ROUNDS");
  return v && *v ? std::max(1, std::atoi(v)) : plain;
}

Task<int> trivial(int i) { co_return i; }

TEST(Stress, RoundTripFromAPlainThread) {
  Runtime rt(4, 2);
  const int n = rounds(20000);
  for (int i = 0; i < n; ++i) ASSERT_EQ(testing::block_on(rt.executor(), trivial(i)), i);
}

Task<int> join_of(JoinHandle<int> h) {
  auto r = co_await h.join();
  co_return r ? *r : -1;
}

TEST(Stress, SpawnAndJoinRaceToTheEndOfATask) {
  Runtime rt(4, 2);
  const int n = rounds(20000);
  for (int i = 0; i < n; ++i) {
    // The task ends on its strand while the joiner registers on another
    // thread, and the handle goes away with the joiner.
    auto h = spawn(rt.executor(), trivial(i));
    ASSERT_EQ(testing::block_on(rt.executor(), join_of(std::move(h))), i);
  }
}

Task<void> lock_and_yield(std::shared_ptr<AsyncMutex> m, std::atomic<int>* inside) {
  auto guard = co_await m->lock();
  struct Inside {
    std::atomic<int>* n;
    explicit Inside(std::atomic<int>* n) : n(n) {
      if (n->fetch_add(1) != 0) std::abort();  // two holders at once
    }
    ~Inside() { n->fetch_sub(1); }  // before the guard, on an abort too
  } in(inside);
  co_await sleep_for(0ms);
}

TEST(Stress, AbortsRacingHandOversLoseNoLock) {
  Runtime rt(4, 2);
  auto m = AsyncMutex::create();
  std::atomic<int> inside{0};
  const int n = rounds(5000);
  for (int i = 0; i < n; ++i) {
    auto a = spawn(rt.executor(), lock_and_yield(m, &inside));
    auto b = spawn(rt.executor(), lock_and_yield(m, &inside));
    (i % 2 ? a : b).abort();
    testing::block_on(rt.executor(), a.join());
    testing::block_on(rt.executor(), b.join());
  }
  // Every task ended: the lock is free, or about to be once the last
  // aborted holder has unwound.
  auto last = testing::block_on(rt.executor(), m->lock());
  EXPECT_TRUE(last.owns());
  EXPECT_EQ(inside.load(), 0);
}

Task<void> wait_stop(StopToken t) { co_await t.stopped(); }

TEST(Stress, StopRacesWaitersRegistering) {
  Runtime rt(4, 2);
  const int n = rounds(3000);
  for (int i = 0; i < n; ++i) {
    // Task waits and a thread's blocking wait register while another thread
    // stops the token: none may miss it.
    StopToken t;
    auto a = spawn(rt.executor(), wait_stop(t));
    std::atomic<bool> woke{false};
    std::thread blocked([t, &woke] { woke = t.wait_for(std::chrono::seconds(30)); });
    std::thread stopper([t] { t.stop(); });
    auto b = spawn(rt.executor(), wait_stop(t));
    stopper.join();
    blocked.join();
    ASSERT_TRUE(woke.load());
    ASSERT_TRUE(testing::block_on(rt.executor(), a.join()).has_value());
    ASSERT_TRUE(testing::block_on(rt.executor(), b.join()).has_value());
    ASSERT_EQ(t.waiting(), 0u);
  }
}

TEST(Stress, GateEntriesRaceItsClose) {
  Runtime rt(4, 2);
  const int n = rounds(3000);
  for (int i = 0; i < n; ++i) {
    // Detached work enters from two threads while a third closes the gate:
    // whatever got in is stopped and has left when the wait says so, and
    // whatever was refused never ran.
    WorkGate gate;
    std::atomic<int> admitted{0};
    std::atomic<int> ran{0};
    auto enter = [&] {
      for (int k = 0; k < 2; ++k) {
        auto body = [](std::atomic<int>* ran) -> Task<void> {
          ran->fetch_add(1);
          co_await sleep_for(std::chrono::seconds(30));
        };
        if (spawn_detached(gate, rt.executor(), body(&ran), "stress")) admitted.fetch_add(1);
      }
    };
    std::thread x(enter);
    std::thread y(enter);
    gate.close();
    x.join();
    y.join();
    ASSERT_TRUE(gate.wait(std::chrono::seconds(10)));
    ASSERT_LE(ran.load(), admitted.load());
  }
}

}  // namespace
}  // namespace rz
