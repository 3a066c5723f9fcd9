// Statement results as a model should read them: column names instead of
// column records, a bounded number of rows or documents, long cells cut,
// and counts that say how much was left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rz {

// "1 {one}" when n is 1, else "{n} {many}": the English counts of summaries.
std::string count_phrase(std::uint64_t n, std::string_view one, std::string_view many);

// One result object (as QueryResult::to_json writes it) cut to `cap` rows
// or documents.
Json shape_tool_result(const Json& result, std::uint64_t cap);
Json shape_tool_results(const Json& results, std::uint64_t cap);

// Per result the length of "rows", else of "docs", else 0.
std::uint64_t sum_rows(const Json& results);
// Per result "affected" when it is a non-negative integer, else the larger
// of the lengths of "rows" and "docs".
std::uint64_t sum_affected(const Json& results);

}  // namespace rz
