// The stop token's waits and the gate of detached work.
#include "base/stop.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/after_answer.h"
#include "base/stop_request.h"
#include "base/work_gate.h"
#include "tests/support/block_on.h"
#include "tests/support/eventually.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::eventually;

Task<bool> wait_stopped(StopToken t) {
  co_await t.stopped();
  co_return true;
}

TEST(StopToken, AsyncWaitRaisedBeforeDuringAndAbandoned) {
  Runtime rt(2, 1);
  // Stopped before: the wait completes at once.
  StopToken before;
  before.stop();
  EXPECT_TRUE(testing::block_on(rt.executor(), wait_stopped(before)));

  // Abandoned by losing a race: its waker leaves the list.
  StopToken t;
  auto abandoned = testing::block_on(rt.executor(), [](StopToken t) -> Task<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    co_await (t.stopped() || sleep_for(20ms));
    co_return t.waiting();
  }(t));
  EXPECT_EQ(abandoned, 0u);

  // Abandoned by an abort: the same.
  auto aborted = spawn(rt.executor(), wait_stopped(t));
  ASSERT_TRUE(eventually([&] { return t.waiting() == 1; }));
  aborted.abort();
  EXPECT_TRUE(eventually([&] { return t.waiting() == 0; }));

  // Parked when a copy is stopped: woken.
  auto waiter = spawn(rt.executor(), wait_stopped(t));
  ASSERT_TRUE(eventually([&] { return t.waiting() == 1; }));
  StopToken copy = t;
  copy.stop();
  auto r = testing::block_on(rt.executor(), waiter.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(t.stop_requested());
  EXPECT_FALSE(StopToken().stop_requested());
}

TEST(StopToken, BlockingWaitTimesOutOrWakes) {
  StopToken t;
  auto start = Clock::now();
  EXPECT_FALSE(t.wait_for(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  // Rounded up to a whole millisecond rather than not waiting at all.
  EXPECT_FALSE(t.wait_for(1ns));

  std::thread stopper([t] {
    std::this_thread::sleep_for(20ms);
    t.stop();
  });
  start = Clock::now();
  EXPECT_TRUE(t.wait_for(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  stopper.join();
  // Once stopped, for good.
  EXPECT_TRUE(t.wait_for(0ms));
}

TEST(WorkGate, PassesCloseAndWait) {
  WorkGate gate;
  auto a = gate.enter();
  ASSERT_TRUE(a);
  std::optional<WorkGate::Pass> moved(std::move(*a));
  a.reset();  // the moved-from pass counts nothing
  EXPECT_EQ(gate.inside(), 1u);
  EXPECT_FALSE(gate.stop_token().stop_requested());

  gate.close();
  EXPECT_TRUE(gate.closed());
  EXPECT_TRUE(gate.stop_token().stop_requested());
  EXPECT_FALSE(gate.enter());
  EXPECT_FALSE(gate.wait(20ms));

  std::thread leave([&] {
    std::this_thread::sleep_for(20ms);
    moved.reset();
  });
  EXPECT_TRUE(gate.wait(5s));
  leave.join();
  EXPECT_EQ(gate.inside(), 0u);
  gate.close();  // a second close changes nothing
  EXPECT_TRUE(gate.wait(0ms));
}

// Sets its flag when the frame that holds it goes.
struct Unwound {
  std::shared_ptr<std::atomic<bool>> flag;
  Unwound(Unwound&& o) noexcept : flag(std::move(o.flag)) {}
  explicit Unwound(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  ~Unwound() {
    if (flag) flag->store(true);
  }
};

Task<void> endless(Unwound held, std::shared_ptr<std::atomic<bool>> started) {
  (void)held;
  started->store(true);
  co_await sleep_for(60s);
}

Task<void> throws_soon() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

TEST(WorkGate, DetachedWorkEndsAtCloseAndNoneStartsAfter) {
  Runtime rt(2, 1);
  WorkGate gate;

  // Work that ends by itself, or with an exception, leaves the gate.
  EXPECT_TRUE(spawn_detached(gate, rt.executor(), sleep_for(1ms), "short"));
  EXPECT_TRUE(spawn_detached(gate, rt.executor(), throws_soon(), "thrower"));
  EXPECT_TRUE(eventually([&] { return gate.inside() == 0; }));

  // Work at rest inside is aborted by the close and unwinds.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(spawn_detached(gate, rt.executor(), endless(Unwound(gone), started), "endless"));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  EXPECT_EQ(gate.inside(), 1u);
  const auto at = Clock::now();
  gate.close();
  EXPECT_TRUE(gate.wait(5s));
  EXPECT_LT(Clock::now() - at, 2s);
  EXPECT_TRUE(gone->load());

  // After the close nothing starts; what the task held is let go.
  auto late_gone = std::make_shared<std::atomic<bool>>(false);
  auto late_started = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(
      spawn_detached(gate, rt.executor(), endless(Unwound(late_gone), late_started), "late"));
  EXPECT_TRUE(late_gone->load());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late_started->load());
  EXPECT_EQ(gate.inside(), 0u);
}

// Work that ends by itself, whether it ever waited or not, leaves nothing
// on the gate's stop: a gate open for the program's whole life keeps no
// trace of the work that passed through it.
TEST(WorkGate, WorkThatEndsByItselfLeavesNothingOnTheStop) {
  Runtime rt(4, 1);
  WorkGate gate;
  auto at_once = []() -> Task<void> { co_return; };
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(spawn_detached(gate, rt.executor(), at_once(), "at once"));
    ASSERT_TRUE(spawn_detached(gate, rt.executor(),
                               sleep_for(std::chrono::microseconds(i % 5 * 200)), "short"));
  }
  EXPECT_TRUE(eventually([&] { return gate.inside() == 0; }));
  EXPECT_EQ(gate.stop_token().waiting(), 0u);
}

// Detached work whose waits the close aborts is no fault, even when several
// of its waits end together (the group then reports them as one); work
// that fails by itself is still logged.
TEST(WorkGate, AbortsTheCloseCausesAreNotLoggedAsFaults) {
  using namespace boost::asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  WorkGate gate;
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  spdlog::default_logger()->sinks().push_back(log);
  auto both_waits = []() -> Task<void> { co_await (sleep_for(1h) && sleep_for(1h)); };
  ASSERT_TRUE(spawn_detached(gate, rt.executor(), sleep_for(1h), "one wait"));
  ASSERT_TRUE(spawn_detached(gate, rt.executor(), both_waits(), "two waits"));
  ASSERT_TRUE(spawn_detached(gate, rt.executor(), throws_soon(), "thrower"));
  auto ended = [&log] {
    std::string lines;
    for (const auto& line : log->last_formatted())
      if (line.find(" ended: ") != std::string::npos) lines += line;
    return lines;
  };
  EXPECT_TRUE(eventually([&] { return ended().find("thrower ended") != std::string::npos; }));
  ASSERT_EQ(gate.inside(), 2u);
  gate.close();
  EXPECT_TRUE(gate.wait(5s));
  // A fault would be logged as the work's frame goes, just after the gate
  // lets it out.
  std::this_thread::sleep_for(100ms);
  spdlog::default_logger()->sinks().pop_back();
  EXPECT_EQ(ended().find("wait"), std::string::npos) << ended();
}

// The cancel armed while outside work runs is what a request starts: once,
// and never once its guard has gone; a request that came first keeps the
// work from starting anything more.
TEST(StopRequest, TheArmedCancelRunsOnceAndOnlyWhileArmed) {
  int cancels = 0;
  auto count = [&cancels] { ++cancels; };

  auto armed_then_asked = std::make_shared<StopRequest>();
  {
    ArmedStop armed(armed_then_asked, count);
    EXPECT_TRUE(armed);
    armed_then_asked->request();
    armed_then_asked->request();
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(armed.disarm()) << "the work must learn that its cancel went out";
  }
  EXPECT_TRUE(armed_then_asked->requested());

  cancels = 0;
  auto asked_first = std::make_shared<StopRequest>();
  asked_first->request();
  {
    ArmedStop armed(asked_first, count);
    EXPECT_FALSE(armed);
    EXPECT_FALSE(armed.disarm());
  }
  EXPECT_EQ(cancels, 0);

  auto asked_after = std::make_shared<StopRequest>();
  {
    ArmedStop armed(asked_after, count);
    EXPECT_FALSE(armed.disarm());
  }
  asked_after->request();
  EXPECT_EQ(cancels, 0) << "a cancel ran after its work had moved on";

  // Nobody can ask: nothing to arm, and the work goes on.
  EXPECT_TRUE(ArmedStop(nullptr, count));
}

// Work left until an answer has gone out starts once the shell says so,
// in the order it was left, on the thread that says it; left afterwards,
// or on no shell, it starts at once; left on a shell that never says, it
// starts when the last owner lets go.
TEST(AfterAnswer, WorkStartsOnceTheAnswerIsOut) {
  std::vector<std::string> done;
  auto note = [&done](std::string what) { return [&done, what] { done.push_back(what); }; };

  auto shell = std::make_shared<AfterAnswer>();
  AfterAnswer::leave(shell, note("history"));
  AfterAnswer::leave(shell, note("reset"));
  EXPECT_TRUE(done.empty());
  shell->answered();
  EXPECT_EQ(done, (std::vector<std::string>{"history", "reset"}));
  AfterAnswer::leave(shell, note("late"));
  EXPECT_EQ(done.back(), "late");
  shell->answered();  // a second word starts nothing again
  EXPECT_EQ(done.size(), 3u);

  done.clear();
  AfterAnswer::leave(nullptr, note("no shell"));
  EXPECT_EQ(done, (std::vector<std::string>{"no shell"}));

  done.clear();
  auto silent = std::make_shared<AfterAnswer>();
  AfterAnswer::leave(silent, note("kept"));
  EXPECT_TRUE(done.empty());
  silent.reset();
  EXPECT_EQ(done, (std::vector<std::string>{"kept"}));
}

// A shell that starts the work elsewhere gets all of it as one piece,
// which starts it in its order; with nothing waiting it gets nothing, and
// work left afterwards starts at once, as on any shell that has said so.
TEST(AfterAnswer, AShellCanHandTheWaitingWorkOnAsOnePiece) {
  std::vector<std::string> done;
  auto note = [&done](std::string what) { return [&done, what] { done.push_back(what); }; };
  std::vector<AfterAnswer::Work> handed;
  auto hand_on = [&handed](AfterAnswer::Work work) { handed.push_back(std::move(work)); };

  auto shell = std::make_shared<AfterAnswer>();
  AfterAnswer::leave(shell, note("history"));
  AfterAnswer::leave(shell, note("reset"));
  shell->answered(hand_on);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(done.empty()) << "the work started before the shell ran what it was handed";
  handed.front()();
  EXPECT_EQ(done, (std::vector<std::string>{"history", "reset"}));
  AfterAnswer::leave(shell, note("late"));
  EXPECT_EQ(done.back(), "late");
  shell->answered(hand_on);
  EXPECT_EQ(handed.size(), 1u);

  auto idle = std::make_shared<AfterAnswer>();
  idle->answered(hand_on);
  EXPECT_EQ(handed.size(), 1u) << "nothing waited, yet work was handed over";
}

}  // namespace
}  // namespace rz
