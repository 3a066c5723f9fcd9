// The timing helpers of the benchmarks: elapsed milliseconds and the median
// of a run's samples.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace rz::bench {

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The middle sample (the upper one of an even count); 0 without samples.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace rz::bench
