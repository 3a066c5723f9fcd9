// What a test does when a server it needs is not there: it skips on a
// developer's machine, and it fails under CI (CI=true), so that a CI run
// cannot pass with the server tests quietly skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace rz::testing {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace rz::testing

// Ends the current test (or its SetUp) for want of a server; `why` is a
// stream expression, as for GTEST_SKIP().
#define RZ_MISSING_PEER(why)                                             \
  do {                                                                   \
    if (::rz::testing::under_ci()) {                                     \
      FAIL() << why << " (CI=true: a missing test server is a failure)"; \
    } else {                                                             \
      GTEST_SKIP() << why;                                               \
    }                                                                    \
  } while (0)
