// The structure of one MySQL or MariaDB table or view as one JSON object:
// its kind, storage engine, columns, indexes, the server's CREATE text, the
// stored routines of its database, its triggers and its row count.
//
// Everything comes from catalog statements (information_schema, SHOW CREATE
// TABLE, one COUNT) run one after another through the engine's internal
// fetch; nothing is kept between calls. Names reach the statements only as
// hex string literals (catalog filters) or backtick-quoted identifiers (the
// two statements that name the object itself).
//
// Catalog cells are passed on as the server gives them, so MySQL and
// MariaDB answers differ where their catalogs do: MariaDB quotes literal
// column defaults ('ab'), writes a nullable column's default as the text
// NULL and shows a JSON column as longtext with a json_valid CHECK in its
// CREATE text; MySQL 8 gives defaults unquoted, null for "no default", and
// may list functional key parts, which have no column name and are shown as
// "(expression)". Generation expressions and CHECK constraints appear in
// the CREATE text on both.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "engines/errors.h"

namespace rz {

struct MySqlEngine;

// One row of the grouped parameter statement: a routine's name, its routine
// type (FUNCTION or PROCEDURE) and its parameter list text.
struct RoutineParams {
  std::string name;
  std::string type;
  std::string params;
  bool operator==(const RoutineParams&) const = default;
};

// The entry of one parameter row (keys "name", "type", "params", each read
// with cell_text); none when any of the three is missing or null.
std::optional<RoutineParams> routine_params_row(const Json& row);

// The description of `name` (a table or view exactly as stored) in
// `database`, or in the connection's own database when `database` is empty.
// Errors: Query "no database selected", Query "table {db}.{name} not found",
// or the error of the object, column, index or CREATE statement unchanged.
// The routine, parameter, trigger and count statements are best effort.
Task<EngineResult<Json>> mysql_describe(std::shared_ptr<MySqlEngine> engine, std::string database,
                                        std::string name);

// Where a description reads its rows from. `fetch` runs one statement and
// answers its rows as objects keyed by lower-case column names. The task it
// returns must not refer to the function object itself: an abandoned count
// may still be running after the description has returned.
struct MySqlCatalog {
  using Fetch = std::function<Task<EngineResult<std::vector<Json>>>(std::string sql)>;
  Fetch fetch;
  // The database named in the connection's settings, if any.
  std::optional<std::string> default_database;
  // The server is MariaDB: per-statement settings use SET STATEMENT ... FOR
  // there, and optimizer hints on MySQL.
  bool mariadb = false;
  // How long the exact row count may take before the estimate stands.
  std::chrono::milliseconds count_limit{3000};
};

// mysql_describe over any catalog source (the engine binding above, or
// recorded rows in tests).
Task<EngineResult<Json>> mysql_describe_catalog(MySqlCatalog catalog, std::string database,
                                                std::string name);

}  // namespace rz
