// The MySQL object description: the catalog statements in their fixed
// order, the folding of their rows into the answer, and the bounded exact
// row count.
//
// Statements 1 to 4 (object, columns, indexes, CREATE text) decide the
// answer: their failure is the description's failure. The routine,
// parameter, trigger and count statements only enrich it, so their
// failures leave empty lists, missing parameter lists or the catalog's row
// estimate in place.
#include "engines/mysql/mysql_describe.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <utility>

#include "base/text.h"
#include "engines/cells.h"
#include "engines/filters.h"
#include "engines/mysql/mysql_engine.h"
#include "engines/mysql/mysql_session.h"
#include "engines/sql/tokenizer.h"

namespace rz {

namespace {

// Tables whose estimate is at least this many rows are never counted.
constexpr std::uint64_t kCountBelow = 100000;

std::optional<std::string> text_of(const Json& row, const char* key) {
  return cell_text(member_or_null(row, key));
}

std::string text_or_empty(const Json& row, const char* key) {
  return text_of(row, key).value_or(std::string());
}

Json text_or_null(const Json& row, const char* key) {
  auto t = text_of(row, key);
  return t ? Json(std::move(*t)) : Json();
}

Json column_object(const Json& row) {
  const Json& nullable = member_or_null(row, "nullable");
  Json col = Json::object();
  col["name"] = text_or_null(row, "name");
  col["type"] = text_or_null(row, "type");
  col["nullable"] = nullable.is_null() || cell_text(nullable) == "YES";
  col["default"] = member_or_null(row, "dflt");
  col["key"] = text_or_empty(row, "ky");
  col["comment"] = text_or_empty(row, "cmt");
  col["extra"] = text_or_empty(row, "extra");
  return col;
}

// Rows come ordered PRIMARY first, then by index name and key position, so
// each index is one run of rows.
Json fold_indexes(const std::vector<Json>& rows) {
  Json out = Json::array();
  for (const Json& row : rows) {
    std::string name = text_or_empty(row, "name");
    std::string col = text_of(row, "col").value_or("(expression)");
    if (!out.empty() && out.back()["name"] == name) {
      out.back()["columns"].push_back(std::move(col));
      continue;
    }
    Json index = Json::object();
    index["name"] = std::move(name);
    index["columns"] = Json::array({std::move(col)});
    index["unique"] = cell_as_u64(member_or_null(row, "nu")) == std::uint64_t{0};
    index["type"] = to_ascii_lower(text_or_empty(row, "type"));
    out.push_back(std::move(index));
  }
  return out;
}

std::string definition_of(const std::vector<Json>& rows) {
  if (rows.empty()) return {};
  if (auto t = text_of(rows.front(), "create table")) return *t;
  if (auto t = text_of(rows.front(), "create view")) return *t;
  return {};
}

using ParamMap = std::map<std::pair<std::string, std::string>, std::string>;

ParamMap param_map(const std::vector<Json>& rows) {
  ParamMap out;
  for (const Json& row : rows) {
    if (auto e = routine_params_row(row)) {
      out.insert_or_assign(std::pair(std::move(e->name), std::move(e->type)), std::move(e->params));
    }
  }
  return out;
}

Json routine_objects(const std::vector<Json>& rows, const ParamMap& params) {
  Json out = Json::array();
  for (const Json& row : rows) {
    auto name = text_of(row, "name");
    auto type = text_of(row, "type");
    Json entry = Json::object();
    entry["name"] = name ? Json(*name) : Json();
    entry["type"] = type ? Json(*type) : Json();
    entry["params"] = Json();
    if (name && type) {
      auto it = params.find(std::pair(*name, *type));
      if (it != params.end()) entry["params"] = it->second;
    }
    entry["definition"] = text_or_null(row, "def");
    out.push_back(std::move(entry));
  }
  return out;
}

Json trigger_objects(const std::vector<Json>& rows) {
  Json out = Json::array();
  for (const Json& row : rows) {
    Json entry = Json::object();
    entry["name"] = text_or_null(row, "name");
    entry["timing"] = text_or_null(row, "timing");
    entry["event"] = text_or_null(row, "event");
    entry["definition"] = text_or_null(row, "def");
    out.push_back(std::move(entry));
  }
  return out;
}

// Rows of a best-effort statement: its failure reads as no rows.
Task<std::vector<Json>> rows_or_none(MySqlCatalog::Fetch fetch, std::string sql) {
  auto rows = co_await fetch(std::move(sql));
  if (!rows) co_return std::vector<Json>{};
  co_return std::move(*rows);
}

Task<void> abort_after(std::chrono::milliseconds limit, AbortHandle task) {
  co_await sleep_for(limit);
  task.abort();
}

// The COUNT statement's number, or none when it fails, answers no readable
// number or is still running when `limit` has passed. The statement runs as
// a task of its own so that the wait ends at the limit whatever the driver
// does; aborting it drops its session unfinished, which closes the
// connection and stops the statement on the server.
Task<std::optional<std::uint64_t>> bounded_count(MySqlCatalog::Fetch fetch, std::string sql,
                                                 std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto counting = spawn(ex, fetch(std::move(sql)));
  auto timer = spawn(ex, abort_after(limit, counting.abort_handle()));
  auto outcome = co_await counting.join();
  timer.abort();
  if (!outcome || !*outcome || (*outcome)->empty()) co_return std::nullopt;
  co_return cell_as_u64(member_or_null((*outcome)->front(), "n"));
}

}  // namespace

std::optional<RoutineParams> routine_params_row(const Json& row) {
  auto name = text_of(row, "name");
  auto type = text_of(row, "type");
  auto params = text_of(row, "params");
  if (!name || !type || !params) return std::nullopt;
  return RoutineParams{std::move(*name), std::move(*type), std::move(*params)};
}

Task<EngineResult<Json>> mysql_describe_catalog(MySqlCatalog catalog, std::string database,
                                                std::string name) {
  if (database.empty()) {
    if (!present(catalog.default_database)) {
      co_return engine_fail(EngineError::query("no database selected"));
    }
    database = *catalog.default_database;
  }
  const std::string db_lit = mysql_hex_literal(database);
  const std::string name_lit = mysql_hex_literal(name);
  const std::string qualified =
      sql::quote_ident(database, false) + "." + sql::quote_ident(name, false);
  const auto& fetch = catalog.fetch;

  auto object_rows = co_await fetch(
      fmt::format("SELECT TABLE_TYPE AS type, TABLE_ROWS AS est, ENGINE AS engine FROM "
                  "information_schema.TABLES WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {}",
                  db_lit, name_lit));
  if (!object_rows) co_return engine_fail(std::move(object_rows.error()));
  if (object_rows->empty()) {
    co_return engine_fail(EngineError::query(fmt::format("table {}.{} not found", database, name)));
  }
  const Json object = std::move(object_rows->front());
  const bool view = text_or_empty(object, "type").find("VIEW") != std::string::npos;

  auto column_rows = co_await fetch(fmt::format(
      "SELECT COLUMN_NAME AS name, COLUMN_TYPE AS type, IS_NULLABLE AS nullable, "
      "COLUMN_DEFAULT AS dflt, COLUMN_KEY AS ky, COLUMN_COMMENT AS cmt, EXTRA AS extra FROM "
      "information_schema.COLUMNS WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {} "
      "ORDER BY ORDINAL_POSITION",
      db_lit, name_lit));
  if (!column_rows) co_return engine_fail(std::move(column_rows.error()));
  Json columns = Json::array();
  for (const Json& row : *column_rows) columns.push_back(column_object(row));

  auto index_rows = co_await fetch(fmt::format(
      "SELECT INDEX_NAME AS name, COLUMN_NAME AS col, NON_UNIQUE AS nu, INDEX_TYPE AS type FROM "
      "information_schema.STATISTICS WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {} "
      "ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, SEQ_IN_INDEX",
      db_lit, name_lit));
  if (!index_rows) co_return engine_fail(std::move(index_rows.error()));

  auto create_rows = co_await fetch(fmt::format("SHOW CREATE TABLE {}", qualified));
  if (!create_rows) co_return engine_fail(std::move(create_rows.error()));

  auto routine_rows = co_await rows_or_none(
      fetch, fmt::format("SELECT ROUTINE_NAME AS name, ROUTINE_TYPE AS type, ROUTINE_DEFINITION "
                         "AS def FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = {} "
                         "ORDER BY ROUTINE_NAME LIMIT 500",
                         db_lit));

  // MySQL caps GROUP_CONCAT at 1024 bytes by default and cuts longer lists
  // silently, so the statement lifts the cap for itself (MariaDB's default
  // is 1 MiB, but a server may be configured lower).
  const std::string params_body = fmt::format(
      "SPECIFIC_NAME AS name, ROUTINE_TYPE AS type, CAST(GROUP_CONCAT(CONCAT_WS(' ', "
      "IF(ROUTINE_TYPE = 'PROCEDURE', PARAMETER_MODE, NULL), PARAMETER_NAME, DTD_IDENTIFIER) "
      "ORDER BY ORDINAL_POSITION SEPARATOR ', ') AS CHAR) AS params FROM "
      "information_schema.PARAMETERS WHERE SPECIFIC_SCHEMA = {} AND ORDINAL_POSITION > 0 "
      "GROUP BY SPECIFIC_NAME, ROUTINE_TYPE",
      db_lit);
  const std::string params_sql =
      (catalog.mariadb ? "SET STATEMENT group_concat_max_len = 1048576 FOR SELECT "
                       : "SELECT /*+ SET_VAR(group_concat_max_len = 1048576) */ ") +
      params_body;
  const ParamMap params = param_map(co_await rows_or_none(fetch, params_sql));

  auto trigger_rows = co_await rows_or_none(
      fetch, fmt::format("SELECT TRIGGER_NAME AS name, ACTION_TIMING AS timing, "
                         "EVENT_MANIPULATION AS event, ACTION_STATEMENT AS def FROM "
                         "information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = {} AND "
                         "EVENT_OBJECT_TABLE = {} ORDER BY TRIGGER_NAME",
                         db_lit, name_lit));

  std::optional<std::uint64_t> rows = cell_as_u64(member_or_null(object, "est"));
  if (!view && (!rows || *rows < kCountBelow)) {
    // The server stops the count at the same limit, so an abandoned count
    // does not go on scanning.
    const auto secs = std::chrono::duration<double>(catalog.count_limit).count();
    const std::string count_sql =
        catalog.mariadb
            ? fmt::format("SET STATEMENT max_statement_time = {} FOR SELECT COUNT(*) AS n FROM {}",
                          secs, qualified)
            : fmt::format("SELECT /*+ MAX_EXECUTION_TIME({}) */ COUNT(*) AS n FROM {}",
                          catalog.count_limit.count(), qualified);
    if (auto n = co_await bounded_count(fetch, count_sql, catalog.count_limit)) rows = n;
  }

  Json out = Json::object();
  out["kind"] = view ? "view" : "table";
  out["engine"] = text_or_null(object, "engine");
  out["columns"] = std::move(columns);
  out["indexes"] = fold_indexes(*index_rows);
  out["definition"] = definition_of(*create_rows);
  out["routines"] = routine_objects(routine_rows, params);
  out["triggers"] = trigger_objects(trigger_rows);
  out["rows"] = (view || !rows) ? Json() : Json(*rows);
  co_return out;
}

// Every statement names its objects in full, so the fetch runs in the
// connection's own database: a database that does not exist then reads as
// an object that is not found, not as a failed USE.
Task<EngineResult<Json>> mysql_describe(std::shared_ptr<MySqlEngine> engine, std::string database,
                                        std::string name) {
  MySqlCatalog catalog;
  catalog.default_database = engine->database;
  catalog.mariadb = engine->mariadb();
  catalog.fetch = [engine](std::string sql) {
    return mysql_fetch(engine, std::move(sql), std::nullopt);
  };
  co_return co_await mysql_describe_catalog(std::move(catalog), std::move(database),
                                            std::move(name));
}

}  // namespace rz
