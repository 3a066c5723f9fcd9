// MySQL session set-up, the cancel step of an abandoned session, the
// read-only hook, the internal fetch and the clean-up before a used
// connection goes back to its pool.
#include "engines/mysql/mysql_session.h"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cwctype>

#include "base/text.h"
#include "base/work_gate.h"
#include "engines/mysql/mysql_cells.h"
#include "engines/sql/guard.h"
#include "engines/sql/run.h"
#include "engines/sql/tokenizer.h"

namespace rz {

namespace {

constexpr std::uint64_t kMaxExecutionTimeMs = 4294967295ULL;
// MariaDB refuses a max_statement_time above a year.
constexpr std::uint64_t kMaxStatementTimeMs = 31536000ULL * 1000;
constexpr std::uint64_t kFetchTimeoutMs = 30000;
// How long the cancel request may take before it is given up.
constexpr auto kKillLimit = std::chrono::seconds(10);

// Asks the server to stop the statement of connection `id` from another
// connection of the engine's read-write pool, then closes the abandoned
// connection. The task holds the engine, so the pool is still open when
// the run that gave up was the engine's last user. Nothing is reported:
// the statement may have ended already, and a failed request changes
// nothing for anyone.
Task<void> kill_query(std::shared_ptr<MySqlEngine> engine, std::uint64_t id) {
  auto lease = co_await engine->pool->acquire();
  if (!lease) co_return;
  const auto deadline = std::chrono::steady_clock::now() + kKillLimit;
  auto killed = co_await (*lease)->exec(fmt::format("KILL QUERY {}", id), deadline);
  // A connection the request left half-way must not be handed out again.
  if (!killed && !(*lease)->usable()) lease->detach().reset();
}

Task<void> kill_then_close(std::shared_ptr<MySqlEngine> engine, std::uint64_t id,
                           std::unique_ptr<MySqlConn> conn) {
  co_await kill_query(std::move(engine), id);
  conn.reset();
}

// The lower-case form of every letter that has one, beyond ASCII too.
std::string lower_name(std::string_view name) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Step step = decode_utf8(name, i);
    char32_t cp = step.valid ? step.code_point : U'\uFFFD';
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8 != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    append_utf8(out, cp);
    i += step.length;
  }
  return out;
}

Task<EngineResult<std::optional<std::uint64_t>>> read_connection_id(MySqlConn& conn,
                                                                    MySqlConn::Deadline deadline) {
  auto sent = co_await conn.query("SELECT CONNECTION_ID()", deadline);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  std::optional<std::uint64_t> id;
  const auto fields = conn.fields();
  const MySqlRowPlan plan(fields);
  std::vector<Json> cells;
  for (;;) {
    auto row = co_await conn.fetch_row(deadline);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) break;
    if (!id.has_value()) {
      mysql_row_cells(plan, conn.row(), cells);
      if (!cells.empty()) id = cell_as_u64(cells.front());
    }
  }
  co_return std::move(id);
}

}  // namespace

// Reads every row of every result of one statement into objects keyed by
// lower-cased column names.
Task<EngineResult<std::vector<Json>>> mysql_fetch_rows(MySqlConn& conn, std::string sql,
                                                       MySqlConn::Deadline deadline) {
  std::vector<Json> out;
  auto sent = co_await conn.query(std::move(sql), deadline);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  std::vector<Json> cells;
  for (;;) {
    const auto fields = conn.fields();
    const MySqlRowPlan plan(fields);
    std::vector<std::string> keys;
    for (const Column& c : mysql_columns(fields)) keys.push_back(lower_name(c.name));
    for (;;) {
      auto row = co_await conn.fetch_row(deadline);
      if (!row) co_return std::unexpected(std::move(row.error()));
      if (!*row) break;
      mysql_row_cells(plan, conn.row(), cells);
      Json object = Json::object();
      const std::size_t n = std::min(keys.size(), cells.size());
      for (std::size_t i = 0; i < n; ++i) object[keys[i]] = std::move(cells[i]);
      out.push_back(std::move(object));
    }
    auto more = co_await conn.next_result(deadline);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  co_return std::move(out);
}

std::string mysql_time_limit_statement(MySqlFlavor flavor, std::uint64_t timeout_ms) {
  if (flavor == MySqlFlavor::MariaDb) {
    const std::uint64_t ms = std::min(timeout_ms, kMaxStatementTimeMs);
    return fmt::format("SET SESSION max_statement_time = {}.{:03}", ms / 1000, ms % 1000);
  }
  return fmt::format("SET SESSION max_execution_time = {}",
                     std::min(timeout_ms, kMaxExecutionTimeMs));
}

Task<EngineResult<void>> mysql_read_only_hook(MySqlConn& conn) {
  co_return co_await conn.exec(sql::read_only_session_statement(sql::Dialect::MySql));
}

Task<EngineResult<MySqlSession>> mysql_session(std::shared_ptr<MySqlEngine> engine,
                                               std::string database, std::uint64_t timeout_ms,
                                               bool read_only, sql::Borrow how) {
  const auto& pool = read_only ? engine->read_only_pool : engine->pool;
  auto lease = co_await pool->acquire(how);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  // Until it is returned, the session is unfinished: any failure below
  // closes the connection instead of handing it back.
  MySqlSession session(std::move(*lease));
  MySqlConn& conn = session.connection();

  // The settings go with the session's first statement. A server without
  // the time-limit variable simply runs without a server-side limit. One
  // that the connection's clean reset already ran after it is in force
  // and is not sent again.
  const std::vector<std::string>& in_force = conn.settings_in_force();
  auto set = [&](std::string statement, bool may_fail = false) {
    if (std::find(in_force.begin(), in_force.end(), statement) == in_force.end())
      conn.send_ahead(std::move(statement), may_fail);
  };
  set(mysql_time_limit_statement(engine->flavor, timeout_ms), true);
  if (read_only) set(sql::read_only_session_statement(sql::Dialect::MySql));
  const std::string db = !database.empty() ? database : engine->database.value_or("");
  if (!db.empty()) set("USE " + sql::quote_ident(sql::Dialect::MySql, db));

  // The server's id of a connection stays the same through its resets: it
  // is read once, by its first session.
  if (!conn.server_id()) {
    // The set-up gets as long as a lease may take.
    const auto deadline = std::chrono::steady_clock::now() + pool->options().acquire_timeout;
    auto id = co_await read_connection_id(conn, deadline);
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (*id) conn.set_server_id(**id);
  }
  if (const auto id = conn.server_id()) {
    const std::uint64_t server_id = *id;
    session.set_abandon([engine, server_id](std::unique_ptr<MySqlConn> c) {
      return kill_then_close(engine, server_id, std::move(c));
    });
  }
  co_return std::move(session);
}

StopRequest::Cancel mysql_stop_cancel(const std::shared_ptr<MySqlEngine>& engine,
                                      const MySqlConn& conn) {
  const auto id = conn.server_id();
  if (!id) return {};
  const Executor ex = engine->pool->executor();
  return [engine, ex, id = *id] {
    spawn_detached(cleanup_work(), ex, kill_query(engine, id), "mysql statement kill");
  };
}

Task<EngineResult<std::vector<Json>>> mysql_fetch(std::shared_ptr<MySqlEngine> engine,
                                                  std::string sql,
                                                  std::optional<std::string> database) {
  auto session = co_await mysql_session(engine, database.value_or(""), kFetchTimeoutMs, true);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The client gives up just after the server's own limit.
  RunOptions limit;
  limit.timeout_ms = kFetchTimeoutMs;
  auto rows =
      co_await mysql_fetch_rows(session->connection(), std::move(sql),
                                std::chrono::steady_clock::now() + sql::run_deadline(limit));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (session->connection().usable()) session->mark_finished();
  co_return std::move(rows);
}

std::optional<std::string> show_databases_row(const Json& row) {
  if (!row.is_object() || row.empty()) return std::nullopt;
  return cell_text(row.begin().value());
}

Task<bool> mysql_clean_session(MySqlConn& conn, std::optional<std::string> database, bool read_only,
                               std::optional<std::string> time_limit) {
  if (!conn.usable()) co_return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The reset and the settings after it go in one exchange. A server that
  // refused a time limit has none to set again.
  std::vector<std::string> settings;
  if (time_limit && !conn.refused_ahead()) settings.push_back(std::move(*time_limit));
  if (read_only) settings.push_back(sql::read_only_session_statement(sql::Dialect::MySql));
  if (database) settings.push_back("USE " + sql::quote_ident(sql::Dialect::MySql, *database));
  // With a database to go back to, nothing needs their replies now: they
  // are read when the connection is next borrowed, before anything else is
  // sent on it, and any failure then closes it.
  if (database)
    co_return static_cast<bool>(co_await conn.send_reset_then(std::move(settings), deadline));
  if (!co_await conn.reset_then(std::move(settings), deadline)) co_return false;
  // No database to go back to: there is no statement that leaves one, so a
  // connection that a run moved onto one cannot be handed on.
  auto sent = co_await conn.query("SELECT DATABASE() IS NULL", deadline);
  if (!sent) co_return false;
  bool none = false;
  for (;;) {
    auto row = co_await conn.fetch_row(deadline);
    if (!row) co_return false;
    if (!*row) break;
    const auto cell = conn.row();
    none = !cell.empty() && cell.front().bytes() == "1";
  }
  co_return none;
}

}  // namespace rz
