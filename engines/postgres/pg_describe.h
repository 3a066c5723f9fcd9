// The structure of one PostgreSQL relation, read from the catalogs: its
// kind, columns, indexes, a CREATE text, the routines of its schema, its
// triggers and its row count, as one JSON object.
//
// PostgreSQL has no ready CREATE TABLE text, so one is assembled here from
// column lines, constraint lines, the indexes that no constraint owns and
// the table comment. Every catalog statement is a read run through the
// internal fetch, one after another; values reach the statements only as
// quoted literals, decimal object ids or quoted identifiers.
//
// The steps that turn catalog rows into the answer are plain functions over
// rows (JSON objects keyed by column name), so they can be checked without a
// server; `pg_describe_via` runs the whole description over any fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "engines/errors.h"

namespace rz {

struct PgEngine;

// ---- column description ----

// The column names that carry a key mark: every primary-key column; the
// column of each one-column unique index; the first column of every other
// index (non-unique, or unique over several columns).
struct PgKeyColumns {
  std::vector<std::string> primary;
  std::vector<std::string> unique;
  std::vector<std::string> indexed;
};

// One column object per catalog row (keys name, type, nullable, dflt, cmt,
// ident, gen; any may be missing), in row order, as a JSON array of
// {"name", "type", "nullable", "default", "key", "comment", "extra"}; and one
// CREATE TABLE column line per row appended to `lines`. Never fails.
Json describe_pg_columns(const std::vector<Json>& rows, const PgKeyColumns& keys,
                         std::vector<std::string>& lines);

// ---- the steps of a description, over catalog rows ----

// The (schema, table) pairs to look up, in order: (before the first dot,
// after it) when the name has a dot, then always ("public", the whole name).
std::vector<std::pair<std::string, std::string>> pg_name_candidates(std::string_view name);

// "<quoted schema>.<quoted table>".
std::string pg_qualified_name(std::string_view schema, std::string_view table);

// The index objects of the index rows (keys name, uniq, pk, am, def, cols,
// con), in row order, and the key marks they give the columns.
struct PgIndexes {
  Json objects = Json::array();
  PgKeyColumns keys;
};
PgIndexes pg_index_objects(const std::vector<Json>& rows);

// "CREATE [MATERIALIZED] VIEW <qualified> AS\n<view query>" from the rows of
// the view-definition statement (key def).
std::string pg_view_definition(bool materialized, std::string_view qualified,
                               const std::vector<Json>& def_rows);

// "CREATE TABLE <qualified> (\n<lines>\n);" with the column lines, then one
// line per constraint row (keys name, def); then each index that no
// constraint owns as its CREATE INDEX text; then the table comment from the
// comment rows (key c) when there is one.
std::string pg_table_definition(std::string_view qualified, std::vector<std::string> column_lines,
                                const std::vector<Json>& constraint_rows,
                                const std::vector<Json>& index_rows,
                                const std::vector<Json>& comment_rows);

// {"name", "type", "params", "definition"} per routine row.
Json pg_routine_objects(const std::vector<Json>& rows);
// {"name", "timing", "event", "definition"} per trigger row.
Json pg_trigger_objects(const std::vector<Json>& rows);

// The planner's estimate from the rows of the estimate statement (key est):
// -1.0 when the cell is not a number (the server's own mark for a table
// never analysed).
double pg_estimate_value(const std::vector<Json>& rows);
// The estimate as a row count: none below 0, truncated toward zero and
// saturating at the largest unsigned value.
std::optional<std::uint64_t> pg_known_estimate(double estimate);
// Estimates below this (and unknown ones) are replaced by an exact count.
inline constexpr double kPgExactCountBelow = 100000.0;

// ---- catalog statements ----

std::string pg_lookup_sql(std::string_view schema, std::string_view table);
std::string pg_columns_sql(std::uint64_t oid);
std::string pg_indexes_sql(std::uint64_t oid);
std::string pg_view_sql(std::uint64_t oid);
std::string pg_constraints_sql(std::uint64_t oid);
std::string pg_table_comment_sql(std::uint64_t oid);
std::string pg_routines_sql(std::string_view schema);
std::string pg_triggers_sql(std::uint64_t oid);
std::string pg_estimate_sql(std::uint64_t oid);
std::string pg_count_sql(std::string_view qualified);

// ---- the description ----

// Runs one catalog statement and answers its rows.
using PgCatalogFetch = std::function<Task<EngineResult<std::vector<Json>>>(std::string sql)>;

// How long the exact count may take before the estimate stands.
inline constexpr std::chrono::milliseconds kPgCountTimeLimit{3000};

// The description of `name` (a relation, optionally "schema.relation") over
// `fetch`. A relation that no candidate names is Query "relation <name> not
// found"; failures of the lookup, column, index, definition and estimate
// statements end the call with their error; the routine, trigger and count
// statements are best effort. A count still running at `count_limit` is
// abandoned (its task is stopped) and the estimate stands. `count`, when
// given, runs the count instead of `fetch`: counting reads the relation
// itself, its row policies and a foreign table's handler, so an agent's
// description counts through an agent's judged read, whose refusal leaves
// the estimate.
Task<EngineResult<Json>> pg_describe_via(PgCatalogFetch fetch, std::string name,
                                         std::chrono::milliseconds count_limit = kPgCountTimeLimit,
                                         PgCatalogFetch count = {});

// The description of `name` in `database` (empty: the connection's own),
// every statement run through the engine's internal fetch, the count
// through `count` when given.
Task<EngineResult<Json>> pg_describe(std::shared_ptr<PgEngine> engine, std::string database,
                                     std::string name, PgCatalogFetch count = {});

}  // namespace rz
