// Aborting a task wherever it is parked, and the first-come semaphore that
// the async mutex and the connection pools share.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/exec.h"
#include "base/sync.h"
#include "tests/support/block_on.h"
#include "tests/support/eventually.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::eventually;

enum class Where { watched, mutex, permits, permits_with_deadline, timer, join, channel };

// Everything a task can park on, each made so that it never lets go by
// itself: only the abort can end the wait.
struct Places {
  explicit Places(Executor ex) : ex(std::move(ex)) {}
  Executor ex;
  Watched<int> value{0};
  std::shared_ptr<AsyncMutex> mutex = AsyncMutex::create();
  std::shared_ptr<Semaphore> permits = Semaphore::create(1);
  Broadcast<int> channel{4};
  std::optional<JoinHandle<void>> endless;
};

Task<std::optional<int>> wait_for_never(Places* p) {
  auto never = [](const int& v) { return v < 0; };
  co_return co_await p->value.wait_until(never);
}

Task<void> park_in(Places* p, Where where) {
  switch (where) {
    case Where::watched:
      co_await wait_for_never(p);
      break;
    case Where::mutex:
      co_await p->mutex->lock();
      break;
    case Where::permits:
      co_await p->permits->acquire();
      break;
    case Where::permits_with_deadline:
      co_await p->permits->acquire(Clock::now() + 60s);
      break;
    case Where::timer:
      co_await sleep_for(60s);
      break;
    case Where::join:
      co_await p->endless->join();
      break;
    case Where::channel: {
      auto rx = p->channel.subscribe();
      co_await rx.recv();
      break;
    }
  }
}

// Takes a permit of `held` (what the task holds while parked), then parks.
Task<void> hold_and_park(std::shared_ptr<Semaphore> held, Places* p, Where where,
                         std::atomic<bool>* holding) {
  auto permit = co_await held->acquire();
  holding->store(true);
  co_await park_in(p, where);
}

TEST(Abort, WakesTheTaskWhereverItIsParkedAndFreesWhatItHolds) {
  const std::pair<Where, const char*> cases[] = {
      {Where::watched, "watched value"}, {Where::mutex, "async mutex"},
      {Where::permits, "permits"},       {Where::permits_with_deadline, "permits with deadline"},
      {Where::timer, "timer"},           {Where::join, "join"},
      {Where::channel, "broadcast"},
  };
  for (auto [where, name] : cases) {
    SCOPED_TRACE(name);
    Runtime rt(4, 1);
    Places places(rt.executor());
    // A task that never ends by itself, for the join case.
    auto endless_held = Semaphore::create(1);
    std::atomic<bool> endless_holding{false};
    places.endless = spawn(rt.executor(),
                           hold_and_park(endless_held, &places, Where::watched, &endless_holding));
    ASSERT_TRUE(eventually([&] { return endless_holding.load(); }));
    // The places that admit one at a time are taken by someone else.
    auto mutex_holder = places.mutex->try_lock();
    auto permit_holder = places.permits->try_acquire();
    ASSERT_TRUE(mutex_holder && permit_holder);

    auto held = Semaphore::create(1);
    std::atomic<bool> holding{false};
    auto task = spawn(rt.executor(), hold_and_park(held, &places, where, &holding));
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    std::this_thread::sleep_for(20ms);  // parked by now
    EXPECT_EQ(held->available(), 0u);

    task.abort();
    auto joined = testing::block_on(rt.executor(), task.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().cancelled());
    EXPECT_TRUE(eventually([&] { return held->available() == 1; }))
        << "the aborted task still holds its permit";

    // The queues it waited in forgot it: what is released next stays free
    // instead of going to the dead waiter.
    EXPECT_EQ(places.permits->waiting(), 0u);
    mutex_holder.reset();
    permit_holder.reset();
    EXPECT_FALSE(places.mutex->is_locked());
    EXPECT_EQ(places.permits->available(), 1u);
    places.value.set(1);  // wakes nobody that is gone

    // Its join answers at once, but its frame still unwinds: wait for that
    // before the places it waits on go away.
    places.endless->abort();
    ASSERT_TRUE(eventually([&] { return endless_held->available() == 1; }));
  }
}

TEST(Abort, AWaiterAbortedWhileBeingHandedThePermitPassesItOn) {
  // Many rounds of a release racing the abort of the first waiter: the
  // permit either reaches the aborted waiter (who gives it back as it
  // unwinds) or skips it; in both cases the second waiter gets it.
  Runtime rt(4, 1);
  for (int round = 0; round < 200; ++round) {
    auto sem = Semaphore::create(1);
    auto first_holder = sem->try_acquire();
    auto taker = [](std::shared_ptr<Semaphore> sem) -> Task<bool> {
      auto p = co_await sem->acquire(Clock::now() + 10s);
      co_await sleep_for(0ms);  // an aborted task that got it unwinds here
      co_return p.has_value();
    };
    auto first = spawn(rt.executor(), taker(sem));
    while (sem->waiting() < 1) std::this_thread::yield();
    auto second = spawn(rt.executor(), taker(sem));
    while (sem->waiting() < 2) std::this_thread::yield();
    std::thread releaser([&] { first_holder.reset(); });
    first.abort();
    releaser.join();
    auto got = testing::block_on(rt.executor(), second.join());
    ASSERT_TRUE(got.has_value()) << "round " << round;
    EXPECT_TRUE(*got);
    ASSERT_TRUE(eventually([&] { return sem->available() == 1; })) << "round " << round;
  }
}

Task<std::optional<int>> take_within(std::shared_ptr<Semaphore> sem, std::chrono::milliseconds d,
                                     int id) {
  auto p = co_await sem->acquire(Clock::now() + d);
  if (!p) co_return std::nullopt;
  co_return id;
}

TEST(Semaphore, DeadlinesPerWaiterAndArrivalOrder) {
  Runtime rt(4, 1);
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem->try_acquire());

  // A short deadline ahead of a long one: the first gives up, the second
  // is then first in line and gets the permit when it comes back.
  auto quick = spawn(rt.executor(), take_within(sem, 30ms, 1));
  while (sem->waiting() < 1) std::this_thread::yield();
  auto patient = spawn(rt.executor(), take_within(sem, 10s, 2));
  auto quick_r = testing::block_on(rt.executor(), quick.join());
  ASSERT_TRUE(quick_r.has_value());
  EXPECT_FALSE(quick_r->has_value());
  EXPECT_EQ(sem->waiting(), 1u);
  held.reset();
  auto patient_r = testing::block_on(rt.executor(), patient.join());
  ASSERT_TRUE(patient_r.has_value());
  EXPECT_EQ(patient_r->value_or(0), 2);
  EXPECT_EQ(sem->available(), 1u);  // its permit came back as it ended

  // A deadline already past with a permit free still takes it.
  EXPECT_EQ(testing::block_on(rt.executor(), take_within(sem, -1ms, 3)), 3);

  // Closing refuses the waiters and every later acquire.
  held = sem->try_acquire();
  auto refused = spawn(rt.executor(), take_within(sem, 10s, 4));
  while (sem->waiting() < 1) std::this_thread::yield();
  sem->close();
  auto refused_r = testing::block_on(rt.executor(), refused.join());
  ASSERT_TRUE(refused_r.has_value());
  EXPECT_FALSE(refused_r->has_value());
  held.reset();
  EXPECT_FALSE(testing::block_on(rt.executor(), take_within(sem, 10s, 5)).has_value());
}

}  // namespace
}  // namespace rz
