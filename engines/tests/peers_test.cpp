// A missing test server skips a test on a developer's machine and fails it
// under CI, and either way ends the test, also from inside a helper.
#include "engines/tests/peers.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace rz::testing {
namespace {

// Sets an environment variable for one scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A helper that needs the servers and goes on when it has them.
bool went_on = false;
void needs_servers() {
  RZ_REQUIRE_PEERS(peers);
  went_on = true;
}

// What a helper's missing-peer check records, and whether the test would
// have gone on after it: the check ends the test, not only the helper.
struct Ended {
  std::vector<::testing::TestPartResult> results;
  bool stopped = false;
};
Ended run_helper_test() {
  Ended out;
  ::testing::TestPartResultArray results;
  went_on = false;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    try {
      needs_servers();
      went_on = true;  // the test's own next step
    } catch (const ::testing::AssertionException&) {
      out.stopped = true;
    }
  }
  for (int i = 0; i < results.size(); ++i) out.results.push_back(results.GetTestPartResult(i));
  return out;
}

TEST(MissingPeer, AHelperEndsTheWholeTestSkippedHereAndFailedUnderCi) {
  ScopedEnv dir("RZ_PEERS_DIR", nullptr);
  struct Case {
    const char* ci;
    ::testing::TestPartResult::Type kind;
    const char* text;
  };
  for (const Case& c : {Case{"true", ::testing::TestPartResult::kFatalFailure,
                             "CI=true: a missing test server is a failure"},
                        Case{"false", ::testing::TestPartResult::kSkip, "no test servers"},
                        Case{nullptr, ::testing::TestPartResult::kSkip, "no test servers"}}) {
    SCOPED_TRACE(c.ci ? c.ci : "CI unset");
    ScopedEnv ci("CI", c.ci);
    Ended ended = run_helper_test();
    EXPECT_TRUE(ended.stopped);
    EXPECT_FALSE(went_on);
    ASSERT_EQ(ended.results.size(), 1u);
    EXPECT_EQ(ended.results[0].type(), c.kind);
    EXPECT_NE(std::string(ended.results[0].message()).find(c.text), std::string::npos)
        << ended.results[0].message();
  }
}

TEST(MissingPeer, OnlyCiTrueCounts) {
  for (const char* value : {"false", "1", "TRUE", ""}) {
    ScopedEnv ci("CI", value);
    EXPECT_FALSE(under_ci()) << value;
  }
  ScopedEnv unset("CI", nullptr);
  EXPECT_FALSE(under_ci());
}

}  // namespace
}  // namespace rz::testing
