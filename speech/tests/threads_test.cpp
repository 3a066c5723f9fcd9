// The speech engine's threads: a piece of work is inside the process's
// work gate until it ends and is ended by the census's stop; a sweep holds
// the gate only while it sweeps and wakes at once when the census asks.
#include "speech/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/exec.h"
#include "base/stop.h"
#include "base/work_gate.h"
#include "tests/support/eventually.h"

namespace rz::speech {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(SpeechThreads, WorkIsInsideTheGateUntilTheCensusEndsIt) {
  const std::size_t before = process_work().inside();
  StopToken asked;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(start_speech_work(
      "speech-test", [asked] { asked.stop(); },
      [asked, &ended] {
        (void)asked.wait_for(1min);
        ended = true;
      }));
  EXPECT_TRUE(eventually([&] { return process_work().inside() == before + 1; }));
  EXPECT_FALSE(ended);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(background::end_all(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(process_work().inside(), before);
}

TEST(SpeechThreads, ASweepRunsUntilItSaysNoAndSleepsOutsideTheGate) {
  std::atomic<int> sweeps{0};
  ASSERT_TRUE(start_speech_sweep("speech-test", 1ms, [&sweeps] { return ++sweeps < 3; }));
  EXPECT_TRUE(eventually([&] { return sweeps == 3; }));

  // A sweep a long way from its next turn holds no pass, and the census's
  // stop wakes it rather than waiting for the turn.
  const std::size_t before = process_work().inside();
  ASSERT_TRUE(start_speech_sweep("speech-test", 1h, [] { return true; }));
  EXPECT_EQ(process_work().inside(), before);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(background::end_all(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(sweeps, 3);
}

}  // namespace
}  // namespace rz::speech
