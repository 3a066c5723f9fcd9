// Editor tabs, run history and the front end's caller.
#include "core/records/app_state.h"

#include "base/lang.h"
#include "core/records/history.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/runtime/params.h"
#include "core/runtime/tab_rows.h"
#include "core/workspace/scope.h"

namespace rz {

// tabs_load and tabs_save both build their key here, so a saved document is found again only under
// the same workspace and screen. For workspace id "w1", a call without a caller context gets "w1"
// and one from screen "s7" gets "w1#screen:s7", which keeps their tabs in separate rows.
std::string tabs_key(const CorePtr& core, const Ctx& ctx) {
  std::string key;
  {
    auto ws = current_workspace(core->spaces, ctx);
    // The id is copied into `key` before drop(), so nothing after the block reads through the
    // handle.
    key = ws->id;
    ws.drop();
  }
  if (ctx.caller) key += "#screen:" + ctx.caller->screen_id;
  return key;
}

Result<Json> tabs_load(const CorePtr& core, const Ctx& ctx) {
  auto row = load_tabs(*core->store, tabs_key(core, ctx));
  if (!row) return fail(row.error());
  if (*row) {
    // Text that does not parse falls through to the empty document below, just as a missing row
    // does; only a store failure is an error. A parsed document is returned without a check of its
    // shape.
    if (auto doc = parse_json(**row)) return *doc;
  }
  Json out = Json::object();
  out["tabs"] = Json::array();
  out["activeId"] = nullptr;
  return out;
}

Result<Json> tabs_save(const CorePtr& core, const Ctx& ctx, const ReadParams& params) {
  std::string key = tabs_key(core, ctx);
  Json doc = Json::object();
  // Other params are ignored, and an absent member is stored as null rather than left out.
  for (const char* member : {"tabs", "activeId"}) {
    const Json* v = params.value(member);
    doc[member] = v ? *v : Json(nullptr);
  }
  // Serialized before the store is touched, so a document that cannot become text fails the call
  // and leaves the stored row alone.
  auto text = json_text_for_store(doc);
  if (!text) return fail(text.error());
  auto saved = save_tabs(*core->store, key, *text);
  if (!saved) return fail(saved.error());
  return Json::object();
}

namespace {

Json nullable_text(const SqlRow& row, int col) {
  auto t = row.text(col);
  return t ? Json(*t) : Json(nullptr);
}

Json nullable_int(const SqlRow& row, int col) {
  auto i = row.integer(col);
  return i ? Json(*i) : Json(nullptr);
}

Json text_as_json(const SqlRow& row, int col) {
  auto t = row.text(col);
  if (!t) return nullptr;
  auto j = parse_json(*t);
  return j ? *j : Json(nullptr);
}

}  // namespace

Result<Json> history_list(const CorePtr& core, const Ctx& ctx, std::optional<std::string> conn_id,
                          std::uint64_t limit) {
  // A limit of 5000 becomes 1000, which also keeps the cast to a signed value below in range.
  if (limit > 1000) limit = 1000;
  // Has to precede the query, or entries still waiting to be written would be absent from this
  // list.
  write_waiting_history(*core);
  std::string ws;
  {
    auto w = current_workspace(core->spaces, ctx);
    ws = w->id;
    w.drop();
  }
  Json out = Json::array();
  // A null parameter switches the connection filter off through `?2 IS NULL`. Otherwise the view
  // points into `conn_id`, which outlives the exec call.
  SqlParam conn = conn_id ? SqlParam(std::string_view(*conn_id)) : SqlParam(nullptr);
  auto r = core->store->exec(
      "SELECT id, at, conn_id, db, statement, source, ok, rows, elapsed_ms, error, screen, "
      "approved_on FROM history WHERE ws = ?1 AND (?2 IS NULL OR conn_id = ?2) "
      "ORDER BY at DESC LIMIT ?3",
      {std::string_view(ws), conn, static_cast<std::int64_t>(limit)},
      [&](const SqlRow& row) -> Result<void> {
        // A row the history writer could not have produced (a NULL where a
        // value belongs, a number stored as text) is shown with that field
        // defaulted instead of failing the whole list.
        auto id = row.text(0);
        // The id is the one column without a default: a row lacking it is left out, and the rest
        // are still listed.
        if (!id) return {};
        Json e = Json::object();
        e["id"] = *id;
        e["at"] = row.text(1).value_or("");
        e["connId"] = row.text(2).value_or("");
        e["db"] = nullable_text(row, 3);
        e["statement"] = row.text(4).value_or("");
        e["source"] = row.text(5).value_or("");
        e["ok"] = row.integer(6).value_or(0) != 0;
        e["rows"] = nullable_int(row, 7);
        e["elapsedMs"] = row.integer(8).value_or(0);
        e["error"] = nullable_text(row, 9);
        e["screen"] = text_as_json(row, 10);
        e["approvedOn"] = text_as_json(row, 11);
        out.push_back(std::move(e));
        return {};
      });
  if (!r) return fail(r.error());
  return out;
}

ToolCaller request_origin(const Ctx& ctx, std::optional<std::string> tab) {
  ToolCaller c;
  // A call without a workspace scope gets an empty string here, not the id of the current
  // workspace.
  c.workspace = ctx.workspace_scope.value_or("");
  c.name = tr("界面", "UI");
  c.tab = std::move(tab);
  c.caller_context = ctx.caller;
  return c;
}

}  // namespace rz
