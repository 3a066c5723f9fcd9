// The generic connection pool and session, with a stand-in connection that
// counts how often it is opened, pinged and closed.
#include "engines/sql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/support/block_on.h"

namespace rz::sql {
namespace {

using namespace std::chrono_literals;

struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> pings{0};
  std::atomic<bool> ping_ok{true};
  std::atomic<bool> connect_ok{true};
  std::atomic<bool> hook_ok{true};
};

struct FakeConn {
  Counters* c;
  int id;
  FakeConn(Counters* c, int id) : c(c), id(id) {}
  ~FakeConn() { ++c->closed; }
  Task<bool> ping() {
    ++c->pings;
    co_return c->ping_ok.load();
  }
};

using FakePool = Pool<FakeConn>;

Task<EngineResult<std::unique_ptr<FakeConn>>> open_fake(Counters* c, Clock::time_point) {
  if (!c->connect_ok)
    co_return std::unexpected(
        EngineError::from_driver({DriverFailure::Kind::Io, std::nullopt, "refused"}));
  const int id = ++c->opened;
  co_return std::make_unique<FakeConn>(c, id);
}

Task<EngineResult<void>> hook_fake(Counters* c) {
  if (!c->hook_ok) co_return std::unexpected(EngineError::query("hook failed"));
  co_return EngineResult<void>{};
}

PoolOptions small_options() {
  PoolOptions o;
  o.max_connections = 2;
  o.acquire_timeout = 200ms;
  return o;
}

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakePool> make(PoolOptions o = small_options(), bool hook = false) {
    Counters* c = &counters;
    FakePool::AfterConnectFn after;
    if (hook) after = [c](FakeConn&) { return hook_fake(c); };
    return FakePool::create(
        rt.executor(), o, [c](Clock::time_point d) { return open_fake(c, d); }, after);
  }
  template <typename T>
  T run(Task<T> t) {
    return testing::block_on(rt.executor(), std::move(t));
  }

  Runtime rt{2, 1};
  Counters counters;
};

TEST_F(PoolTest, ReusesIdleConnectionsAndPingsThem) {
  auto pool = make();
  int first_id = 0;
  {
    auto lease = run(pool->acquire());
    ASSERT_TRUE(lease);
    first_id = (*lease)->id;
  }
  EXPECT_EQ(pool->idle_count(), 1u);
  auto again = run(pool->acquire());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->id, first_id);
  EXPECT_EQ(counters.opened, 1);
  EXPECT_EQ(counters.pings, 1);
}

TEST_F(PoolTest, DeadIdleConnectionIsReplaced) {
  auto pool = make();
  { auto lease = run(pool->acquire()); }
  counters.ping_ok = false;
  auto lease = run(pool->acquire());
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)->id, 2);
  EXPECT_EQ(counters.closed, 1);
  EXPECT_EQ(pool->open_count(), 1u);
}

TEST_F(PoolTest, BorrowBeyondTheLimitTimesOutThenAReturnServesTheNextWaiter) {
  auto pool = make();
  auto a = run(pool->acquire());
  auto b = run(pool->acquire());
  ASSERT_TRUE(a && b);
  auto late = run(pool->acquire());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, EngineErrorKind::Timeout);

  // A waiter gets the connection handed back while it waits.
  auto wait = [](std::shared_ptr<FakePool> pool) -> Task<bool> {
    auto lease = co_await pool->acquire();
    co_return lease.has_value();
  };
  auto waiting = spawn(rt.executor(), wait(pool));
  std::this_thread::sleep_for(50ms);
  { auto gone = std::move(*a); }
  auto served = run(waiting.join());
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(*served);
  EXPECT_EQ(counters.opened, 2);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  PoolOptions o = small_options();
  o.max_connections = 1;
  o.acquire_timeout = 5s;
  auto pool = make(o);
  auto held = run(pool->acquire());
  ASSERT_TRUE(held);
  std::mutex m;
  std::vector<int> order;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    auto body = [](std::shared_ptr<FakePool> pool, int i, std::mutex* m,
                   std::vector<int>* order) -> Task<void> {
      auto lease = co_await pool->acquire();
      if (!lease) co_return;
      {
        std::lock_guard lock(*m);
        order->push_back(i);
      }
      co_await sleep_for(5ms);
    };
    waiters.push_back(spawn(rt.executor(), body(pool, i, &m, &order)));
    std::this_thread::sleep_for(20ms);  // queued before the next one starts
  }
  { auto gone = std::move(*held); }
  for (auto& w : waiters) run(w.join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A task aborted while it waits for a connection, or while it holds one,
// gives the permit back at once: the next borrower is served straight away.
TEST_F(PoolTest, AbortedBorrowerFreesItsPlaceAtOnce) {
  PoolOptions o = small_options();
  o.max_connections = 1;
  o.acquire_timeout = 60s;
  auto pool = make(o);
  auto hold = [](std::shared_ptr<FakePool> pool, std::atomic<bool>* got) -> Task<void> {
    auto lease = co_await pool->acquire();
    got->store(lease.has_value());
    co_await sleep_for(60s);  // holds the lease until aborted
  };
  std::atomic<bool> got{false};
  auto holder = spawn(rt.executor(), hold(pool, &got));
  for (int i = 0; i < 2000 && !got; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(got);
  std::atomic<bool> waiter_got{false};
  auto waiter = spawn(rt.executor(), hold(pool, &waiter_got));
  std::this_thread::sleep_for(20ms);  // parked in the queue
  waiter.abort();
  run(waiter.join());
  holder.abort();
  run(holder.join());
  // The holder's connection is idle again and the aborted waiter took no
  // permit: two borrows in a row succeed well within the time-out.
  const auto started = Clock::now();
  auto lease = run(pool->acquire());
  ASSERT_TRUE(lease);
  EXPECT_EQ(counters.opened, 1);
  { auto gone = std::move(*lease); }
  EXPECT_TRUE(run(pool->acquire()));
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_FALSE(waiter_got);
}

TEST_F(PoolTest, FailedConnectOrHookGivesThePermitBack) {
  auto pool = make(small_options(), true);
  counters.connect_ok = false;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(pool->acquire()));
  counters.connect_ok = true;
  counters.hook_ok = false;
  for (int i = 0; i < 3; ++i) {
    auto lease = run(pool->acquire());
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message, "hook failed");
  }
  EXPECT_EQ(counters.closed, counters.opened.load());  // hooked-out connections are closed
  counters.hook_ok = true;
  auto a = run(pool->acquire());
  auto b = run(pool->acquire());
  EXPECT_TRUE(a && b);
  EXPECT_EQ(pool->open_count(), 2u);
}

TEST_F(PoolTest, DetachFreesTheSlotAndClosedPoolRefuses) {
  auto pool = make();
  auto a = run(pool->acquire());
  auto b = run(pool->acquire());
  ASSERT_TRUE(a && b);
  auto conn = a->detach();
  EXPECT_EQ(pool->open_count(), 1u);
  auto c = run(pool->acquire());
  EXPECT_TRUE(c);
  conn.reset();
  pool->close();
  auto refused = run(pool->acquire());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("pool closed"), std::string::npos);
  { auto gone = std::move(*b); }
  EXPECT_EQ(pool->idle_count(), 0u);  // a lease ending after close closes its connection
}

TEST_F(PoolTest, IdleAndOldConnectionsAreRetired) {
  PoolOptions o = small_options();
  o.idle_timeout = 1s;
  o.max_lifetime = 1s;
  auto pool = make(o);
  { auto lease = run(pool->acquire()); }
  EXPECT_EQ(pool->idle_count(), 1u);
  std::this_thread::sleep_for(1100ms);
  auto lease = run(pool->acquire());
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)->id, 2);
  EXPECT_EQ(counters.closed, 1);
  // Older than its lifetime when it comes back: closed, not kept.
  std::this_thread::sleep_for(1100ms);
  { auto gone = std::move(*lease); }
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_EQ(pool->open_count(), 0u);
}

Task<void> record_abandon(std::unique_ptr<FakeConn> conn, std::atomic<int>* seen,
                          std::atomic<int>* closed_before) {
  *closed_before = conn->c->closed.load();
  *seen = conn->id;
  co_return;
}

TEST_F(PoolTest, UnfinishedSessionHandsItsConnectionToTheAbandonStep) {
  auto pool = make();
  std::atomic<int> seen{0};
  std::atomic<int> closed_before{-1};
  {
    auto lease = run(pool->acquire());
    ASSERT_TRUE(lease);
    SqlSession<FakeConn> s(std::move(*lease));
    s.set_abandon([&](std::unique_ptr<FakeConn> c) {
      return record_abandon(std::move(c), &seen, &closed_before);
    });
  }
  for (int i = 0; i < 1000 && seen == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(closed_before, 0);  // the cancel step runs before the close
  for (int i = 0; i < 1000 && counters.closed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counters.closed, 1);
  EXPECT_EQ(pool->open_count(), 0u);

  // Finished: back to the pool, nothing sent.
  seen = 0;
  {
    auto lease = run(pool->acquire());
    ASSERT_TRUE(lease);
    SqlSession<FakeConn> s(std::move(*lease));
    s.set_abandon([&](std::unique_ptr<FakeConn> c) {
      return record_abandon(std::move(c), &seen, &closed_before);
    });
    s.mark_finished();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(pool->idle_count(), 1u);
}

// A borrower that finds no idle connection while another is being cleaned
// waits for that one (never taking it before its clean-up ends) instead of
// opening a new one; a clean-up that ends in a close lets it open one.
// Unchecked borrows skip the ping; fresh ones pass over idle connections.
TEST_F(PoolTest, ReturningConnectionIsWaitedForAndBorrowKindsAreKept) {
  PoolOptions o = small_options();
  o.acquire_timeout = 5s;
  auto pool = make(o);
  auto borrow_id = [](std::shared_ptr<FakePool> pool) -> Task<int> {
    auto lease = co_await pool->acquire(Borrow::unchecked);
    co_return lease ? (*lease)->id : -1;
  };
  for (const bool cleaned : {true, false}) {
    SCOPED_TRACE(cleaned ? "cleaned" : "closed by its clean-up");
    auto lease = run(pool->acquire());
    ASSERT_TRUE(lease);
    const int first = (*lease)->id;
    lease->returning();
    EXPECT_EQ(pool->returning_count(), 1u);
    auto waiting = spawn(rt.executor(), borrow_id(pool));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting.finished()) << "a borrower did not wait for the connection being cleaned";
    const int opened = counters.opened;
    if (cleaned) {
      auto gone = std::move(*lease);
    } else {
      auto conn = lease->detach();
    }
    auto got = run(waiting.join());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(pool->returning_count(), 0u);
    if (cleaned) {
      EXPECT_EQ(*got, first);
      EXPECT_EQ(counters.opened, opened);
    } else {
      EXPECT_NE(*got, first);
      EXPECT_EQ(counters.opened, opened + 1);
    }
  }
  const int pings = counters.pings;
  EXPECT_TRUE(run(borrow_id(pool)) > 0);
  EXPECT_EQ(counters.pings, pings);
  const int opened = counters.opened;
  auto fresh = run(pool->acquire(Borrow::fresh));
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->id, opened + 1);
  EXPECT_EQ(pool->idle_count(), 1u);
}

}  // namespace
}  // namespace rz::sql
