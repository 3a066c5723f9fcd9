// The kept catalog answers and the fingerprint they are kept under.
#include "engines/postgres/pg_catalog_answers.h"

#include <array>
#include <utility>

#include "engines/postgres/pg_session.h"
#include "engines/sql/agent_read.h"

namespace rz {

namespace {

std::string key_of(std::string_view fingerprint, std::string_view query) {
  std::string key;
  key.reserve(fingerprint.size() + 1 + query.size());
  key.append(fingerprint);
  key.push_back('\x1f');
  key.append(query);
  return key;
}

// Each catalog with the column that names a row the database made: its id,
// or for the catalogs without one the id of the relation it belongs to.
// Those left out change only together with a row of one of these (a
// partitioned table's key with its relation, a range with its type) or
// hold nothing the reading asks about. The functions and aggregates count
// with every row: the server's own are trusted only while they are as it
// shipped them, and a superuser may replace one under its id. The schemas
// count with every row too: who may make objects in one (public's
// privileges among them) decides how a read's comparisons are held.
struct Catalog {
  const char* table;
  const char* id;
  bool every_row = false;
};
constexpr std::array<Catalog, 20> kCatalogs = {{
    {"pg_proc", "oid", true},
    {"pg_aggregate", "aggfnoid::pg_catalog.oid", true},
    {"pg_type", "oid"},
    {"pg_operator", "oid"},
    {"pg_cast", "oid"},
    {"pg_class", "oid"},
    {"pg_attribute", "attrelid"},
    {"pg_attrdef", "oid"},
    {"pg_constraint", "oid"},
    {"pg_inherits", "inhrelid"},
    {"pg_policy", "oid"},
    {"pg_rewrite", "oid"},
    {"pg_opclass", "oid"},
    {"pg_amop", "oid"},
    {"pg_amproc", "oid"},
    {"pg_am", "oid"},
    {"pg_namespace", "oid", true},
    {"pg_conversion", "oid"},
    {"pg_ts_parser", "oid"},
    {"pg_ts_template", "oid"},
}};

// The session's prepared fingerprint.
constexpr const char* kPreparedName = "rz_catalog_fingerprint";

// Who asks from where, as the arguments of a concat_ws(' ', ...): the
// database and the role quoted, the schemas the search path names as the
// server reads its setting (their ids, in order) and the session's
// temporary schema (0 while it has none). Nothing here makes that schema,
// and each value goes to text through its type's output function, never
// through a cast a user could have made.
std::string who_asks_sql() {
  return std::string(
             "pg_catalog.quote_ident(pg_catalog.text(pg_catalog.current_database())), "
             "pg_catalog.quote_ident(pg_catalog.text(CURRENT_USER)), ARRAY(SELECT p.oid FROM (") +
         sql::pg_search_path_sql() + ") p ORDER BY p.o), pg_catalog.pg_my_temp_schema()";
}

// One scan of each catalog's rows from 16384 on (every row of the two above), summed in one
// aggregate: each row's hash mixes its id, the transaction that wrote it and which catalog it is
// in.
std::string fingerprint_sql() {
  std::string rows;
  for (std::size_t i = 0; i < kCatalogs.size(); ++i) {
    const std::string id = std::string("c.") + kCatalogs[i].id;
    if (i) rows += " UNION ALL ";
    rows += "SELECT '" + std::to_string(i) + "'::pg_catalog.int8 AS k, pg_catalog.int8(" + id +
            ") AS id, pg_catalog.int8in(pg_catalog.xidout(c.xmin)) AS x FROM pg_catalog." +
            kCatalogs[i].table + " c";
    if (!kCatalogs[i].every_row)
      rows += " WHERE " + id + " OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid";
  }
  return "SELECT pg_catalog.concat_ws(' ', " + who_asks_sql() +
         ", pg_catalog.count(*), "
         "pg_catalog.sum(pg_catalog.hashint8extended(s.id, s.x OPERATOR(pg_catalog.+) s.k "
         "OPERATOR(pg_catalog.*) '8589934592'::pg_catalog.int8))) FROM (" +
         rows + ") s";
}

}  // namespace

std::optional<std::vector<Json>> PgCatalogAnswers::find(std::string_view fingerprint,
                                                        std::string_view query) const {
  std::lock_guard lock(m_);
  auto it = rows_.find(key_of(fingerprint, query));
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

void PgCatalogAnswers::keep(std::string_view fingerprint, std::string_view query,
                            std::vector<Json> rows) {
  std::string key = key_of(fingerprint, query);
  std::lock_guard lock(m_);
  auto [it, added] = rows_.insert_or_assign(key, std::move(rows));
  if (!added) return;
  order_.push_back(std::move(key));
  while (order_.size() > kKept) {
    rows_.erase(order_.front());
    order_.pop_front();
  }
}

const std::string& pg_catalog_fingerprint_sql() {
  static const std::string sql = fingerprint_sql();
  return sql;
}

std::optional<PgCatalogAnswers::Marked> PgCatalogAnswers::last_mark(
    const std::string& database) const {
  std::lock_guard lock(m_);
  auto it = marks_.find(database);
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

void PgCatalogAnswers::keep_mark(const std::string& database, std::string mark,
                                 std::string fingerprint) {
  std::lock_guard lock(m_);
  marks_.insert_or_assign(database, Marked{std::move(mark), std::move(fingerprint)});
}

const std::string& pg_catalog_mark_sql() {
  // The snapshot's text names the newest transaction that ended and every
  // one still open.
  // The search path goes in as the setting's own text: under one
  // snapshot, one text names one path, and the mark is read on every read
  // judged from kept answers, where parsing it would cost more than the
  // rest of the guard.
  static const std::string sql =
      "pg_catalog.concat_ws(' ', "
      "pg_catalog.quote_ident(pg_catalog.text(pg_catalog.current_database())), "
      "pg_catalog.quote_ident(pg_catalog.text(CURRENT_USER)), "
      "pg_catalog.quote_literal(pg_catalog.current_setting('search_path')), "
      "pg_catalog.pg_my_temp_schema(), pg_catalog.txid_current_snapshot())";
  return sql;
}

std::string pg_catalog_guard_sql(std::string_view mark) {
  // An escape string reads the same whatever standard_conforming_strings
  // and backslash_quote say; the divisor depends on the server's answer, so
  // it is never worked out while the query is planned.
  std::string literal = "E'";
  for (char c : mark) {
    if (c == '\\' || c == '\'') literal.push_back(c);
    literal.push_back(c);
  }
  literal.push_back('\'');
  return "SELECT pg_catalog.int4div(1, CASE WHEN " + pg_catalog_mark_sql() +
         " OPERATOR(pg_catalog.=) " + literal + " THEN 1 ELSE 0 END) AS guard";
}

const std::string& pg_catalog_fingerprint_prepare_sql() {
  static const std::string sql = std::string("PREPARE ") + kPreparedName + " AS " +
                                 pg_catalog_fingerprint_sql() + "; " +
                                 pg_catalog_fingerprint_execute_sql();
  return sql;
}

const std::string& pg_catalog_fingerprint_execute_sql() {
  static const std::string sql = std::string("EXECUTE ") + kPreparedName;
  return sql;
}

namespace {

// The first cell of the reply's rows, as text.
class FirstText : public PgResultSink {
 public:
  bool on_row(const PGresult* row) override {
    take(row);
    return true;
  }
  void on_complete(const PGresult* result) override { take(result); }
  std::optional<std::string> text;

 private:
  void take(const PGresult* r) {
    auto* result = const_cast<PGresult*>(r);
    if (!text && PQntuples(result) > 0 && PQnfields(result) > 0 && !PQgetisnull(result, 0, 0))
      text = std::string(PQgetvalue(result, 0, 0),
                         static_cast<std::size_t>(PQgetlength(result, 0, 0)));
  }
};

}  // namespace

Task<EngineResult<std::optional<std::string>>> pg_begin_judged_read(PgConn& conn) {
  FirstText fingerprint;
  auto begun = co_await conn.exec("BEGIN TRANSACTION READ ONLY; " + pg_catalog_fingerprint_sql(),
                                  &fingerprint);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  co_return std::move(fingerprint.text);
}

Task<EngineResult<std::vector<Json>>> pg_judged_rows(PgConn& conn, PgCatalogAnswers& answers,
                                                     std::optional<std::string> fingerprint,
                                                     std::string sql) {
  if (fingerprint) {
    if (auto kept = answers.find(*fingerprint, sql)) co_return std::move(*kept);
  }
  auto rows = co_await pg_fetch_rows(conn, sql);
  if (rows && fingerprint) answers.keep(*fingerprint, sql, *rows);
  co_return rows;
}

}  // namespace rz
