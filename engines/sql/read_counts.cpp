#include "engines/sql/read_counts.h"

namespace rz::sql {

namespace counted {
std::atomic<std::uint64_t> runs[kReaders]{};
}  // namespace counted

ReadCounts read_counts() {
  using namespace counted;
  auto at = [](Reader r) { return runs[r].load(std::memory_order_relaxed); };
  return {at(split), at(tokenize), at(classify), at(parse), at(redis), at(mongo), at(elastic)};
}

}  // namespace rz::sql
