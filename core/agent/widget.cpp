/*
 * Draws a widget for the agent in one pass: check the arguments, get a table, build the part,
 * publish it, answer the model. The table comes from a statement run under an access permit or
 * from the `data` argument, and both ways end in the same WidgetData. build_widget_part then does
 * the checks that depend on the kind. Publishing comes after every check, so a refused call leaves
 * no widget in the conversation.
 */
#include "core/agent/widget.h"

#include <algorithm>

#include "base/lang.h"
#include "core/agent/proposal.h"
#include "core/agent/runtime.h"
#include "core/agent/widget_record.h"
#include "core/browse/run.h"
#include "core/mcp/tool_access.h"
#include "core/runtime/core.h"

namespace rz {
namespace {

constexpr std::size_t kPreviewRows = 5;

RpcError bad(std::string_view message) { return RpcError::msg(ErrorCode::bad_request, message); }

// The last result that has columns: a script's final SELECT after its SETs.
Result<WidgetData> statement_widget_data(const Json& answer) {
  // Points into `answer`, so what is needed is copied into `data` before returning.
  const Json* picked = nullptr;
  if (answer.is_object() && answer.contains("results") && answer["results"].is_array()) {
    const Json& results = answer["results"];
    for (auto it = results.rbegin(); it != results.rend(); ++it) {
      // An empty column list does not count: for results with columns [a] and then [], the first
      // one is picked.
      if (it->is_object() && it->contains("columns") && (*it)["columns"].is_array() &&
          !(*it)["columns"].empty()) {
        picked = &*it;
        break;
      }
    }
  }
  if (!picked) return fail(bad("the statement returned no rows/columns to draw"));
  WidgetData data;
  for (const auto& c : (*picked)["columns"]) {
    const Json* name = c.is_object() && c.contains("name") ? &c["name"] : nullptr;
    // A column without a usable name is kept as an empty string, since dropping it would shift
    // later names away from their cells.
    data.columns.push_back(name && name->is_string() ? name->get<std::string>() : "");
  }
  if (picked->contains("rows") && (*picked)["rows"].is_array()) data.rows = (*picked)["rows"];
  if (picked->contains("truncated") && (*picked)["truncated"].is_boolean()) {
    data.truncated = (*picked)["truncated"].get<bool>();
  }
  return data;
}

// Relies on the shape build_widget_part gives a part, and reads its members without checking for
// them. `n` is the row count before that function trims, so it can exceed the rows held in the
// part.
Json answer_of(const std::string& kind, std::size_t n, const Json& part) {
  const Json& data = part["data"];
  Json preview = Json::array();
  const Json& rows = data["rows"];
  // Three rows give a preview of three, twelve give five.
  for (std::size_t i = 0; i < std::min(kPreviewRows, rows.size()); ++i) preview.push_back(rows[i]);
  Json out = Json::object();
  out["ok"] = true;
  out["summary"] = kind + " · " + std::to_string(n) + tr(" 行", " rows");
  out["message"] =
      "The widget is on the user's screen. Don't repeat its numbers as a table; say what it "
      "shows in a sentence or two.";
  out["rows"] = n;
  out["columns"] = data["columns"];
  out["preview"] = std::move(preview);
  out["truncated"] = data["truncated"];
  return out;
}

}  // namespace

Task<Result<Json>> agent_render_widget(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
  // Checked first because the tab is dereferenced when the part is published.
  if (!caller.tab) co_return fail(RpcError::msg(ErrorCode::forbidden, "no conversation"));
  Json type = args.is_object() && args.contains("type") ? args["type"] : Json(nullptr);
  auto kind = widget_kind(type);
  if (!kind) co_return fail(kind.error());
  auto title = widget_string_arg(args, "title");
  if (!title) co_return fail(bad("missing `title`"));

  WidgetData data;
  std::optional<WidgetSource> source;
  // A statement wins when `data` is given too. A blank one counts as missing and leads to the
  // inline branch.
  if (auto statement = widget_string_arg(args, "statement")) {
    std::string conn_id;
    // A pinned connection decides alone: any `connection` argument is then left unread.
    if (caller.pinned_connection) {
      conn_id = *caller.pinned_connection;
    } else {
      auto named = widget_string_arg(args, "connection");
      if (!named) co_return fail(bad("missing `connection` (see list_connections)"));
      auto resolved = resolve_connection_arg(core, ctx, caller, *named);
      if (!resolved) co_return fail(resolved.error());
      conn_id = *resolved;
    }
    std::optional<std::string> db = widget_string_arg(args, "database");
    if (!db) db = tab_database(core, caller);
    // The permit is asked for the resolved connection and has to be granted before the request is
    // built.
    auto opened = permit_or_answer(access_permit(core, ctx, caller, conn_id, {PermitDoor::tool}));
    if (!opened) co_return fail(opened.error());
    RunRequest req;
    // Shared because the request is moved into the run, while the connection and environment names
    // are still read from the permit afterwards.
    auto permit = std::make_shared<const AccessPermit>(std::move(*opened));
    req.permit = permit;
    req.conn_id = conn_id;
    req.db = db;
    req.stmt = *statement;
    req.limit = kWidgetStatementRows;
    req.auto_limit = false;
    // Only the agent's own refusal explains how to hand a write over; any
    // other caller gets the plain one.
    req.reads_only = caller.kind() != CallerKind::agent;
    auto answer = co_await run_for_caller(core, ctx, caller, std::move(req));
    if (!answer) co_return fail(answer.error());
    auto picked = statement_widget_data(*answer);
    if (!picked) co_return fail(picked.error());
    data = std::move(*picked);
    source = WidgetSource{conn_id, permit->conn.body.name, permit->conn.env.name, db, *statement};
  } else {
    // Stands in for a missing `data`, so that inline_widget_data gives the error naming both ways
    // to supply numbers.
    const Json none;
    auto inline_data =
        inline_widget_data(args.is_object() && args.contains("data") ? args["data"] : none);
    if (!inline_data) co_return fail(inline_data.error());
    data = std::move(*inline_data);
  }

  // Counted before `data` is moved away in the next call.
  const std::size_t n = data.rows.size();
  auto part = build_widget_part(*kind, *title, args, std::move(data), source);
  if (!part) co_return fail(part.error());
  // `source` is empty for inline data, and the part then carries a null source.
  publish_agent_part(core, ctx, *caller.tab, *part);
  co_return answer_of(*kind, n, *part);
}

}  // namespace rz
