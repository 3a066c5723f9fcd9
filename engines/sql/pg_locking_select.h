// A quick reading of the commonest locking query, a plain SELECT ending in
// FOR UPDATE or FOR SHARE, that settles what PostgreSQL's parser would make
// of it without running the parser.
#pragma once

#include <string_view>

namespace rz::sql {

// Whether PostgreSQL's parser reads `text` as exactly one SELECT statement
// with a locking clause of its own and neither a WITH nor an INTO clause.
// False when the text is anything else or the reading is unsure: it reads
// a strict subset of the grammar (plain names that are no keyword, integer
// and plain string constants, a few operators, calls, joins with ON, the
// clauses up to LIMIT and OFFSET), so a true answer is what the parser
// would say too.
bool pg_plain_locking_select(std::string_view text);

}  // namespace rz::sql
