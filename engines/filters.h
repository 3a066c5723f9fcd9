// Table filters and SQL literals: the quoted table reference and the WHERE
// clause of the table view, built from per-column filters that a person
// sets, and the literal makers that every statement built from outside
// values uses (filters here, catalog queries in the SQL engines).
//
// Values never reach SQL text except through these makers; names only
// through quote_ident. Literals are written so that they read the same
// whatever the session's string settings: a PostgreSQL value holding a
// backslash becomes an E'' literal with its backslashes doubled (safe with
// standard_conforming_strings on or off), a MySQL one a hex literal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/errors.h"
#include "engines/model.h"
#include "engines/sql/literals.h"
#include "engines/sql/tokenizer.h"

namespace rz {

struct Filter {
  std::string column;
  std::string op;
  std::string value;
  std::string value2;
};

// What the table-rows request gives this unit.
struct TableRequest {
  std::optional<std::string> schema;
  std::string table;
  std::vector<Filter> filters;
  EngineKind kind = EngineKind::MySql;
};

// MySQL or PostgreSQL; Unsupported "table data is for MySQL / PostgreSQL" otherwise.
EngineResult<sql::Dialect> table_data_dialect(EngineKind kind);
EngineResult<std::string> quote_ident_for(EngineKind kind, std::string_view name);
EngineResult<std::string> table_ref(const TableRequest& request);
// "\nWHERE " + conditions joined by "\n  AND ", or empty when none applies.
EngineResult<std::string> filter_where(const TableRequest& request);
// Query "a filter value can't contain a NUL character" for a NUL byte.
EngineResult<std::string> filter_literal(EngineKind kind, std::string_view value);

// The IN-list literals of a comma-separated value: pieces trimmed, empty
// pieces skipped, each made into a literal by `literal`; the first failure
// ends the list.
using LiteralMaker = std::function<EngineResult<std::string>(std::string_view)>;
EngineResult<std::vector<std::string>> split_value_list(std::string_view text,
                                                        const LiteralMaker& literal);

}  // namespace rz
