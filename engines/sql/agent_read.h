// The stricter reading of a SQL read that an agent or an outside client
// sends.
//
// A person's text is judged by the classifier alone (classify.h). Text from
// an agent or an outside client is also read the way the server will run
// it, never by its spelling: on PostgreSQL from the parser's tree, where
// escapes are decoded and qualified names split; on MySQL from the tokens
// under every reading mode a session could be in (ANSI_QUOTES and
// NO_BACKSLASH_ESCAPES, on and off), so no mode can make the server see a
// call that we took for a string.
//
// Such a read holds nothing that changes the session or the transaction
// (SET, RESET, BEGIN, COMMIT, SAVEPOINT and the rest are writes), no
// data-modifying statement, INTO clause or locking clause at any depth,
// and reaches only code whose effect is known. On PostgreSQL that is the
// server's own code known to read, judged by the object's identity in the
// catalog and never by its labels, also where the server runs code the
// text does not name (operators and casts picked by type, domain checks,
// types' functions, views, row policies, a.b calls); on MySQL, built-ins
// known to read and stored functions and views whose bodies only read.
// What only the catalog can tell is handed back with the verdict; the
// engine asks its server on the session the read will run on, and
// `judge_catalog` decides from the catalog's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engines/sql/tokenizer.h"

namespace rz::sql {

// A function a statement calls, its name as the server decodes it.
struct FunctionCall {
  std::string schema;  // empty when the call is not qualified; "*": any schema
  std::string name;    // PostgreSQL: as the parser folds it; MySQL: lower case
  bool operator==(const FunctionCall&) const = default;
};

// PostgreSQL: one change to a statement's text: `erase` bytes from `at`
// replaced by `put`. Of the changes at one byte, those of a lower `rank`
// come first: what closes an operand (0), what opens one (1), then the
// rest (2).
struct PgEdit {
  std::size_t at = 0;
  std::size_t erase = 0;
  std::string put;
  std::uint8_t rank = 2;
  bool operator==(const PgEdit&) const = default;
};

// PostgreSQL: a place where the server looks a name up on the search path
// when the statement runs, which the run writes as what its look found.
struct PgSite {
  enum class Kind : std::uint8_t {
    Function,  // a call without a schema: the look's schema goes at `at`
    Type,      // a type name without a schema (`name`: as the look asks)
    Operator,  // an operator without a schema: `edits` write it
               // OPERATOR(pg_catalog.name) with its operands in parentheses
    ByName,    // a comparison the server looks up by name that no text can
               // qualify (`name`: the form, for the refusal)
  };
  Kind kind = Kind::Function;
  std::size_t at = 0;
  std::string name;
  std::vector<PgEdit> edits{};
};

// The stricter reading of one statement.
struct AgentReading {
  std::optional<std::string> write;     // why it is not a read for an agent
  std::vector<FunctionCall> functions;  // calls only the server's catalog can judge
  // PostgreSQL: the operators written (schema when qualified) and the
  // comparisons the server picks by type.
  std::vector<FunctionCall> operators;
  // The tables and views the statement names: a view's (or a row policy's)
  // own calls run too, and only the catalog knows them.
  std::vector<FunctionCall> relations;
  // PostgreSQL: names that call a function of one argument when written
  // a.b with a a row, and the types named in casts and column lists.
  std::vector<std::string> attributes;
  std::vector<std::string> types;
  bool text_search = false;    // reads through the text search configuration
  bool conversion = false;     // converts between encodings
  bool planned_write = false;  // an EXPLAIN of a write, which also plans its defaults
  // A later round: the calls found in definitions the read runs, whose
  // names are the server's own built-ins or their dependencies.
  bool definitions = false;
  // MySQL: the round asks for the stored functions and their parameters
  // although the reading calls none: a round without them found a call in
  // a view's definition.
  bool routines = false;
  // MySQL: the round asks for the views' definitions: a round that asked
  // only for their names found one the reading reads.
  bool views = false;
  // PostgreSQL: each table or view the statement names without a schema,
  // by the byte its name begins at, and the names its WITH queries take:
  // the run puts in front of each (but those) the schema the look found it
  // in, so that a relation made since ahead on the search path is not the
  // one read.
  // A name reaches a WITH query where the statement scopes that query's
  // name (its own body when RECURSIVE, the queries after it, the body of
  // the statement and its subqueries): such a name is not a relation here.
  std::vector<std::pair<std::size_t, std::string>> bare_relations;
  std::vector<std::string> with_names;
  // PostgreSQL: the functions, types and operators the statement names
  // without a schema, and the comparisons it leaves to a lookup by name.
  std::vector<PgSite> sites;
  // The statement of the text this reading is of, from 0.
  std::size_t statement = 0;
  // MySQL: each name written right after another (past an AS), which may
  // be that relation's alias: {the relation's name in lower case, the
  // alias as written}. A relation held with LOCK TABLES is reached under
  // an alias only where the lock names it.
  std::vector<FunctionCall> aliases;
  // MySQL: the names written right after FROM, JOIN, STRAIGHT_JOIN or
  // TABLE (schema when qualified), but DUAL: what the statement reads as
  // a table or view by its name.
  std::vector<FunctionCall> read_names;
  // MySQL, a judgement's output: the names the bodies of the stored
  // functions judged read, each in the schema the server finds it in,
  // which a lock of the read must hold too, and the routines' table
  // (mysql.proc) once a stored function was judged.
  std::vector<FunctionCall> reached;

  bool asks_catalog() const {
    return !functions.empty() || !operators.empty() || !relations.empty() || !attributes.empty() ||
           !types.empty();
  }
};

AgentReading read_for_agent(Dialect dialect, std::string_view statement);

// The catalog query that lists what `reading` asks about, or none when it
// asks nothing. Its rows feed `judge_catalog`.
//   PostgreSQL rows: {"kind", "name", "detail", "body"}: the functions of
//     the called names, the code not the server's own that the read could
//     reach (also through the operators and casts the server picks by
//     type, the types' own functions and checks, and the views, row
//     policies, indexes and constraints of the relations read), relations
//     whose reading runs such code (foreign tables), and the definitions
//     of the views, policies and domains read, for the built-ins they call
//     (see pg_catalog_query).
//   MySQL rows: the server's database and version, and the stored
//     functions, their parameters and the views of every schema the text
//     and what it reaches name, with their bodies (kinds d, r, p, v; see
//     agent_read_mysql.cpp); the functions and parameters only when the
//     reading calls a function or asks for them (`routines`), the views'
//     definitions only when a round found a view the reading reads
//     (`views`), their names (kind t) otherwise; a round that asks
//     nothing but which of the relations read are views has no d row,
//     its t rows carrying the database and version; and when every name
//     it reads is bare, it only lists the views of the session's
//     database (SHOW FULL TABLES: the first column of each row)
std::optional<std::string> catalog_query(Dialect dialect, const AgentReading& reading);
// MySQL: whether a catalog query only lists the session database's views.
// A session without a database has none: its answer is no rows.
bool mysql_lists_views(std::string_view catalog_query);

// MySQL: the query whose rows ({"schema", "name"}) are the tables, views
// and sequences among `names` (a bare name in the session's database, in
// any case of its letters), leaving out information_schema, which is no
// one's to lock; none when nothing is asked.
std::optional<std::string> mysql_relations_query(const std::vector<FunctionCall>& names);

// MySQL: the LOCK TABLES ... READ statement that holds the relations
// `held` (rows of mysql_relations_query), each also under every alias of
// `aliases` that its name is written with and that no other entry takes,
// waiting at most `wait_seconds` for another session's lock.
std::string mysql_lock_statement(const std::vector<FunctionCall>& held,
                                 const std::vector<FunctionCall>& aliases, double wait_seconds);

// Why the calls of `reading` may change something, judged from the rows of
// its catalog query; none when every call it could judge only reads. The
// calls found in the definitions of views and policies it reads, which
// the next round of the catalog must judge, go to `follow_up`.
std::optional<std::string> judge_catalog(Dialect dialect, const AgentReading& reading,
                                         const std::vector<Json>& rows,
                                         AgentReading* follow_up = nullptr);

// PostgreSQL: what the rows of a catalog round resolve the read's names
// to, added to `schemas` as {key, quoted schema}: each relation (kind "n":
// the name as the round asks for it), and as keys of their own the
// schemas of the functions of each called name ("()" and the name; the
// schema empty when there are several), of each type named (kind "y":
// "::" and the name as asked), the schemas other than pg_catalog that
// hold operators of each name the read could use ("op:" and the name),
// and whether roles other than superusers may make objects in a schema of
// the search path other than pg_catalog ("open").
void pg_gather_schemas(const std::vector<Json>& rows,
                       std::vector<std::pair<std::string, std::string>>& schemas);

// PostgreSQL: the changes that make the text `reading` is of run on what
// its look found (last byte first): the schema of `schemas` in front of
// each relation, function and type it names without one, and each
// operator written OPERATOR(pg_catalog.…) with its operands in
// parentheses, once the changed text is checked to read as the same
// statement. None, with the reason in `why`, when the read must wait for
// a person: a relation the look found no relation for (one made since
// would be read unjudged), or, where roles other than superusers may make
// objects on the search path, a name or comparison that cannot be held to
// what the look found.
using PgQualifiers = std::vector<PgEdit>;
std::optional<PgQualifiers> pg_relation_qualifiers(
    std::string_view text, const AgentReading& reading,
    const std::vector<std::pair<std::string, std::string>>& schemas, std::string* why);
// `text` with `qualifiers` made.
std::string pg_apply_qualifiers(std::string_view text, const PgQualifiers& qualifiers);

// PostgreSQL: why the server's own functions may not be what the server
// shipped, judged from the one row of pg_shipped_sql() (pg_builtins.h):
// a version without a table, or functions whose lines are not the
// table's; none when they are as shipped.
std::optional<std::string> pg_judge_shipped(const std::vector<Json>& rows);

// Whether a statement changes how the server reads the text after it:
// PostgreSQL's standard_conforming_strings and backslash_quote (or every
// setting at once), MySQL's sql_mode and the connection's character set.
bool changes_reading_mode(Dialect dialect, std::string_view statement);

// The schemas a PostgreSQL session's search path names, as the server
// reads the setting ("$user" the role, pg_temp the session's temporary
// schema when it has one; names of no schema left out): a query of rows
// (oid, o), o the place in the setting. Unlike current_schemas() it never
// makes the temporary schema, so it assigns no transaction id.
const char* pg_search_path_sql();

// Whether a PostgreSQL statement calls a function that runs SQL handed to
// it as text (query_to_xml, dblink and the like), by the decoded name; a
// text the parser refuses counts when it mentions one.
bool pg_runs_sql_text(std::string_view statement);

// The read-only guard's test on PostgreSQL's tree, with names decoded:
// the refusal text, or none. Texts without a quoted name, and texts the
// parser refuses, are left to the guard's word test.
std::optional<std::string> pg_guard_on_tree(std::string_view statement);

}  // namespace rz::sql
