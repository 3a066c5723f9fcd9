#include "core/records/history.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "base/after_answer.h"
#include "base/lang.h"
#include "base/work_gate.h"
#include "core/access/permit.h"
#include "core/runtime/core.h"
#include "core/runtime/spaces.h"
#include "core/runtime/store.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "engines/redact.h"
#include "seal/random.h"

namespace rz {

namespace {

// Writes `v` as `width` decimal digits (zeros first) ending before `end`.
void put_digits(char* end, long long v, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string history_time_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Written by hand rather than through gmtime_r and printf, which take a
  // lock of the process and read its locale: every run's history row
  // carries one on the way to its answer.
  const auto secs = floor<seconds>(t);
  const long long nanos = duration_cast<nanoseconds>(t - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  // "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits, "+00:00".
  // A time point of nanoseconds lies within the years 1677 to 2262.
  const hh_mm_ss<seconds> clock{secs - day};
  char text[48];
  put_digits(text + 4, static_cast<int>(date.year()), 4);
  text[4] = '-';
  put_digits(text + 7, static_cast<unsigned>(date.month()), 2);
  text[7] = '-';
  put_digits(text + 10, static_cast<unsigned>(date.day()), 2);
  text[10] = 'T';
  put_digits(text + 13, clock.hours().count(), 2);
  text[13] = ':';
  put_digits(text + 16, clock.minutes().count(), 2);
  text[16] = ':';
  put_digits(text + 19, clock.seconds().count(), 2);
  char* p = text + 19;
  if (nanos != 0) {
    long long v = nanos;
    int digits = 9;
    if (nanos % 1000000 == 0) {
      v = nanos / 1000000;
      digits = 3;
    } else if (nanos % 1000 == 0) {
      v = nanos / 1000;
      digits = 6;
    }
    *p++ = '.';
    p += digits;
    put_digits(p, v, digits);
  }
  std::memcpy(p, "+00:00", 6);
  p += 6;
  return std::string(text, static_cast<std::size_t>(p - text));
}

std::string history_text(std::string_view text) {
  if (text.size() <= kHistoryTextBytes) return std::string(text);
  std::size_t cut = kHistoryTextBytes;
  // Back to the first byte of the character the bound falls in (at most
  // three continuation bytes), so the kept text stays whole UTF-8.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  const std::string left = std::to_string(text.size() - cut);
  std::string out(text.substr(0, cut));
  const std::string kept = std::to_string(cut);
  out += tr("\n…（历史只保存前 " + kept + " 字节，其余 " + left + " 字节未保存）",
            "\n… (the history keeps the first " + kept + " bytes; " + left +
                " more bytes were left out)");
  return out;
}

Json history_id_json(const std::string& id) { return id.empty() ? Json(nullptr) : Json(id); }

namespace {

// {"id", "name"[, "platform"]} of the screen a tablet call came from.
std::optional<std::string> screen_text(const std::optional<CallerContext>& caller) {
  if (!caller) return std::nullopt;
  Json s = Json::object();
  s["id"] = caller->screen_id;
  const Json& r = caller->record;
  s["name"] = r.is_object() && r.contains("name") && r["name"].is_string() ? r["name"] : Json("");
  if (r.is_object() && r.contains("platform") && r["platform"].is_string()) {
    s["platform"] = r["platform"];
  }
  return to_text(s);
}

// The call's reading of the statement, when it is the statement's in the
// dialect of the engine it ran on.
const sql::ScriptReading* reading_of(const HistoryInput& in) {
  if (!in.reading || !in.engine) return nullptr;
  const EngineKind kind = *in.engine;
  if (kind != EngineKind::Postgres && kind != EngineKind::MySql) return nullptr;
  const sql::Dialect dialect =
      kind == EngineKind::Postgres ? sql::Dialect::Postgres : sql::Dialect::MySql;
  return in.reading->reads(dialect, in.statement) ? in.reading.get() : nullptr;
}

// The statement with its values taken out, by the rules of the
// connection's engine (the generic rules when the kind is unknown here):
// the engine of the permit the call works under, else the connection's.
std::string redacted_statement(const CorePtr& core, const Ctx& ctx, const HistoryInput& in) {
  if (const sql::ScriptReading* reading = reading_of(in)) return redact_sql(*reading);
  if (in.engine) return redact_statement(*in.engine, in.statement);
  EngineKind kind = EngineKind::Mongo;
  if (const AccessPermit* permit = call_permit(ctx, in.conn_id)) {
    kind = permit->engine.value_or(EngineKind::Mongo);
  } else {
    auto ws = current_workspace(core->spaces, ctx);
    const WorkspaceObject* obj = find_object(ws->objects, in.conn_id);
    if (obj != nullptr && obj->read && obj->read->is_object()) {
      auto k = obj->read->find("kind");
      if (k != obj->read->end() && k->is_string()) {
        kind = parse_engine_kind(k->get_ref<const std::string&>()).value_or(EngineKind::Mongo);
      }
    }
  }
  return redact_statement(kind, in.statement);
}

}  // namespace

namespace {

// The columns of a row as `record_history` writes them.
struct HistoryRow {
  std::string ws;
  std::optional<std::string> screen, approved_on;
  std::string redacted, statement;
  bool redacted_now = false;  // `redacted` and `statement` are filled in
  std::optional<std::string> error;
};

void redact_row(HistoryRow& row, const CorePtr& core, const Ctx& ctx, const HistoryInput& in) {
  row.redacted = redacted_statement(core, ctx, in);
  row.statement = history_text(row.redacted);
  row.redacted_now = true;
}

// The redaction of a row whose statement has the call's reading may wait
// (`redact_later`) until the row is written: it needs nothing but the
// reading.
HistoryRow history_row(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                       const HistoryInput& in, bool redact_later = false) {
  HistoryRow row;
  const AccessPermit* permit = call_permit(ctx, in.conn_id);
  row.ws = permit ? permit->ws->id : current_workspace_id(core->spaces, ctx);
  row.screen = screen_text(caller.caller_context);
  row.approved_on = screen_text(in.approved_on);
  // A password typed into a statement must never sit in the store in the
  // clear, nor travel on to a tablet or the team's audit trail: the history
  // keeps the statement redacted.
  if (!redact_later || !reading_of(in)) redact_row(row, core, ctx, in);
  const std::optional<std::string>& given_error = in.error ? in.error : in.reason;
  if (given_error) row.error = history_text(*given_error);
  return row;
}

SqlParam text_or_null(const std::optional<std::string>& s) {
  return s ? SqlParam(std::string_view(*s)) : SqlParam(nullptr);
}

SqlParam rows_or_null(const HistoryInput& in) {
  return in.rows ? SqlParam(static_cast<std::int64_t>(*in.rows)) : SqlParam(nullptr);
}

Result<std::int64_t> insert_row(Core& core, const ToolCaller& caller, const HistoryInput& in,
                                const HistoryRow& row, const std::string& id, bool ok,
                                const std::string& at) {
  return core.store->exec(
      "INSERT INTO history (id, ws, at, conn_id, db, statement, source, ok, rows, elapsed_ms, "
      "error, screen, approved_on) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {std::string_view(id), std::string_view(row.ws), std::string_view(at),
       std::string_view(in.conn_id), text_or_null(in.db), std::string_view(row.statement),
       std::string_view(caller_kind_text(caller.kind())), static_cast<std::int64_t>(ok ? 1 : 0),
       rows_or_null(in), static_cast<std::int64_t>(in.elapsed_ms), text_or_null(row.error),
       text_or_null(row.screen), text_or_null(row.approved_on)});
}

Result<std::int64_t> insert_row(const CorePtr& core, const ToolCaller& caller,
                                const HistoryInput& in, const HistoryRow& row,
                                const std::string& id, bool ok) {
  return insert_row(*core, caller, in, row, id, ok,
                    history_time_text(std::chrono::system_clock::now()));
}

// What follows from a run does not hang on this computer's own history:
// it is published whether or not the row could be written.
std::string published(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                      const HistoryInput& in, const HistoryRow& row, std::string id,
                      const Result<std::int64_t>& stored) {
  core->hooks.publish_inline(core, ctx, RunRecorded{caller, in, row.redacted});
  if (!stored) {
    // Only the store's reason: the statement may hold secrets.
    spdlog::warn("a run on connection {} was not written to the history: {}", in.conn_id,
                 stored.error().message);
    return {};
  }
  return id;
}

// A read's row waiting for its answer to go, and what its publication
// needs.
struct WaitingRow {
  Ctx ctx;
  ToolCaller caller;
  HistoryInput input;
  HistoryRow row;
  std::string id;
  std::string at;
};

struct WaitingHistory : SubsystemState {
  std::mutex lock;  // guards `rows`
  std::deque<WaitingRow> rows;
  // One writer at a time, so that the rows go in in their order.
  std::mutex writing;
};

WaitingHistory* waiting_of(const Core& core) {
  return dynamic_cast<WaitingHistory*>(core.waiting_history.get());
}

}  // namespace

std::shared_ptr<SubsystemState> make_waiting_history() {
  return std::make_shared<WaitingHistory>();
}

void write_waiting_history(Core& core) {
  WaitingHistory* waiting = waiting_of(core);
  if (!waiting) return;
  std::lock_guard writer(waiting->writing);
  const CorePtr handle = core_handle(core);
  for (;;) {
    std::optional<WaitingRow> next;
    {
      std::lock_guard l(waiting->lock);
      if (waiting->rows.empty()) return;
      next.emplace(std::move(waiting->rows.front()));
      waiting->rows.pop_front();
    }
    WaitingRow& w = *next;
    if (!w.row.redacted_now) redact_row(w.row, handle, w.ctx, w.input);
    auto stored = insert_row(core, w.caller, w.input, w.row, w.id, w.input.result == "ok", w.at);
    (void)published(handle, w.ctx, w.caller, w.input, w.row, std::move(w.id), stored);
  }
}

std::string record_history_after_answer(const CorePtr& core, const Ctx& ctx,
                                        const ToolCaller& caller, const HistoryInput& in) {
  WaitingHistory* waiting = waiting_of(*core);
  if (!waiting) return record_history(core, ctx, caller, in);
  // The workspace is taken now: the current one may be another by the
  // time the row is written. So is the redaction, unless the call's
  // reading of the statement can give it then, off the answer's way.
  HistoryRow row = history_row(core, ctx, caller, in, true);
  std::string id = seal::new_id();
  const Ctx pinned = ctx.in_workspace(row.ws);
  std::string at_text = history_time_text(std::chrono::system_clock::now());
  WaitingRow wr{pinned, caller, in, std::move(row), id, std::move(at_text)};
  {
    std::lock_guard l(waiting->lock);
    waiting->rows.push_back(std::move(wr));
  }
  // Once the answer has gone out, on the thread that wrote it; with the
  // gate closed (the program is on its way out) the row is written then
  // without a task.
  AfterAnswer::leave(ctx.after_answer, [core] {
    auto write = [](CorePtr core) -> Task<void> {
      write_waiting_history(*core);
      co_return;
    };
    if (!spawn_detached(core->work, core->executor, write(core), "history rows"))
      write_waiting_history(*core);
  });
  return id;
}

std::string pending_outcome_text() {
  return tr("结果还不知道：服务器还没有回应",
            "Its outcome is not known yet: the server has not answered");
}

std::string record_history(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                           const HistoryInput& in) {
  std::string id = seal::new_id();
  const HistoryRow row = history_row(core, ctx, caller, in);
  auto stored = insert_row(core, caller, in, row, id, in.result == "ok");
  return published(core, ctx, caller, in, row, std::move(id), stored);
}

std::string record_pending_history(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                                   const HistoryInput& input) {
  HistoryInput in = input;
  in.rows.reset();
  in.reason.reset();
  in.error = pending_outcome_text();
  std::string id = seal::new_id();
  auto stored = insert_row(core, caller, in, history_row(core, ctx, caller, in), id, false);
  if (!stored) {
    spdlog::warn("a write on connection {} was not written to the history before it ran: {}",
                 in.conn_id, stored.error().message);
    return {};
  }
  return id;
}

std::string settle_history(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                           const std::string& id, const HistoryInput& in) {
  if (id.empty()) return record_history(core, ctx, caller, in);
  const HistoryRow row = history_row(core, ctx, caller, in);
  auto stored = core->store->exec(
      "UPDATE history SET ok = ?, rows = ?, elapsed_ms = ?, error = ?, approved_on = ? "
      "WHERE id = ?",
      {static_cast<std::int64_t>(in.result == "ok" ? 1 : 0), rows_or_null(in),
       static_cast<std::int64_t>(in.elapsed_ms), text_or_null(row.error),
       text_or_null(row.approved_on), std::string_view(id)});
  std::string kept = id;
  // Gone meanwhile (the workspace's history was cleared): written anew.
  if (stored && *stored == 0) {
    kept = seal::new_id();
    stored = insert_row(core, caller, in, row, kept, in.result == "ok");
  }
  return published(core, ctx, caller, in, row, std::move(kept), stored);
}

Result<std::int64_t> delete_workspace_history(LocalStore& store, std::string_view ws) {
  return store.exec("DELETE FROM history WHERE ws = ?", {ws});
}

Result<void> move_workspace_history(LocalStore::Tx& tx, std::string_view from,
                                    std::string_view to) {
  auto r = tx.exec("UPDATE history SET ws = ?1 WHERE ws = ?2", {to, from});
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace rz
