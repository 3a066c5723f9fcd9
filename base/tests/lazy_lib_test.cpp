#include "base/lazy_lib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#if defined(__x86_64__)
extern "C" {
double rz_probe_mix(int a, double b, const char* c, long d, float e, int f, int g, double h,
                    double i, double j, double k, double l, double m, double n, double o, long p);
double rz_probe_sum(int count, ...);
int rz_probe_twice(int v);
}

RZ_LAZY_LIBRARY(probe, RZ_LAZY_PROBE, 3, "rz_probe_mix", "rz_probe_sum", "rz_probe_twice")
RZ_LAZY_FUNCTION(probe, 0, rz_probe_mix)
RZ_LAZY_FUNCTION(probe, 1, rz_probe_sum)
RZ_LAZY_FUNCTION(probe, 2, rz_probe_twice)

namespace rz {
namespace {

bool probe_loaded() {
  void* h = ::dlopen(RZ_LAZY_PROBE, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

// The library comes in with the first call from any of several threads at
// once, every call reaches it with all its arguments (registers of both
// classes, the stack, a variadic call's count), and later calls go
// straight there.
TEST(LazyLibrary, LoadsOnFirstCallAndPassesEveryArgument) {
  ASSERT_FALSE(probe_loaded());

  std::vector<std::thread> threads;
  std::vector<int> twice(16);
  for (int t = 0; t < 16; ++t) threads.emplace_back([&twice, t] { twice[t] = rz_probe_twice(t); });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(twice[t], 2 * t);
  EXPECT_TRUE(probe_loaded());

  // Each value a different power of two, so that a lost or swapped one shows.
  const double mixed = rz_probe_mix(1, 2, "\x04", 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096,
                                    8192, 16384, 32768);
  EXPECT_EQ(mixed, 65535);
  EXPECT_EQ(rz_probe_sum(3, 0.5, 1.25, 2.0), 3.75);
  EXPECT_EQ(rz_probe_sum(0), 0);
}

}  // namespace
}  // namespace rz
#endif
