// The agent's widget record and its checks, and the two agent-only tools
// inside a booted core: the column roles each widget kind accepts, the
// fields copied from the model's arguments, the live message and event a
// widget reaches, and the callers that may not use either tool.
#include <gtest/gtest.h>

#include "agent/events.h"
#include "base/lang.h"
#include "core/agent/runtime.h"
#include "core/agent/widget_record.h"
#include "core/mcp/tool_call.h"
#include "core/tests/core_fixture.h"

namespace rz {
namespace {

// Revenue is numeric text and orders are real numbers, and both count as numeric. "2024-01" and
// the notes do not, so a y chosen automatically here is orders and revenue.
const Json kSales = Json{{"columns", {"month", "orders", "revenue", "note"}},
                         {"rows", {{"2024-01", 12, "99.5", "x"}, {"2024-02", 15, "120", "y"}}}};

// A non-empty `error` makes the row a refusal and `y` is then ignored; otherwise `y` is the list
// the finished widget must hold.
struct RoleCase {
  const char* what;
  Json args;  // without title
  Json data;
  // The final y, or the refusal's message.
  Json y;
  std::string error;
};

TEST(WidgetRecord, ColumnRolesAgainstTheKind) {
  // Two columns differ only in case, so a lookup that ignores case too early would pick the wrong
  // one.
  const Json two =
      Json{{"columns", {"Region", "region", "orders", "revenue"}}, {"rows", {{"n", "s", 1, 2}}}};
  // Six columns leave five beside x, one more series than a combo may draw.
  const Json wide =
      Json{{"columns", {"m", "a", "b", "c", "d", "e"}}, {"rows", {{"x", 1, 2, 3, 4, 5}}}};
  const Json none = Json::array();
  // In this JSON library Json{"region"} is an array of one string, not a string. Some traces: a
  // line over month with a series finds two automatic y columns and is refused, as is a donut for
  // the same reason; a combo with y a to d and line e counts 4 + 1 = 5 series, over its limit of
  // 4; a combo whose only y is also its line has no column left to draw as bars.
  const std::vector<RoleCase> cases = {
      {"automatic y: numeric cells of the first row, x left out",
       Json{{"type", "bar"}, {"x", "month"}}, kSales, Json{"orders", "revenue"}, ""},
      {"no rows: an empty automatic y is still drawn", Json{{"type", "bar"}, {"x", "month"}},
       Json{{"columns", {"month", "orders"}}}, none, ""},
      {"exact spelling first", Json{{"type", "table"}, {"y", {"region"}}}, two, Json{"region"}, ""},
      {"then the first case-insensitive match", Json{{"type", "table"}, {"y", {"REGION"}}}, two,
       Json{"Region"}, ""},
      {"y elements are not trimmed", Json{{"type", "table"}, {"y", {" orders"}}}, two, nullptr,
       "no column ` orders` in the result; columns: Region, region, orders, revenue"},
      {"x is trimmed", Json{{"type", "line"}, {"x", " region "}, {"y", {"orders"}}}, two,
       Json{"orders"}, ""},
      {"non-strings in y are skipped", Json{{"type", "table"}, {"y", {"revenue", 3, "orders"}}},
       two, Json{"revenue", "orders"}, ""},
      {"a y that is no array counts as none", Json{{"type", "kpi"}, {"y", "orders"}}, two, nullptr,
       "`kpi` needs `y`; columns: Region, region, orders, revenue"},
      {"kinds on an axis need x", Json{{"type", "funnel"}, {"y", {"orders"}}}, two, nullptr,
       "`funnel` needs `x`; columns: Region, region, orders, revenue"},
      {"series with two automatic y", Json{{"type", "line"}, {"x", "month"}, {"series", "note"}},
       kSales, nullptr, "`series` takes exactly one `y`"},
      {"series with one y",
       Json{{"type", "line"}, {"x", "month"}, {"series", "note"}, {"y", {"orders"}}}, kSales,
       Json{"orders"}, ""},
      {"combo adds the line columns to y",
       Json{{"type", "combo"}, {"x", "month"}, {"y", {"orders"}}, {"lines", {"revenue"}}}, kSales,
       Json{"orders", "revenue"}, ""},
      {"combo whose every y is a line",
       Json{{"type", "combo"}, {"x", "month"}, {"y", {"orders"}}, {"lines", {"orders"}}}, kSales,
       nullptr,
       "`combo` needs `lines` (the line columns) and at least one other y column for the columns"},
      {"combo with a fifth series",
       Json{{"type", "combo"}, {"x", "m"}, {"y", {"a", "b", "c", "d"}}, {"lines", {"e"}}}, wide,
       nullptr, "`combo` draws at most 4 series"},
      {"combo with series",
       Json{{"type", "combo"},
            {"x", "month"},
            {"y", {"orders"}},
            {"series", "note"},
            {"lines", {"revenue"}}},
       kSales, nullptr, "`combo` takes wide data: one y column per series, no `series`"},
      {"progress with max as text", Json{{"type", "meter"}, {"y", {"orders"}}, {"max", "100"}},
       kSales, nullptr, "`progress` needs `max` or `maxColumn`"},
      {"progress with a numeric max", Json{{"type", "progress"}, {"y", {"orders"}}, {"max", 100}},
       kSales, Json{"orders"}, ""},
      {"progress with maxColumn",
       Json{{"type", "progress"}, {"y", {"orders"}}, {"maxColumn", "REVENUE"}}, kSales,
       Json{"orders"}, ""},
      {"donut takes one y", Json{{"type", "pie"}, {"x", "month"}}, kSales, nullptr,
       "`donut` takes exactly one `y` column"},
      {"waterfall with one y", Json{{"type", "waterfall"}, {"x", "month"}, {"y", {"orders"}}},
       kSales, Json{"orders"}, ""},
      {"a misspelt label",
       Json{{"type", "scatter"}, {"x", "orders"}, {"y", {"revenue"}}, {"label", "nme"}}, kSales,
       nullptr, "no column `nme` in the result; columns: month, orders, revenue, note"},
  };
  for (const auto& c : cases) {
    // The kind is resolved first and passed on separately, so a refusal names the resolved kind:
    // "meter" is reported as `progress` and "pie" as `donut`.
    auto kind = widget_kind(c.args["type"]);
    ASSERT_TRUE(kind) << c.what;
    auto data = inline_widget_data(c.data);
    ASSERT_TRUE(data) << c.what << ": " << data.error();
    // No source is given because the data is inline. The data is moved in, so it is parsed afresh
    // for each row of the table.
    auto part = build_widget_part(*kind, "T", c.args, std::move(*data), std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(part) << c.what;
      EXPECT_EQ(part.error().code, "bad_request") << c.what;
      EXPECT_EQ(part.error().message, c.error) << c.what;
    } else {
      ASSERT_TRUE(part) << c.what << ": " << part.error();
      EXPECT_EQ((*part)["widget"]["y"], c.y) << c.what;
    }
  }
}

TEST(WidgetRecord, KindsAndInlineData) {
  EXPECT_EQ(*widget_kind(Json("pie")), "donut");
  EXPECT_EQ(*widget_kind(Json("meter")), "progress");
  const std::string kinds =
      "`type` must be one of kpi, line, area, bar, hbar, share, progress, donut, funnel, "
      "waterfall, "
      "scatter, table, combo";
  // Neither case nor a leading space is forgiven, and a value that is no string gets the same
  // message. The list in it shows the resolved names, without the aliases pie and meter.
  for (const Json& t : {Json("Pie"), Json(" pie"), Json(3), Json(nullptr)}) {
    EXPECT_EQ(widget_kind(t).error().message, kinds) << t.dump();
  }

  struct Bad {
    Json data;
    std::string message;
  };
  Json rows501 = Json::array();
  // Json{i} is a row of one cell, matching the single column, so the count of rows is the one
  // thing wrong: 501 against a limit of 500.
  for (int i = 0; i < 501; ++i) rows501.push_back(Json{i});
  // An array in place of the data object counts as no data at all. The row check covers both a row
  // that is too short and a bare 5 that is no array.
  for (const Bad& b : {
           Bad{Json::array(), "give `statement` (+ `connection`) or `data`"},
           Bad{Json{{"columns", "a"}}, "`data.columns` must be an array of names"},
           Bad{Json{{"columns", {"a"}}, {"rows", rows501}},
               "`data` takes at most 500 rows — use a statement for more"},
           Bad{Json{{"columns", {"a", "b"}}, {"rows", {{1, 2}, {1}}}},
               "every row in `data.rows` needs one value per column"},
           Bad{Json{{"columns", {"a"}}, {"rows", {5}}},
               "every row in `data.rows` needs one value per column"},
       }) {
    auto d = inline_widget_data(b.data);
    ASSERT_FALSE(d) << b.data.dump().substr(0, 80);
    EXPECT_EQ(d.error().message, b.message);
  }
  Json rows500 = rows501;
  // Removing one row leaves exactly 500, which is still accepted.
  rows500.erase(rows500.begin());
  EXPECT_TRUE(inline_widget_data(Json{{"columns", {"a"}}, {"rows", rows500}}));
  // A column name that is no string becomes empty instead of being dropped, so later columns keep
  // their positions. Missing rows count as none.
  auto named = inline_widget_data(Json{{"columns", {"a", 7}}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->columns, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(named->rows.empty());

  // The whole text must be a number: a sign, digits on either side of the point, a complete
  // exponent, or inf and nan in any of these spellings. Blanks, a decimal comma, hex and a second
  // sign are refused, and so is "2024-01", which keeps months out of an automatic y.
  for (const char* yes : {"1", "-2.5", "+.5", "3.", "1e9", "2E-3", "inf", "-Infinity", "NaN"})
    EXPECT_TRUE(is_numeric_cell(Json(yes))) << yes;
  for (const char* no : {"", " 1", "1 ", "1e", ".", "1,5", "0x10", "nan(1)", "--1", "2024-01"})
    EXPECT_FALSE(is_numeric_cell(Json(no))) << no;
  // A boolean does not count as a number, so a column of flags is not drawn by itself.
  EXPECT_FALSE(is_numeric_cell(Json(true)));
  EXPECT_TRUE(is_numeric_cell(Json(0.5)));
}

TEST(WidgetRecord, SpecFieldsFromTheArguments) {
  auto plain = build_widget_part("table", "T", Json{{"type", "table"}}, *inline_widget_data(kSales),
                                 std::nullopt);
  ASSERT_TRUE(plain);
  // Compared as text, so the order of the keys is fixed too. Fields without a value come as null,
  // false or an empty list, but `max`, `expected`, `format`, `labels` and `upIsGood` are left out
  // until a usable value is given.
  EXPECT_EQ(
      to_text((*plain)["widget"]),
      R"({"type":"table","title":"T","subtitle":null,"x":null,"y":[],"series":null,"stacked":false,)"
      R"("highlight":null,"lines":[],"maxColumn":null,"label":null,"dashed":[],"bars":[],"style":"bar",)"
      R"("totals":[],"trend":false,"footer":false})");
  EXPECT_EQ((*plain)["source"], nullptr);
  EXPECT_EQ((*plain)["data"]["truncated"], false);

  // A mix of good and wrongly typed arguments. Wrong types are not refused here: each such field
  // falls back to its default or is left out.
  Json args{{"type", "progress"},
            {"subtitle", "  Q1 "},
            {"y", {"orders"}},
            {"max", 100},
            {"expected", 1.5},
            {"style", " ring "},
            {"totals", {"Total", 2024, true}},
            {"format", {{"orders", "integer"}}},
            {"labels", "not an object"},
            {"upIsGood", nullptr},
            {"stacked", "yes"},
            {"trend", true},
            {"highlight", "2024-01"}};
  auto part = build_widget_part("progress", "T", args, *inline_widget_data(kSales), std::nullopt);
  ASSERT_TRUE(part);
  const Json& w = (*part)["widget"];
  EXPECT_EQ(w["subtitle"], "Q1");
  // The text is compared because 100 and 100.0 are equal as JSON numbers; "100.0" shows that the
  // integer was stored as a floating-point value.
  EXPECT_EQ(w["max"].dump(), "100.0");
  // `expected` is held between 0 and 1, so 1.5 becomes 1.0 and, further down, -0.2 becomes 0.0.
  EXPECT_EQ(w["expected"].dump(), "1.0");
  EXPECT_EQ(w["style"], "ring");
  // Other scalars in `totals` are turned into text, unlike non-strings in `y`, which are skipped.
  EXPECT_EQ(w["totals"], (Json{"Total", "2024", "true"}));
  EXPECT_EQ(w["format"], (Json{{"orders", "integer"}}));
  EXPECT_FALSE(w.contains("labels"));
  EXPECT_FALSE(w.contains("upIsGood"));
  // Only a real boolean switches this on; the text "yes" leaves it false.
  EXPECT_EQ(w["stacked"], false);
  EXPECT_EQ(w["trend"], true);
  EXPECT_EQ(w["highlight"], "2024-01");
  args["expected"] = -0.2;
  // Style names are trimmed but case counts, so "Ring" falls back to the default "bar".
  args["style"] = "Ring";
  auto low = build_widget_part("progress", "T", args, *inline_widget_data(kSales), std::nullopt);
  EXPECT_EQ((*low)["widget"]["expected"].dump(), "0.0");
  EXPECT_EQ((*low)["widget"]["style"], "bar");
  // The id is made anew on each build, so two widgets from nearly the same arguments stay apart.
  // 36 characters is the length of a hyphenated UUID.
  EXPECT_NE((*low)["id"], (*part)["id"]);
  EXPECT_EQ((*part)["id"].get<std::string>().size(), 36u);

  // A statement's 2500 rows keep 2000, marked truncated.
  WidgetData big;
  // Filled directly, because inline_widget_data would refuse more than 500 rows.
  big.columns = {"n"};
  for (int i = 0; i < 2500; ++i) big.rows.push_back(Json{i});
  WidgetSource src{"c1", "Orders", "Dev", std::nullopt, "select n"};
  // The arguments are empty, so the kind comes from the first parameter alone. The 500 rows over
  // the limit are dropped without an error, and `truncated` is what tells the reader.
  auto cut = build_widget_part("table", "T", Json::object(), std::move(big), src);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["data"]["rows"].size(), 2000u);
  EXPECT_EQ((*cut)["data"]["truncated"], true);
  EXPECT_EQ(
      to_text((*cut)["source"]),
      R"({"connId":"c1","connName":"Orders","envName":"Dev","database":null,"statement":"select n"})");
}

class AgentToolsInCore : public testing::CoreFixture {
 protected:
  // Enters through the general tool call, so the check of the caller and the tool itself are both
  // exercised.
  Result<Json> tool(ToolCaller caller, const std::string& name, Json args) {
    return block(call_mcp_tool(core, Ctx{}, std::move(caller), name, std::move(args)));
  }
};

TEST_F(AgentToolsInCore, OnlyAgentSessionsHaveTheTools) {
  ToolCaller mcp;
  mcp.mcp = true;
  mcp.name = "client";
  ToolCaller ui;
  // Neither caller has `agent` set. They get the answer for an unknown tool, which does not reveal
  // that such a tool exists.
  for (const ToolCaller& c : {mcp, ui}) {
    for (const std::string name : {"visualize", "propose_query"}) {
      auto r = tool(c, name, Json{{"statement", "select 1"}});
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().code, "not_found");
      EXPECT_EQ(r.error().message, "unknown tool " + name);
    }
  }
  // An agent session without a tab has nowhere to show the result. The type is nonsense on
  // purpose: the answer is about the missing conversation, so the tab is checked before the
  // arguments.
  ToolCaller tabless;
  tabless.agent = true;
  EXPECT_EQ(tool(tabless, "visualize", Json{{"type", "nonsense"}}).error().message,
            "no conversation");
  EXPECT_EQ(tool(tabless, "propose_query", Json{{"statement", "x"}}).error().message, "no tab");
}

TEST_F(AgentToolsInCore, AnInlineWidgetJoinsTheLiveMessageAndReachesTheFrontEnd) {
  set_ui_lang(Lang::en);
  ToolCaller agent;
  agent.agent = true;
  agent.tab = "tab-w";
  auto& maps = *agent_runtime(*core).maps;
  {
    // live_m guards the live messages. The block ends the lock before the tool call, which adds to
    // the same map.
    std::lock_guard l(maps.live_m);
    maps.live_messages["tab-w"] = agent::LiveMessage{"msg-1", {}};
  }
  // Taking the events also empties the list, so what is read after the call was caused by it.
  host->take_events();
  Json args{{"type", "bar"}, {"title", "Sales"}, {"x", "month"}, {"data", kSales}};
  auto r = tool(agent, "visualize", args);
  ASSERT_TRUE(r) << r.error();
  // The model gets this short answer with a preview of the rows, while the full widget goes to the
  // screen in the event.
  EXPECT_EQ(
      to_text(*r),
      R"({"ok":true,"summary":"bar · 2 rows","message":"The widget is on the user's screen. Don't repeat )"
      R"(its numbers as a table; say what it shows in a sentence or two.","rows":2,)"
      R"("columns":["month","orders","revenue","note"],"preview":[["2024-01",12,"99.5","x"],)"
      R"(["2024-02",15,"120","y"]],"truncated":false})");
  // Stays null unless an agent event arrives, so the object check after the loop also proves that
  // one was sent.
  Json part;
  for (const auto& e : host->take_events()) {
    if (e.value("name", "") != "agent") continue;
    const Json& p = e["payload"];
    EXPECT_EQ(p["tabId"], "tab-w");
    EXPECT_EQ(p["messageId"], "msg-1");
    EXPECT_EQ(p["type"], "widget");
    part = p["part"];
  }
  ASSERT_TRUE(part.is_object());
  EXPECT_EQ(part["widget"]["y"], (Json{"orders", "revenue"}));
  {
    // The part kept in the live message is the very one that was sent, id included, so screen and
    // conversation agree.
    std::lock_guard l(maps.live_m);
    ASSERT_EQ(maps.live_messages["tab-w"].parts.size(), 1u);
    EXPECT_EQ(maps.live_messages["tab-w"].parts[0], part);
  }

  // Without a live message the widget is only shown; a failed check shows
  // nothing at all.
  agent.tab = "tab-none";
  // The missing live message is no error: the tool succeeds and the event carries an empty message
  // id.
  ASSERT_TRUE(tool(agent, "visualize", args));
  auto events = host->take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["payload"]["messageId"], "");
  // The column check fails before anything is sent, so no agent event may appear.
  args["x"] = "nope";
  EXPECT_FALSE(tool(agent, "visualize", args));
  for (const auto& e : host->take_events()) EXPECT_NE(e.value("name", ""), "agent");
}

}  // namespace
}  // namespace rz
