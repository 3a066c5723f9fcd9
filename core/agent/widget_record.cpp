/*
 * Turns the model's arguments and a table into the JSON record of one widget, or into a
 * bad-request error that says what was wrong. The kind passed to build_widget_part should come
 * from widget_kind, because later checks compare it by exact name. build_widget_part has
 * widget_roles match the requested columns to the table, trims the rows, and lets widget_spec
 * write the settings. The functions share no state, and column names travel in the table's own
 * spelling once resolved.
 */
#include "core/agent/widget_record.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "seal/random.h"

namespace rz {
namespace {

RpcError bad(std::string message) {
  return RpcError::make(ErrorCode::bad_request, std::move(message));
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The string elements of an array argument, as given; anything else in it,
// or an argument that is no array, adds nothing.
std::vector<std::string> string_elements(const Json& args, const char* key) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// All or nothing: the first name that matches no column fails the whole list. Order and repeats
// are kept.
Result<std::vector<std::string>> resolve_all(const std::vector<std::string>& names,
                                             const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto c = resolve_column(n, columns);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Two layers of result: an argument left out is a success holding nothing, while a name that
// matches no column is an error.
Result<std::optional<std::string>> resolve_optional(const Json& args, const char* key,
                                                    const std::vector<std::string>& columns) {
  auto given = widget_string_arg(args, key);
  if (!given) return std::optional<std::string>();
  auto c = resolve_column(*given, columns);
  if (!c) return fail(c.error());
  return std::optional<std::string>(std::move(*c));
}

// Every column but `x` whose cell in the first row is numeric.
std::vector<std::string> numeric_columns(const std::vector<std::string>& columns, const Json& rows,
                                         const std::string& x) {
  std::vector<std::string> out;
  // Without a first row there is nothing to judge by, so no column is chosen.
  if (!rows.is_array() || rows.empty() || !rows[0].is_array()) return out;
  const Json& first = rows[0];
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // The size test guards a first row shorter than the column list. `x` is compared exactly,
    // which works because it was already resolved to the column's spelling.
    if (columns[i] == x || i >= first.size()) continue;
    if (is_numeric_cell(first[i])) out.push_back(columns[i]);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Kinds for which `x` is required and for which a missing `y` is filled in from the numeric
// columns.
bool needs_x(std::string_view kind) {
  for (const char* k : {"line", "area", "bar", "hbar", "share", "donut", "funnel", "waterfall",
                        "scatter", "combo"}) {
    if (kind == k) return true;
  }
  return false;
}

bool single_y(std::string_view kind) {
  return kind == "donut" || kind == "funnel" || kind == "waterfall";
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json text_array(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// The columns each part of the widget uses, spelled as in the table. Optional members are empty
// when the argument was not given.
struct Roles {
  std::optional<std::string> x;
  std::vector<std::string> y;
  std::optional<std::string> series;
  std::vector<std::string> lines;
  std::optional<std::string> max_column;
  std::optional<std::string> label;
  std::vector<std::string> dashed;
  std::vector<std::string> bars;
};

// The order of steps matters: `y` is filled in before `series` is checked, and `lines` are merged
// into `y` before the checks for `combo` and for kinds with a single `y`.
Result<Roles> widget_roles(const std::string& kind, const Json& args, const WidgetData& data) {
  const auto& columns = data.columns;
  Roles r;
  auto x = resolve_optional(args, "x", columns);
  if (!x) return fail(x.error());
  r.x = std::move(*x);
  auto series = resolve_optional(args, "series", columns);
  if (!series) return fail(series.error());
  r.series = std::move(*series);
  auto y = resolve_all(string_elements(args, "y"), columns);
  if (!y) return fail(y.error());
  r.y = std::move(*y);

  if (needs_x(kind)) {
    if (!r.x) return fail(bad("`" + kind + "` needs `x`; columns: " + joined(columns)));
    // For columns day, region, amount and a first row ["Mon", "north", 12], `x` = day gives `y` =
    // [amount].
    if (r.y.empty()) r.y = numeric_columns(columns, data.rows, *r.x);
  }
  // These kinds have no `x` to tell the label from the values, so `y` is not guessed and has to be
  // given.
  if ((kind == "kpi" || kind == "progress") && r.y.empty()) {
    return fail(bad("`" + kind + "` needs `y`; columns: " + joined(columns)));
  }
  // A `y` filled in above counts as well, so a second numeric column makes `series` fail until `y`
  // is named.
  if (r.series && r.y.size() != 1) return fail(bad("`series` takes exactly one `y`"));

  auto lines = resolve_all(string_elements(args, "lines"), columns);
  if (!lines) return fail(lines.error());
  r.lines = std::move(*lines);
  for (const auto& l : r.lines) {
    // A line column is also a value column: `y` = [sales] with `lines` = [rate] becomes `y` =
    // [sales, rate].
    if (!contains(r.y, l)) r.y.push_back(l);
  }
  if (kind == "combo") {
    if (r.series) return fail(bad("`combo` takes wide data: one y column per series, no `series`"));
    // After the merge `y` contains every line, so this is true exactly when no column is left to
    // draw as bars. `y` = [sales] with `lines` = [sales] is refused.
    const bool all_lines = std::all_of(r.y.begin(), r.y.end(),
                                       [&](const std::string& y) { return contains(r.lines, y); });
    if (r.lines.empty() || all_lines) {
      return fail(
          bad("`combo` needs `lines` (the line columns) and at least one other y column "
              "for the columns"));
    }
    // Line columns count towards the four, since they are in `y` by now.
    if (r.y.size() >= 5) return fail(bad("`combo` draws at most 4 series"));
  }

  auto max_column = resolve_optional(args, "maxColumn", columns);
  if (!max_column) return fail(max_column.error());
  r.max_column = std::move(*max_column);
  if (kind == "progress") {
    const Json* max = member(args, "max");
    // A number in `max` or a resolved `maxColumn` is enough. A `max` given as the text "100" does
    // not count.
    if (!(max && max->is_number()) && !r.max_column) {
      return fail(bad("`progress` needs `max` or `maxColumn`"));
    }
  }
  auto label = resolve_optional(args, "label", columns);
  if (!label) return fail(label.error());
  r.label = std::move(*label);
  auto dashed = resolve_all(string_elements(args, "dashed"), columns);
  if (!dashed) return fail(dashed.error());
  r.dashed = std::move(*dashed);
  auto bars = resolve_all(string_elements(args, "bars"), columns);
  if (!bars) return fail(bars.error());
  r.bars = std::move(*bars);

  // Placed last so that it sees the final `y`. A donut without `y` over two numeric columns is
  // refused here, and the model has to name one.
  if (single_y(kind) && r.y.size() != 1) {
    return fail(bad("`" + kind + "` takes exactly one `y` column"));
  }
  return r;
}

// Expects roles that widget_roles accepted. Arguments of the wrong type are not errors here: they
// become null or false, take a default, or are left out.
Json widget_spec(const std::string& kind, const std::string& title, const Json& args,
                 const Roles& r) {
  Json s = Json::object();
  s["type"] = kind;
  s["title"] = title;
  s["subtitle"] = opt_text(widget_string_arg(args, "subtitle"));
  s["x"] = opt_text(r.x);
  s["y"] = text_array(r.y);
  s["series"] = opt_text(r.series);
  s["stacked"] = member_true(args, "stacked");
  s["highlight"] = opt_text(widget_string_arg(args, "highlight"));
  s["lines"] = text_array(r.lines);
  for (const char* key : {"format", "labels", "upIsGood"}) {
    // Copied as given when it is an object. Otherwise the key is absent from the spec, unlike the
    // text settings, which are written as null.
    if (const Json* v = member(args, key); v && v->is_object()) s[key] = *v;
  }
  if (const Json* v = member(args, "max"); v && v->is_number()) s["max"] = v->get<double>();
  if (const Json* v = member(args, "expected"); v && v->is_number()) {
    // Kept within 0 and 1: 1.4 becomes 1 and -0.2 becomes 0.
    s["expected"] = std::clamp(v->get<double>(), 0.0, 1.0);
  }
  s["maxColumn"] = opt_text(r.max_column);
  s["label"] = opt_text(r.label);
  s["dashed"] = text_array(r.dashed);
  s["bars"] = text_array(r.bars);
  s["style"] =
      widget_string_arg(args, "style") == std::optional<std::string>("ring") ? "ring" : "bar";
  Json totals = Json::array();
  if (const Json* v = member(args, "totals"); v && v->is_array()) {
    // An entry that is not a string is kept as its JSON text, so the number 12 becomes "12".
    for (const auto& t : *v) totals.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  }
  s["totals"] = std::move(totals);
  s["trend"] = member_true(args, "trend");
  s["footer"] = member_true(args, "footer");
  return s;
}

}  // namespace

Json WidgetSource::to_json() const {
  Json j = Json::object();
  j["connId"] = conn_id;
  j["connName"] = conn_name;
  j["envName"] = env_name;
  j["database"] = opt_text(database);
  j["statement"] = statement;
  return j;
}

// Missing, not a string, and blank are all the same to callers: no value. The trimmed text is
// copied out, so the result does not depend on `args` staying alive.
std::optional<std::string> widget_string_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = trim_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<std::string> widget_kind(const Json& type) {
  // A type that is not a string becomes empty text and is turned down by the same lookup as an
  // unknown name.
  std::string given = type.is_string() ? type.get<std::string>() : std::string();
  // Two other names are accepted and replaced, so the rest of the code only meets "donut" and
  // "progress".
  if (given == "pie") given = "donut";
  if (given == "meter") given = "progress";
  std::vector<std::string> all;
  for (const char* k : kWidgetKinds) {
    if (given == k) return std::string(k);
    // By the time the loop ends without a match this holds the full list, which the error shows to
    // the model.
    all.emplace_back(k);
  }
  return fail(bad("`type` must be one of " + joined(all)));
}

Result<WidgetData> inline_widget_data(const Json& data) {
  if (!data.is_object()) return fail(bad("give `statement` (+ `connection`) or `data`"));
  const Json* columns = member(data, "columns");
  if (!columns || !columns->is_array())
    return fail(bad("`data.columns` must be an array of names"));
  WidgetData out;
  // A name that is not a string becomes empty text, which keeps the column count that the row
  // check relies on.
  for (const auto& c : *columns) out.columns.push_back(c.is_string() ? c.get<std::string>() : "");
  // Missing rows are accepted: the result then has columns only.
  if (const Json* rows = member(data, "rows"); rows && rows->is_array()) {
    if (rows->size() > kWidgetInlineRows) {
      return fail(bad("`data` takes at most 500 rows — use a statement for more"));
    }
    for (const auto& row : *rows) {
      // Cells are matched to columns by position, so one short or long row refuses the whole table
      // instead of being padded or cut.
      if (!row.is_array() || row.size() != out.columns.size()) {
        return fail(bad("every row in `data.rows` needs one value per column"));
      }
    }
    out.rows = *rows;
  }
  return out;
}

// Numbers often arrive as text, so strings in decimal form count too. In "-1.5e3" the sign is
// dropped, 1 and 5 make two digits, the exponent has one, and the scan ends at the last character:
// true. "12%" stops before the percent sign: false.
bool is_numeric_cell(const Json& cell) {
  if (cell.is_number()) return true;
  if (!cell.is_string()) return false;
  std::string_view s = cell.get_ref<const std::string&>();
  // Takes off one sign at most, so "--5" is left with a sign, finds no digits and is refused.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, while "." and an empty
  // string do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    // An exponent mark needs digits after it, so "1e" and "1e+" are not numbers.
    if (exp == 0) return false;
  }
  // Anything left over, such as the comma in "1,200", makes the cell text.
  return i == s.size();
}

// Returns the column's own spelling, not the caller's, so that later comparisons with == find it.
Result<std::string> resolve_column(const std::string& name,
                                   const std::vector<std::string>& columns) {
  for (const auto& c : columns) {
    if (c == name) return c;
  }
  // A second pass, so an exact match further on beats an earlier one that differs in case. With
  // columns ID and id, "id" gives id, while "Id" gives ID, the first that fits.
  for (const auto& c : columns) {
    if (iequals(c, name)) return c;
  }
  return fail(bad("no column `" + name + "` in the result; columns: " + joined(columns)));
}

// `data` is taken by value: its rows can be cut and moved into the part without touching a table
// the caller keeps.
Result<Json> build_widget_part(const std::string& kind, const std::string& title, const Json& args,
                               WidgetData data, const std::optional<WidgetSource>& source) {
  auto roles = widget_roles(kind, args, data);
  if (!roles) return fail(roles.error());
  if (data.rows.size() > kWidgetKeptRows) {
    // The size test above keeps this start position inside the array. The first rows stay, and the
    // flag records that others were dropped.
    data.rows.erase(data.rows.begin() + kWidgetKeptRows, data.rows.end());
    data.truncated = true;
  }
  Json spec = widget_spec(kind, title, args, *roles);
  Json d = Json::object();
  d["columns"] = text_array(data.columns);
  d["rows"] = std::move(data.rows);
  d["truncated"] = data.truncated;
  Json part = Json::object();
  part["type"] = "widget";
  part["id"] = seal::new_id();
  part["widget"] = std::move(spec);
  part["data"] = std::move(d);
  // Null marks numbers that came from no statement.
  part["source"] = source ? source->to_json() : Json(nullptr);
  return part;
}

}  // namespace rz
