// The PostgreSQL built-ins the stricter reading of an agent's read knows by
// name, each once, with its verdict: the functions (and views) whose call
// changes state, runs text, shows the server's files or reads through the
// text search configuration, the volatile ones that only read, and the
// statements, by their parse node, that change the session. A name of no
// row is judged by the server's catalog alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rz::sql {

enum class PgBuiltinVerdict : std::uint8_t {
  // Changes something a read-only transaction does not stop, or that the
  // session keeps: large objects, notifications, advisory locks,
  // sequences, backend signals, statistics, configuration, replication,
  // backups.
  ChangesState,
  // Runs SQL handed to it as text, or reads relations and runs types' code
  // named by a value (a regclass, a schema's or a type's name): what it
  // runs is not in the statement's tree.
  RunsText,
  // Shows the server's own files and their settings (a function or a
  // view): not a plain read for an agent, whose reads a person never sees.
  ShowsFiles,
  // Reads through the text search configuration, whose parser and
  // dictionaries may be code of the database's own.
  TextSearch,
  // Marked volatile by the catalog, yet only reads (or reads the clock or
  // the random generator).
  VolatileRead,
  // A statement node (VariableSetStmt, FetchStmt, ...) that changes the
  // session or the transaction.
  ChangesSession,
};

struct PgBuiltin {
  std::string_view name;  // as the server spells it (case matters)
  PgBuiltinVerdict verdict;
};

// Every named built-in, sorted by name, each once.
std::span<const PgBuiltin> pg_builtins();
// The families named by a prefix (lo_, pg_advisory_, ...): every name that
// starts with one takes its verdict, unless it has a row of its own.
std::span<const PgBuiltin> pg_builtin_families();
// The verdict of a name as the parse tree decodes it (a quoted name keeps
// its case); none for a name of no row and no family.
std::optional<PgBuiltinVerdict> pg_builtin_verdict(std::string_view name);

// The server's own functions count as its own only while the database
// holds them as the server shipped them: a superuser may replace a
// built-in's body, make it volatile or give an aggregate another final
// function under the same id. Each major version has a table of them
// (engines/sql/data/pg<major>_builtins.txt), kept here as its count and
// digest.
struct PgShipped {
  int major;
  std::size_t count;
  std::string_view digest;
};
// The table of a major version, or none.
std::optional<PgShipped> pg_shipped(int major);
// The table's lines as the server reads them from its catalog: one row
// each, column "line".
const char* pg_shipped_lines_sql();
// One row: kind "b", name the server_version_num, detail the count of the
// lines and body their digest.
const std::string& pg_shipped_sql();

}  // namespace rz::sql
