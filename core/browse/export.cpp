// `export`: a query's rows written as a CSV or JSON file. MySQL and
// PostgreSQL rows go to the file as the server sends them, so an export of
// any size holds one row and one write buffer in memory; the other engines
// give their (capped) results whole and are written from those.
#include <algorithm>
#include <chrono>
#include <limits>

#include "base/lang.h"
#include "base/stop_request.h"
#include "core/browse/browse.h"
#include "core/browse/export_file.h"
#include "core/browse/run.h"
#include "core/records/app_state.h"
#include "core/records/history.h"
#include "core/runtime/core.h"
#include "core/runtime/spaces.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/pool.h"
#include "core/workspace/scope.h"
#include "engines/mysql/mysql_conn.h"
#include "engines/mysql/mysql_session.h"
#include "engines/ops.h"
#include "engines/postgres/pg_conn.h"
#include "engines/postgres/pg_session.h"
#include "engines/sql/run.h"

namespace rz {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kExportTimeoutMs = 600000;

// Where the rows go: the format's bytes into the file, and the count.
struct ExportSink {
  AtomicFile& file;
  RowFormat& format;
  std::uint64_t cap;
  std::string buf;
  std::uint64_t rows = 0;
  bool begun = false;
  bool truncated = false;
  std::optional<RpcError> failed;

  void begin(const std::vector<Column>& columns) {
    if (begun) return;
    begun = true;
    format.begin(columns, buf);
  }
  // False once the cap is reached or the file failed: stop reading.
  bool row(const std::vector<Json>& cells) {
    if (rows >= cap) {
      truncated = true;
      return false;
    }
    format.row(cells, buf);
    ++rows;
    if (buf.size() >= (1u << 16)) return drain();
    return true;
  }
  bool drain() {
    auto r = file.write(buf);
    buf.clear();
    if (!r) failed = r.error();
    return r.has_value();
  }
  Result<void> end() {
    format.end(buf);
    if (!drain()) return fail(*failed);
    return file.commit();
  }
};

// Each row that arrives gives the next one the whole time limit again: a
// long export that keeps moving is not cut off, while a server that stops
// sending is given up on one time limit after its last row.
class PgExportSink final : public PgResultSink {
 public:
  PgExportSink(ExportSink& out, PgConn& conn, std::chrono::milliseconds fetch_limit)
      : out_(out), conn_(conn), fetch_limit_(fetch_limit) {}
  bool on_row(const PGresult* row) override {
    conn_.set_deadline(PgClock::now() + fetch_limit_);
    if (!plan_) start(row);
    pg_result_cells(row, 0, *plan_, scratch_, cells_);
    return out_.row(cells_);
  }
  void on_complete(const PGresult* result) override {
    if (!plan_ && pg_result_columns(result).size() > 0) start(result);
  }

 private:
  void start(const PGresult* result) {
    columns_ = pg_result_columns(result);
    plan_.emplace(columns_);
    out_.begin(columns_);
  }
  ExportSink& out_;
  PgConn& conn_;
  std::chrono::milliseconds fetch_limit_;
  std::vector<Column> columns_;
  std::optional<PgRowPlan> plan_;
  std::vector<RawValue> scratch_;
  std::vector<Json> cells_;
};

// The client's wait for each fetch: the server's own limit first.
std::chrono::milliseconds fetch_limit(std::uint64_t timeout_ms) {
  RunOptions limit;
  limit.timeout_ms = timeout_ms;
  return sql::run_deadline(limit);
}

Task<EngineResult<void>> stream_pg(std::shared_ptr<PgEngine> pg, std::string db, std::string stmt,
                                   ExportSink& out, std::uint64_t timeout_ms,
                                   std::shared_ptr<StopRequest> stop) {
  if (stop->requested()) co_return engine_fail(sql::stopped_error());
  auto session = co_await pg_session(pg, db, timeout_ms, true);
  if (!session) co_return engine_fail(std::move(session.error()));
  ArmedStop armed(stop, pg_stop_cancel(pg, *session));
  if (!armed) {
    session->session.set_abandon(nullptr);
    co_return engine_fail(sql::stopped_error());
  }
  PgConn& conn = session->conn();
  const auto limit = fetch_limit(timeout_ms);
  PgExportSink sink(out, conn, limit);
  EngineResult<PgStreamEnd> end;
  {
    PgDeadline bound(conn, PgClock::now() + limit);
    end = co_await conn.stream(std::move(stmt), sink, true);
  }
  const bool cancelled = armed.disarm();
  if (!end) co_return engine_fail(std::move(end.error()));
  // A stream stopped at the cap leaves its reply unread: that connection is
  // closed with the session, the others go back to the pool (unless a
  // cancel went out for it, which may yet arrive).
  if (*end == PgStreamEnd::Done && !cancelled) co_await pg_finish_clean(&*session);
  if (cancelled) session->session.set_abandon(nullptr);
  co_return EngineResult<void>{};
}

Task<EngineResult<void>> stream_mysql(std::shared_ptr<MySqlEngine> my, std::string db,
                                      std::string stmt, ExportSink& out, std::uint64_t timeout_ms,
                                      std::shared_ptr<StopRequest> stop) {
  if (stop->requested()) co_return engine_fail(sql::stopped_error());
  auto session = co_await mysql_session(my, db, timeout_ms, true);
  if (!session) co_return engine_fail(std::move(session.error()));
  MySqlConn& conn = session->connection();
  ArmedStop armed(stop, mysql_stop_cancel(my, conn));
  if (!armed) {
    session->set_abandon(nullptr);
    co_return engine_fail(sql::stopped_error());
  }
  // Each fetch gets the whole limit again, as a row of PostgreSQL does.
  const auto limit = fetch_limit(timeout_ms);
  auto next = [limit] { return Clock::now() + limit; };
  if (auto q = co_await conn.query(std::move(stmt), next()); !q) {
    co_return engine_fail(std::move(q.error()));
  }
  std::vector<MySqlField> fields = conn.fields();
  std::vector<Column> columns = mysql_columns(fields);
  if (!columns.empty()) out.begin(columns);
  MySqlRowPlan plan(fields);
  std::vector<Json> cells;
  for (;;) {
    auto more = co_await conn.fetch_row(next());
    if (!more) co_return engine_fail(std::move(more.error()));
    if (!*more) break;
    mysql_row_cells(plan, conn.row(), cells);
    // Stopping leaves the result unread; the session then closes its
    // connection instead of handing it back.
    if (!out.row(cells)) co_return EngineResult<void>{};
  }
  for (;;) {
    auto next_result = co_await conn.next_result(next());
    if (!next_result) co_return engine_fail(std::move(next_result.error()));
    if (!*next_result) break;
  }
  // A connection whose kill went out may still meet it: it closes.
  const bool killed = armed.disarm();
  session->set_abandon(nullptr);
  if (!killed && co_await mysql_clean_session(conn, my->database, true)) session->mark_finished();
  co_return EngineResult<void>{};
}

// The engines without a row stream: their capped results, written whole.
Task<EngineResult<void>> write_results(EnginePtr engine, std::string db, std::string stmt,
                                       ExportSink& out, std::uint64_t timeout_ms,
                                       std::shared_ptr<StopRequest> stop) {
  RunOptions options;
  options.max_rows = std::min(out.cap, RunOptions::kMaxRowsCeiling);
  options.timeout_ms = timeout_ms;
  options.read_only = true;
  options.stop = std::move(stop);
  auto results = co_await run(engine, db, std::move(stmt), options);
  if (!results) co_return engine_fail(std::move(results.error()));
  for (auto& r : *results) {
    if (r.columns.empty() && !r.docs) continue;
    if (!r.columns.empty()) {
      out.begin(r.columns);
      for (std::size_t i = 0; i < r.rows.size(); ++i) {
        if (!out.row(r.rows[i])) break;
      }
    } else {
      // Documents alone export as one column holding each document.
      out.begin({Column::make("document", "json")});
      for (const auto& d : *r.docs) {
        if (!out.row({d})) break;
      }
    }
    out.truncated = out.truncated || r.truncated;
    break;
  }
  co_return EngineResult<void>{};
}

// The export right of the caller's role: always in a personal workspace
// and for admins; otherwise the role's own flag.
bool may_export(const Workspace& ws) {
  if (!ws.team || ws.me.is_admin) return true;
  for (const auto& role : ws.roles) {
    if (role.id == ws.me.role_id) return role.export_right;
  }
  return false;
}

}  // namespace

Task<Result<Json>> export_result(CorePtr core, Ctx ctx, std::string format, std::string conn_id,
                                 std::optional<std::string> db, std::string stmt,
                                 std::string path) {
  // Refused before anything is opened or recorded.
  if (auto usable = check_export_path(path); !usable) co_return fail(std::move(usable.error()));
  auto start = Clock::now();
  ctx = with_workspace_snapshot(core->spaces, ctx);
  std::uint64_t cap = 0;
  {
    auto ws = current_workspace(core->spaces, ctx);
    bool allowed = may_export(*ws);
    // The export limit is a team's rule for its members; on a person's own
    // computer nothing is held back, and the stream keeps memory bounded.
    cap = ws->team ? ws->settings.max_export : std::numeric_limits<std::uint64_t>::max();
    ws.drop();
    if (!allowed) {
      co_return fail(
          RpcError::msg(ErrorCode::forbidden,
                        tr("你的角色没有导出权限", "Your role isn't allowed to export data")));
    }
  }
  auto rows_format = row_format(format);
  if (!rows_format) {
    co_return fail(RpcError::make(
        ErrorCode::bad_request, tr("不支持的导出格式：", "Unsupported export format: ") + format));
  }
  auto permit = view_permit(core, ctx, conn_id);
  if (!permit) co_return fail(std::move(permit.error().answer));
  auto held = std::make_shared<const AccessPermit>(std::move(*permit));
  ctx = with_permit(ctx, held);
  auto opened = co_await open_pooled(core, ctx, conn_id, false, db, permitted_connection(held));
  if (!opened) co_return fail(opened.error());
  EnginePtr engine = opened->engine;
  ToolCaller caller = request_origin(ctx, std::nullopt);
  HistoryInput h;
  h.conn_id = conn_id;
  h.db = db;
  h.statement = stmt;
  h.kind = "export";

  auto classified = co_await classify(engine, stmt);
  if (!classified) co_return fail(connect_error(std::move(classified.error())));
  if (classified->write || classified->statements.empty()) {
    RpcError err =
        RpcError::msg(ErrorCode::bad_request,
                      classified->statements.empty()
                          ? tr("没有可导出的内容", "There is nothing to export")
                          : tr("只能导出查询的结果", "Only a query's rows can be exported"));
    h.result = "rejected";
    h.error = err.message;
    (void)record_history(core, ctx, caller, h);
    co_return fail(std::move(err));
  }

  auto file = AtomicFile::create(path, export_journal(core->data_dir));
  if (!file) co_return fail(file.error());
  ExportSink sink{*file, *rows_format, cap == 0 ? 1 : cap, {}, 0, false, false, std::nullopt};
  std::string database = db.value_or("");
  // The program's stop asks the export to end on its server, as it asks
  // every statement run.
  auto stop = std::make_shared<StopRequest>();
  auto listed = core->statement_runs.list(stop);
  const std::uint64_t timeout_ms = statement_time_limit_ms(kExportTimeoutMs);
  EngineResult<void> streamed;
  switch (engine->kind()) {
    case EngineKind::Postgres:
      streamed = co_await stream_pg(std::get<std::shared_ptr<PgEngine>>(engine->client), database,
                                    stmt, sink, timeout_ms, stop);
      break;
    case EngineKind::MySql:
      streamed = co_await stream_mysql(std::get<std::shared_ptr<MySqlEngine>>(engine->client),
                                       database, stmt, sink, timeout_ms, stop);
      break;
    default:
      streamed = co_await write_results(engine, database, stmt, sink, timeout_ms, stop);
      break;
  }
  h.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  std::optional<RpcError> err;
  // The file's failure first: it is what stopped the reading.
  if (sink.failed) {
    err = sink.failed;
  } else if (!streamed && stop->requested()) {
    err = stopped_run_error();
  } else if (!streamed) {
    err = connect_error(std::move(streamed.error()));
  } else if (!sink.begun) {
    err =
        RpcError::msg(ErrorCode::bad_request, tr("没有可导出的内容", "There is nothing to export"));
  } else if (auto done = sink.end(); !done) {
    err = done.error();
  }
  if (err) {
    h.result = "error";
    h.error = err->message;
    (void)record_history(core, ctx, caller, h);
    co_return fail(std::move(*err));
  }
  h.result = "ok";
  h.rows = sink.rows;
  Json out = Json::object();
  out["rows"] = sink.rows;
  out["path"] = path;
  out["truncated"] = sink.truncated;
  out["format"] = format;
  out["elapsedMs"] = h.elapsed_ms;
  out["historyId"] = history_id_json(record_history(core, ctx, caller, h));
  co_return out;
}

}  // namespace rz
