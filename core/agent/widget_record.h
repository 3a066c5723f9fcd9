// The dashboard widget of an agent reply: how to draw it, the numbers it
// draws and where they came from. The rows travel inside the record so a
// stored conversation still shows the widget; the source lets the front end
// run the statement again (widget.data: connId, db, statement).
//
// What the model may combine is checked here, against the widget's kind and
// the result's columns, before anything is drawn.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace rz {

// The kinds in the order the refusal lists them.
inline constexpr const char* kWidgetKinds[] = {
    "kpi",   "line",   "area",      "bar",     "hbar",  "share", "progress",
    "donut", "funnel", "waterfall", "scatter", "table", "combo"};
// More inline rows than these: the model should use a statement.
inline constexpr std::size_t kWidgetInlineRows = 500;
// Rows asked of the statement, and rows kept in the widget.
inline constexpr std::uint64_t kWidgetStatementRows = 5000;
inline constexpr std::size_t kWidgetKeptRows = 2000;

struct WidgetSource {
  std::string conn_id;
  std::string conn_name;
  std::string env_name;
  std::optional<std::string> database;
  std::string statement;

  Json to_json() const;
};

struct WidgetData {
  std::vector<std::string> columns;
  Json rows = Json::array();  // each an array of cells in column order
  bool truncated = false;
};

// A string argument, trimmed of Unicode white space; none when missing, of
// another type, or blank.
std::optional<std::string> widget_string_arg(const Json& args, const char* key);

// The kind named by `type`, exact and case-sensitive, after the aliases
// "pie" (donut) and "meter" (progress).
Result<std::string> widget_kind(const Json& type);

// The numbers of a `data` argument: {columns: [...], rows: [[...], ...]}.
Result<WidgetData> inline_widget_data(const Json& data);

// A JSON number, or a string that reads completely as a floating-point
// number (sign, digits, point, exponent; inf, infinity, nan in any case).
bool is_numeric_cell(const Json& cell);

// The column's own spelling: an exact match first, else the first match
// under ASCII case folding.
Result<std::string> resolve_column(const std::string& name,
                                   const std::vector<std::string>& columns);

// The column roles of `args` checked against `kind` and the data, then the
// WidgetPart with a fresh id. Rows beyond kWidgetKeptRows are cut and the
// data marked truncated.
Result<Json> build_widget_part(const std::string& kind, const std::string& title, const Json& args,
                               WidgetData data, const std::optional<WidgetSource>& source);

}  // namespace rz
