// Work split into parts: every part runs exactly once however many calls
// share the helpers at once, a call returns only once all its parts have
// ended, and a part's exception comes out of the call after the others
// have ended; work handed over for later runs once, on a helper.
#include "engines/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace rz {
namespace {

TEST(RunParts, EveryPartRunsOnceAndHasEndedOnReturn) {
  // Several callers at once, with more parts than helpers and parts of
  // uneven length, so that helpers come to calls already done.
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&wrong, t] {
      for (std::size_t parts : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{40}}) {
        for (int round = 0; round < 50; ++round) {
          std::vector<int> runs(parts, 0);  // each written by its part alone
          run_parts(parts, [&](std::size_t k) {
            if ((k + t + round) % 5 == 0)
              std::this_thread::sleep_for(std::chrono::microseconds(50));
            ++runs[k];
          });
          for (int n : runs)
            if (n != 1) ++wrong;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  run_parts(0, [](std::size_t) { FAIL() << "no part to run"; });
}

TEST(RunParts, AFailedPartIsThrownOnceAllHaveEnded) {
  std::atomic<int> ended{0};
  try {
    run_parts(8, [&](std::size_t k) {
      if (k == 3) throw std::runtime_error("part 3 failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++ended;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "part 3 failed");
  }
  EXPECT_EQ(ended.load(), 7);
}

// Work handed over for later runs once each, off the caller's thread when
// there are helpers, behind a job that throws too; the caller never waits.
TEST(RunLater, EachJobRunsOnceOnAHelper) {
  ASSERT_GT(parallel_width(), 1u) << "this machine runs no parts side by side";
  run_later([] { throw std::runtime_error("dropped"); });
  constexpr int kJobs = 200;
  // Shared with the jobs, which may still be ending after the wait.
  struct Seen {
    std::atomic<int> runs{0}, here{0};
    std::promise<void> all;
  };
  auto seen = std::make_shared<Seen>();
  auto all = seen->all.get_future();
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < kJobs; ++i) {
    run_later([seen, caller] {
      if (std::this_thread::get_id() == caller) ++seen->here;
      if (++seen->runs == kJobs) seen->all.set_value();
    });
  }
  ASSERT_EQ(all.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(seen->runs.load(), kJobs);
  EXPECT_EQ(seen->here.load(), 0);
}

}  // namespace
}  // namespace rz
