#include "engines/sql/read_counts.h"

namespace rz::sql {

namespace counted {
std::atomic<std::uint64_t> runs[kReaders]{};
}  // namespace counted

ReadCounts read_counts() {
  using namespace counted;
  return {
      runs[split].load(std::memory_order_relaxed), runs[tokenize].load(std::memory_order_relaxed),
      runs[classify].load(std::memory_order_relaxed), runs[parse].load(std::memory_order_relaxed)};
}

}  // namespace rz::sql
