// The streaming JSON writer of a QueryResult: the text a large result goes
// out as, written straight from the rows.
#pragma once

#include <string>

#include "base/json.h"
#include "engines/cells.h"

namespace rz {

// Appends the compact JSON text of `r` to `out`, byte for byte what
// to_text(r.to_json()) gives, without building the JSON tree first: large
// results go to text at a fraction of the memory and time.
void write_query_result_json(const QueryResult& r, std::string& out);
std::string query_result_json_text(const QueryResult& r);
// Appends the compact JSON text of one value (the writer the above uses).
void write_json_value(const Json& v, std::string& out);

}  // namespace rz
