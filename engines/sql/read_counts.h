// How many times the SQL text readers have run in this process: statement
// splits, tokenizations (of a whole text or of one statement), the
// classifier's verdicts on statements and PostgreSQL parses, and the
// readings of whole Redis, MongoDB and Elasticsearch texts (the command
// lines judged, the shell text parsed, the console text parsed). Tests and
// benchmarks read them around one call to see how often the call read its
// text; nothing in the program depends on them.
#pragma once

#include <atomic>
#include <cstdint>

namespace rz::sql {

struct ReadCounts {
  std::uint64_t splits = 0;
  std::uint64_t tokenizations = 0;
  std::uint64_t classifications = 0;
  std::uint64_t parses = 0;
  std::uint64_t redis = 0;
  std::uint64_t mongo = 0;
  std::uint64_t elastic = 0;

  ReadCounts operator-(const ReadCounts& earlier) const {
    return {splits - earlier.splits,
            tokenizations - earlier.tokenizations,
            classifications - earlier.classifications,
            parses - earlier.parses,
            redis - earlier.redis,
            mongo - earlier.mongo,
            elastic - earlier.elastic};
  }
  bool operator==(const ReadCounts&) const = default;
};

ReadCounts read_counts();

namespace counted {
enum Reader { split, tokenize, classify, parse, redis, mongo, elastic, kReaders };
extern std::atomic<std::uint64_t> runs[kReaders];
inline void once(Reader r) { runs[r].fetch_add(1, std::memory_order_relaxed); }
}  // namespace counted

}  // namespace rz::sql
