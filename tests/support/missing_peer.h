// What a test does when a server or program it needs is not there: it skips
// on a developer's machine, and it fails under CI (CI=true), so that a CI
// run cannot pass with the server tests quietly skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace rz::testing {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Records the skip (or, under CI, the failure) and ends the test where it
// stands, also from inside a helper function, a fixture's SetUp or a
// lambda: the exception is the one Google Test takes as "already reported"
// and ends the current test, or its SetUp, with.
[[noreturn]] inline void missing_peer(const char* file, int line, const std::string& why) {
  const bool ci = under_ci();
  const auto kind =
      ci ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
  const std::string message = ci ? why + " (CI=true: a missing test server is a failure)" : why;
  ::testing::internal::AssertHelper(kind, file, line, message.c_str()) = ::testing::Message();
  throw ::testing::AssertionException(::testing::TestPartResult(kind, file, line, message.c_str()));
}

}  // namespace rz::testing

// Ends the current test (or its SetUp) for want of a server, wherever it is
// used; `why` is a stream expression, as for GTEST_SKIP().
#define RZ_MISSING_PEER(why) \
  ::rz::testing::missing_peer(__FILE__, __LINE__, (::testing::Message() << why).GetString())
