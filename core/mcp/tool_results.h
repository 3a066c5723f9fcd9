// Statement results as a model should read them: column names instead of
// column records, a bounded number of rows or documents, long cells cut,
// and counts that say how much was left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rz {

// "1 {one}" when n is 1, else "{n} {many}": the English counts of summaries.
std::string count_phrase(std::uint64_t n, std::string_view one, std::string_view many);

// At most `limit` characters (Unicode scalar values), with "…" when some
// were cut; never splits a character.
std::string clip_text(std::string_view text, std::size_t limit);
// A string of more than 400 characters is cut to 400; any other value
// whose compact JSON text passes 2000 bytes becomes that text as a string,
// cut to 2000 characters; the rest is unchanged.
Json clip_cell(const Json& cell);
// One run of the agent's shell for the model: trailing white space
// removed, and past 30000 characters the first 20000 and the last 7500
// with a note of how many were cut between them.
std::string clip_shell_output(std::string_view text);

// One result object (as QueryResult::to_json writes it) cut to `cap` rows
// or documents. A result with both rows and documents keeps a flag for
// each: "truncated" after "rowCount", "docsTruncated" after "docCount".
Json shape_tool_result(const Json& result, std::uint64_t cap);
Json shape_tool_results(const Json& results, std::uint64_t cap);

// Per result the length of "rows", else of "docs", else 0; a result given
// as text is counted in its text.
std::uint64_t sum_rows(const Json& results);
// Per result "affected" when it is a non-negative integer, else the larger
// of the lengths of "rows" and "docs".
std::uint64_t sum_affected(const Json& results);

}  // namespace rz
