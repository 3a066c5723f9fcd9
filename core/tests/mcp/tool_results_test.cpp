// The results a model reads: cut to the row cap without losing the count,
// long cells cut by characters (never inside a letter), and the counts of
// tool summaries.
#include "core/mcp/tool_results.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace rz {
namespace {

// Null marks a part the result does not have; the tests expect a null docs or affected to be left
// out of the shaped result. truncated is a Json, not a bool, so a case can pass a value of the
// wrong type.
Json rows_result(std::size_t n, Json truncated = false) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < n; ++i) rows.push_back(Json::array({i}));
  return Json{{"statement", "s"},
              {"elapsedMs", 3},
              {"columns", {{{"name", "id"}, {"type", "int"}}}},
              {"rows", rows},
              {"truncated", truncated},
              {"docs", nullptr},
              {"text", nullptr},
              {"affected", nullptr},
              {"total", nullptr}};
}

TEST(ToolResults, RowsAreCutToTheCapAndCounted) {
  // 120 rows under a cap of 100 give 100 kept, a rowCount of 120 and truncated true. With exactly
  // 100 nothing is cut, so the flag is true only if the input already said so. A cap of 0 keeps no
  // row but still reports 2.
  struct Case {
    std::size_t rows;
    std::uint64_t cap;
    Json truncated_in;
    std::size_t kept;
    bool truncated;
  } cases[] = {
      {120, 100, false, 100, true}, {100, 100, false, 100, false},
      {100, 100, true, 100, true},  {3, 100, "true", 3, false},  // only the boolean counts
      {2, 0, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    Json out = shape_tool_result(rows_result(c.rows, c.truncated_in), c.cap);
    EXPECT_EQ(to_text(out["columns"]), R"(["id"])");
    EXPECT_EQ(out["rows"].size(), c.kept);
    EXPECT_EQ(out["rowCount"], c.rows);
    EXPECT_EQ(out["truncated"], c.truncated);
    EXPECT_FALSE(out.contains("affected"));
    EXPECT_FALSE(out.contains("docs"));
  }
}

TEST(ToolResults, LongCellsAreCutByCharacters) {
  const std::string a400(400, 'a');
  // Each ä takes two bytes in UTF-8, so a cut at 400 bytes would leave 200 letters instead of the
  // expected 400.
  const std::string ae500 = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "ä";
    return s;
  }();
  // As JSON text this is 3008 characters, past the 2000 allowed to a nested value, so it is cut.
  Json wide_ascii = Json{{"k", std::string(3000, 'x')}};
  Json wide_bytes = Json::object();
  {
    std::string v;
    for (int i = 0; i < 600; ++i) v += "ä";  // over 2000 bytes, under 2000 characters
    // With 8 characters of JSON around it, the text is 1608 characters but 2208 bytes, so a limit
    // counted in bytes would cut it.
    wide_bytes["k"] = v + std::string(1000, 'y');
  }
  Json rows = Json::array({Json::array({a400, a400 + "b", ae500, wide_ascii, wide_bytes, 7})});
  Json result{{"columns", Json::array({Json{{"name", "c"}}})}, {"rows", rows}, {"affected", 0}};
  Json out = shape_tool_result(result, 10);
  const Json& row = out["rows"][0];
  EXPECT_EQ(row[0], a400);
  EXPECT_EQ(row[1], a400 + "…");
  std::string ae400;
  for (int i = 0; i < 400; ++i) ae400 += "ä";
  EXPECT_EQ(row[2], ae400 + "…");
  EXPECT_EQ(row[3], wide_ascii.dump().substr(0, 2000) + "…");
  ASSERT_TRUE(row[4].is_string());
  EXPECT_EQ(row[4], wide_bytes.dump());
  EXPECT_EQ(row[5], 7);
  // affected 0 is a count, not an absence.
  EXPECT_EQ(out["affected"], 0);
  EXPECT_EQ(out["statement"], nullptr);
}

TEST(ToolResults, SummaryCounts) {
  Json two_and_five = Json::array({rows_result(2), rows_result(5)});
  EXPECT_EQ(sum_rows(two_and_five), 7u);
  // affected is null in both results, so their row counts stand in for it: 2 + 5.
  EXPECT_EQ(sum_affected(two_and_five), 7u);
  Json mixed = Json::array({Json{{"affected", 3}, {"rows", Json::array()}},
                            Json{{"affected", -1}, {"docs", Json::array({1, 2})}},
                            Json{{"docs", Json::array({1})}, {"rows", Json::array({1, 2, 3, 4})}},
                            Json("not a result")});
  // The -1 is not taken as a count, so that result's two docs stand in. The third has 4 rows and 1
  // doc and adds 4, not 5. The plain string adds nothing.
  EXPECT_EQ(sum_affected(mixed), 3u + 2u + 4u);
  EXPECT_EQ(sum_rows(mixed), 0u + 2u + 4u);
}

// Rows and documents of one result each keep their own cut flag, in the
// places the model reads them.
TEST(ToolResults, RowsAndDocumentsKeepTheirOwnTruncation) {
  struct Case {
    std::size_t rows, docs;
    bool truncated_in;
    std::string keys;
    bool rows_cut, docs_cut;
  } cases[] = {
      {3, 10, false,
       "statement elapsedMs columns rows rowCount truncated docs docCount docsTruncated", false,
       true},
      {10, 3, false,
       "statement elapsedMs columns rows rowCount truncated docs docCount docsTruncated", true,
       false},
      {1, 1, true,
       "statement elapsedMs columns rows rowCount truncated docs docCount docsTruncated", true,
       true},
  };
  for (const auto& c : cases) {
    // The cap below is 5, so 3 rows with 10 docs cuts the docs alone. An incoming true does not
    // say which part it meant, so with 1 and 1 both flags are set.
    Json in = rows_result(c.rows, c.truncated_in);
    in["docs"] = Json::array();
    for (std::size_t i = 0; i < c.docs; ++i) in["docs"].push_back(Json{{"i", i}});
    Json out = shape_tool_result(in, 5);
    std::string keys;
    // Joining the keys checks their order as well as their presence.
    for (const auto& [k, v] : out.items()) keys += (keys.empty() ? "" : " ") + k;
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(out["truncated"], c.rows_cut) << c.rows << "/" << c.docs;
    EXPECT_EQ(out["docsTruncated"], c.docs_cut) << c.rows << "/" << c.docs;
  }
  // Documents alone carry the usual flag.
  Json docs{{"docs", Json::array({1, 2, 3})}, {"truncated", false}};
  Json out = shape_tool_result(docs, 2);
  EXPECT_EQ(out["truncated"], true);
  EXPECT_FALSE(out.contains("docsTruncated"));
  EXPECT_FALSE(out.contains("rowCount"));
  // An empty column list shows no rows at all.
  Json no_columns = rows_result(3);
  no_columns["columns"] = Json::array();
  EXPECT_FALSE(shape_tool_result(no_columns, 5).contains("rows"));
  EXPECT_FALSE(shape_tool_result(no_columns, 5).contains("truncated"));
}

TEST(ToolResults, ShellOutputIsBoundedHeadAndTail) {
  std::string ae;
  for (int i = 0; i < 30000; ++i) ae += "ä";
  EXPECT_EQ(clip_shell_output(ae), ae);
  // Trailing blank space is dropped before the length is judged, otherwise this text would be cut.
  EXPECT_EQ(clip_shell_output(ae + "\n\n  \t\n"), ae);
  std::string over = std::string(20000, 'h') + "x" + std::string(7500, 't');
  // The head keeps 20000 characters (2500 m and 17500 h) and the tail 7500, so 30001 - 27500 =
  // 2501 are cut: 2500 h and the x.
  over = std::string(2500, 'm') + over;  // 30001 characters
  std::string got = clip_shell_output(over);
  EXPECT_EQ(got,
            std::string(20000, 'm').substr(0, 2500) + std::string(17500, 'h') +
                "\n… [2501 characters cut — write big output to a file and read only the part you "
                "need] …\n" +
                std::string(7500, 't'));
  // A string of 400 characters whose JSON text passes 2000 bytes (but not
  // 2000 characters) is shown as that whole text.
  std::string controls(290, '\x01');
  // Each control character becomes six characters of JSON and each € takes three bytes: 1740 + 330
  // + 2 quotes is 2072 bytes, but 1740 + 110 + 2 is 1852 characters.
  for (int i = 0; i < 110; ++i) controls += "€";
  Json cell = clip_cell(Json(controls));
  ASSERT_TRUE(cell.is_string());
  EXPECT_EQ(cell.get<std::string>(), Json(controls).dump());
  EXPECT_EQ(clip_cell(Json(12)), 12);
  EXPECT_EQ(clip_text("abc", 3), "abc");
  EXPECT_EQ(clip_text("abcd", 3), "abc…");
}

}  // namespace
}  // namespace rz
