// The catalog's answers that agents' reads on PostgreSQL were judged from,
// kept per engine for as long as what the database itself made stays as it
// was.
//
// The rows of the reading's catalog query depend only on the catalog and on
// who asks from where: the database, the role, the search path. The
// fingerprint, asked in the exchange that begins the read's read-only
// transaction, names all of that: the database and the role quoted, the
// ids of the schemas the search path names (as the server reads the
// setting, "$user" the role, pg_temp the session's temporary schema) and
// the session's temporary schema, so that no two paths share a key; and
// over the catalogs that hold what a read can reach (functions, aggregates,
// types, operators, casts, relations and their columns, defaults,
// constraints, inheritance, policies, rules, operator classes and their
// members, access methods, schemas, conversions, text search parsers and
// templates), the count of the rows the database made (ids from 16384 on,
// every row of the functions and aggregates, whose built-ins a superuser
// may replace in place) and a sum of 64-bit hashes of each row's id, the
// transaction that wrote it and its catalog. Any change to such a row
// writes a new row version under a new transaction, so the sum moves; an
// answer is used only under the fingerprint it was given under. Every name
// in the fingerprint's text is qualified, every operator pg_catalog's, and
// no value goes through a cast a user could make, so that neither a search
// path nor an admin can put code of the database's own into it; nothing in
// it makes the temporary schema or takes a transaction id.
//
// The look and the run see one definition: the tables and views the read
// reaches are locked in ACCESS SHARE mode in the read's own transaction
// (pg_execute), before the guard of a mark or, for a read judged afresh,
// after the look and before the fingerprint is read again, which must not
// have moved. A relation made later on the search path ahead of one the
// read names is not held off by a lock, nor a function or operator made
// to outrank a built-in the read calls, so the statements run with each
// relation, function and type they name without a schema qualified by the
// schema the look (or the kept answer, kinds "n", "f", "y") found it in,
// and each operator written as pg_catalog's (sql::pg_relation_qualifiers).
// A superuser's change in the moment after the second reading (a built-in
// replaced, a cast between the server's types) is not seen.
//
// A fingerprint also comes with its mark: the database, role and search
// path it was read under (as above) and the transaction snapshot of the statement that
// read it (the newest transaction that ended, and those still open). No
// catalog row is written, changed or removed without a transaction id, and
// no transaction ends without changing the snapshot, so while the server
// shows the same mark, every transaction's effects are what they were when
// the fingerprint was read, and the fingerprint holds without being read
// again. A read whose catalog questions all have answers kept under the
// fingerprint of the database's last mark begins with the mark's guard
// instead: a query that fails unless the server's mark is that one. It goes
// out in the read's first exchange, with the statement behind it; a guard
// that fails makes the server skip the statement, and the read is then
// judged the usual way. The mark is stricter than the fingerprint (any
// transaction of the cluster that ends moves it), which only costs a busy
// server that second way.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "engines/errors.h"

namespace rz {

class PgCatalogAnswers {
 public:
  static constexpr std::size_t kKept = 256;

  std::optional<std::vector<Json>> find(std::string_view fingerprint, std::string_view query) const;
  // The oldest answer goes once kKept are kept.
  void keep(std::string_view fingerprint, std::string_view query, std::vector<Json> rows);

  // The last mark read in `database`, with its fingerprint.
  struct Marked {
    std::string mark;
    std::string fingerprint;
  };
  std::optional<Marked> last_mark(const std::string& database) const;
  void keep_mark(const std::string& database, std::string mark, std::string fingerprint);

 private:
  mutable std::mutex m_;
  std::unordered_map<std::string, Marked> marks_;
  std::unordered_map<std::string, std::vector<Json>> rows_;
  std::deque<std::string> order_;
};

// The fingerprint query: one row, one text cell.
const std::string& pg_catalog_fingerprint_sql();

// The expression of the fingerprint's mark, for the statement that reads
// the fingerprint: one text.
const std::string& pg_catalog_mark_sql();
// The guard of `mark`: a query of one row that fails (a division by zero)
// unless the server's mark is `mark`. The mark goes in as a string literal
// the server reads the same way under any setting.
std::string pg_catalog_guard_sql(std::string_view mark);

// The same query as a prepared statement of the session, for the exchange
// that sets a pooled connection up after its reset: most of the query's
// cost is its parsing and planning, not its few index probes, so it is
// prepared and executed once there, off the path of any read, and a read
// then only executes it. The fingerprint reads what is in force when it is
// executed (the catalogs' rows under the statement's snapshot, the
// database, role and search path), never what was when it was prepared.
// DISCARD ALL drops it with every other prepared statement, so a statement
// of the same name that a text run on the session made never outlives the
// session; it is made again after every reset, and a connection not set up
// so reads the fingerprint through pg_catalog_fingerprint_sql().
const std::string& pg_catalog_fingerprint_prepare_sql();
// Executes the prepared fingerprint: one row, one text cell.
const std::string& pg_catalog_fingerprint_execute_sql();

class PgConn;

// Begins a read-only transaction on `conn` and reads the fingerprint, in
// one exchange; the fingerprint, or none when the server gave no text.
Task<EngineResult<std::optional<std::string>>> pg_begin_judged_read(PgConn& conn);

// The rows of the catalog query `sql` on `conn`: the ones kept under
// `fingerprint`, or else fetched (pg_fetch_rows) and kept. Without a
// fingerprint nothing is kept or used.
Task<EngineResult<std::vector<Json>>> pg_judged_rows(PgConn& conn, PgCatalogAnswers& answers,
                                                     std::optional<std::string> fingerprint,
                                                     std::string sql);

}  // namespace rz
