// The Turkish locale, for tests that show a result does not follow the
// process locale. A desktop toolkit takes the locale from the person's
// settings, and there the C library's case mapping of "i" and "I" is not
// ASCII's: upper-casing "i" there never gives "I", so any keyword matched
// through it fails.
// scripts/setup generates tr_TR.UTF-8; under CI a missing locale fails the
// test rather than skipping it.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <locale>
#include <string>
#include <string_view>

namespace rz::testing {

// Sets the C and C++ global locales to tr_TR.UTF-8 for its lifetime.
class TurkishLocale {
 public:
  TurkishLocale() : saved_c_(std::setlocale(LC_ALL, nullptr)) {
    try {
      saved_cpp_ = std::locale::global(std::locale("tr_TR.UTF-8"));
      active_ = true;
    } catch (const std::runtime_error&) {
      active_ = false;
    }
  }
  ~TurkishLocale() {
    if (active_) std::locale::global(saved_cpp_);
    std::setlocale(LC_ALL, saved_c_.c_str());
  }
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;
  bool active() const { return active_; }

 private:
  std::string saved_c_;
  std::locale saved_cpp_;
  bool active_ = false;
};

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace rz::testing

// Declares `var`, a TurkishLocale held to the end of the test; skips the
// test when the locale is missing, or fails it under CI.
#define RZ_UNDER_TURKISH_LOCALE(var)                                                       \
  ::rz::testing::TurkishLocale var;                                                        \
  if (!var.active()) {                                                                     \
    if (::rz::testing::under_ci()) FAIL() << "tr_TR.UTF-8 is missing (see scripts/setup)"; \
    GTEST_SKIP() << "tr_TR.UTF-8 is not installed (see scripts/setup)";                    \
  }
