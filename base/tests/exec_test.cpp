// Tasks, aborts, the blocking pool and the waiting primitives, run on a real
// multi-threaded runtime.
#include "base/exec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>

#include "base/sync.h"
#include "tests/support/block_on.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine to its end on the runtime and answers its value.
template <typename T>
T block_on(Runtime& rt, Task<T> task) {
  return testing::block_on(rt.executor(), std::move(task));
}

Task<int> answer_after(std::chrono::milliseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

Task<int> throws_after_sleep() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

Task<JoinResult<int>> join_of(JoinHandle<int> h) { co_return co_await h.join(); }

TEST(Tasks, JoinGivesValueFaultOrCancellation) {
  Runtime rt(4, 2);
  auto ok = spawn(rt.executor(), answer_after(1ms, 7));
  auto r = block_on(rt, join_of(ok));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);

  auto bad = spawn(rt.executor(), throws_after_sleep());
  r = block_on(rt, join_of(bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::threw);
  EXPECT_EQ(r.error().text, "boom");

  // An aborted task's join answers cancelled at once, long before the
  // sleep it was in would have ended.
  auto slow = spawn(rt.executor(), answer_after(10s, 1));
  auto started = std::chrono::steady_clock::now();
  slow.abort_handle().abort();
  r = block_on(rt, join_of(slow));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A value that counts the copies made of it.
struct Counted {
  std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);
  Counted() = default;
  Counted(const Counted& other) : copies(other.copies) { ++*copies; }
  Counted(Counted&&) = default;
  Counted& operator=(const Counted& other) {
    copies = other.copies;
    ++*copies;
    return *this;
  }
  Counted& operator=(Counted&&) = default;
};

// The one waiter that takes a task's outcome gets the value itself; a join
// gets a copy.
TEST(Tasks, TakeHandsTheOutcomeOverWithoutACopy) {
  Runtime rt(2, 1);
  auto make = []() -> Task<Counted> {
    co_await sleep_for(1ms);
    co_return Counted{};
  };
  auto joined = spawn(rt.executor(), make());
  auto copy = block_on(rt, [](JoinHandle<Counted> h) -> Task<JoinResult<Counted>> {
    co_return co_await h.join();
  }(joined));
  ASSERT_TRUE(copy.has_value());
  EXPECT_GE(copy->copies->load(), 1);

  auto taken = spawn(rt.executor(), make());
  auto value = block_on(rt, [](JoinHandle<Counted> h) -> Task<JoinResult<Counted>> {
    co_return co_await h.take();
  }(taken));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->copies->load(), 0);
  EXPECT_TRUE(taken.finished());
}

// A task that ends without waiting for anything, spawned from the
// reactor, ends within its spawn: its handle is finished as spawn
// answers, its joiner goes on without a hand-over, and a handle dropped
// at once frees nothing the ended coroutine still used.
TEST(Tasks, ATaskThatNeverWaitsEndsWithinItsSpawn) {
  Runtime rt(4, 1);
  auto at_once = []() -> Task<int> { co_return 5; };
  auto check = [](Task<int> (*at_once)()) -> Task<std::vector<bool>> {
    std::vector<bool> seen;
    auto ex = co_await asio::this_coro::executor;
    auto h = spawn(ex, at_once());
    seen.push_back(h.finished());
    const auto before = std::this_thread::get_id();
    auto r = co_await h.take();
    seen.push_back(r.has_value() && *r == 5);
    seen.push_back(std::this_thread::get_id() == before);
    for (int i = 0; i < 200; ++i) (void)spawn(ex, at_once());
    co_return seen;
  };
  EXPECT_EQ(block_on(rt, check(at_once)), (std::vector<bool>{true, true, true}));

  // One that waits lets go of its state only once its coroutine is gone,
  // though its joiner, woken first, drops the handle at once.
  auto waits = []() -> Task<int> {
    co_await sleep_for(1ms);
    co_return 6;
  };
  auto joined = [](Task<int> (*waits)()) -> Task<bool> {
    auto h = spawn(co_await asio::this_coro::executor, waits());
    auto r = co_await h.take();
    co_return r.has_value() && *r == 6;
  };
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(block_on(rt, joined(waits)));
}

TEST(Tasks, DroppingHandlesDoesNotStopTheTask) {
  Runtime rt(2, 1);
  std::atomic<bool> ran{false};
  auto body = [](std::atomic<bool>* flag) -> Task<void> {
    co_await sleep_for(5ms);
    flag->store(true);
  };
  { auto h = spawn(rt.executor(), body(&ran)); }
  for (int i = 0; i < 2000 && !ran; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran);
}

// Both branches of `a && b` share the state of the task that awaits them;
// a detached task must not run them at once on two worker threads.
Task<void> busy_branch(std::atomic<int>* inside, std::atomic<bool>* overlapped) {
  for (int round = 0; round < 20; ++round) {
    if (inside->fetch_add(1) != 0) overlapped->store(true);
    const auto until = std::chrono::steady_clock::now() + 2ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    inside->fetch_sub(1);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST(Tasks, TheBranchesOfADetachedTaskNeverRunAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(4, 1);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  auto body = [](std::atomic<int>* inside, std::atomic<bool>* overlapped,
                 std::promise<void>* done) -> Task<void> {
    co_await (busy_branch(inside, overlapped) && busy_branch(inside, overlapped));
    done->set_value();
  };
  spawn_detached(rt.executor(), body(&inside, &overlapped, &done), "branches");
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(overlapped);
}

Task<std::pair<std::thread::id, std::thread::id>> blocking_threads(Runtime* rt) {
  auto before = std::this_thread::get_id();
  auto inside =
      co_await run_blocking(rt->blocking_executor(), [] { return std::this_thread::get_id(); });
  co_return std::make_pair(before, inside);
}

TEST(Tasks, RunBlockingUsesTheOtherPool) {
  Runtime rt(2, 1);
  auto [caller, worker] = block_on(rt, blocking_threads(&rt));
  EXPECT_NE(caller, worker);
}

Task<std::optional<int>> wait_for_at_least(Watched<int>* w, int n) {
  auto at_least = [n](const int& v) { return v >= n; };
  co_return co_await w->wait_until(at_least);
}

// The way out asks every counted thread to stop and waits for each to count
// itself out; a thread that ignores the request is waited for only so long.
TEST(BackgroundThreads, TheWayOutStopsAndWaitsForEachWithinItsLimit) {
  std::atomic<bool> stop_a{false}, stop_b{false};
  auto a = background::enter([&] { stop_a = true; });
  auto b = background::enter([&] { stop_b = true; });
  std::thread ta([&] {
    while (!stop_a) std::this_thread::sleep_for(1ms);
    background::leave(a);
  });
  std::thread tb([&] {
    while (!stop_b) std::this_thread::sleep_for(1ms);
    // Past the point of being stopped, but still running for a while.
    background::unlist(b);
    std::this_thread::sleep_for(50ms);
    background::leave(b);
  });
  EXPECT_TRUE(background::end_all(10s));
  EXPECT_TRUE(stop_a && stop_b);
  ta.join();
  tb.join();

  auto deaf = background::enter({});
  EXPECT_FALSE(background::end_all(100ms));
  background::leave(deaf);
  EXPECT_TRUE(background::end_all(0ms));
}

TEST(Watched, WaitersWakeOnWritesAndClose) {
  Runtime rt(2, 1);
  Watched<int> w(0);
  auto h = spawn(rt.executor(), wait_for_at_least(&w, 2));
  std::this_thread::sleep_for(5ms);
  w.set(1);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(h.finished());
  w.set(2);
  auto join = [](JoinHandle<std::optional<int>> h) -> Task<JoinResult<std::optional<int>>> {
    co_return co_await h.join();
  };
  auto r = block_on(rt, join(h));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 2);
  EXPECT_EQ(w.version(), 2u);
  // Already true: no wait.
  EXPECT_EQ(*block_on(rt, wait_for_at_least(&w, 1)), 2);
  auto closed = spawn(rt.executor(), wait_for_at_least(&w, 99));
  w.close();
  auto rc = block_on(rt, join(closed));
  ASSERT_TRUE(rc.has_value());
  EXPECT_FALSE(rc->has_value());
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  Broadcast<int> ch(1024);
  EXPECT_FALSE(ch.send(0));  // nobody listens: dropped
  auto rx = ch.subscribe();
  for (int i = 1; i <= 1025; ++i) ASSERT_TRUE(ch.send(i));
  auto first = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(first));
  EXPECT_EQ(std::get<Lagged>(first).missed, 1u);
  for (int i = 2; i <= 1025; ++i) {
    auto r = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<int>(r));
    ASSERT_EQ(std::get<int>(r), i);
  }
  EXPECT_TRUE(std::holds_alternative<ChannelEmpty>(rx.try_recv()));
  auto late = ch.subscribe();
  EXPECT_TRUE(std::holds_alternative<ChannelEmpty>(late.try_recv()));
  EXPECT_EQ(ch.receiver_count(), 2u);
}

TEST(Broadcast, RecvWaitsForTheNextValue) {
  Runtime rt(2, 1);
  Broadcast<int> ch(4);
  auto rx = std::make_shared<Broadcast<int>::Receiver>(ch.subscribe());
  auto reader = [](std::shared_ptr<Broadcast<int>::Receiver> rx) -> Task<int> {
    auto r = co_await rx->recv();
    co_return std::holds_alternative<int>(r) ? std::get<int>(r) : -1;
  };
  auto h = spawn(rt.executor(), reader(rx));
  std::this_thread::sleep_for(5ms);
  ch.send(42);
  EXPECT_EQ(*block_on(rt, join_of(h)), 42);
}

TEST(AsyncMutex, SerialisesTasksPerKey) {
  Runtime rt(4, 1);
  KeyedLocks locks;
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  auto body = [](KeyedLocks* locks, std::atomic<int>* inside, std::atomic<int>* max_inside,
                 std::atomic<int>* done) -> Task<void> {
    std::string key = "conn-1";
    auto guard = co_await locks->lock(key);
    int now = ++*inside;
    int prev = max_inside->load();
    while (now > prev && !max_inside->compare_exchange_weak(prev, now)) {
    }
    co_await sleep_for(1ms);
    --*inside;
    ++*done;
  };
  for (int i = 0; i < 20; ++i) spawn(rt.executor(), body(&locks, &inside, &max_inside, &done));
  for (int i = 0; i < 2000 && done < 20; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done, 20);
  EXPECT_EQ(max_inside, 1);
}

}  // namespace
}  // namespace rz
