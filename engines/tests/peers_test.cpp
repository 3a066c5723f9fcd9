// A missing test server skips a test on a developer's machine and fails it
// under CI.
#include "engines/tests/peers.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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

void needs_servers() { RZ_REQUIRE_PEERS(peers); }

TEST(MissingPeer, FailsUnderCi) {
  ScopedEnv ci("CI", "true");
  ScopedEnv dir("RZ_PEERS_DIR", nullptr);
  EXPECT_TRUE(under_ci());
  EXPECT_FATAL_FAILURE(needs_servers(), "CI=true: a missing test server is a failure");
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
