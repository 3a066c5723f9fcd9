// The results a model reads: cut to the row cap without losing the count,
// long cells cut by characters (never inside a letter), and the counts of
// tool summaries.
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/mcp/tool_results.h"

namespace rz {
namespace {

// Builds a result of n one-cell rows holding 0 to n-1. The flag is a Json, not a bool, so a case
// can pass a value of the wrong type.
Json rows_result(std::size_t n, Json truncated = false) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < n; ++i) rows.push_back(Json::array({i}));
  return Json{{"statement", "s"},  {"elapsedMs", 3},       {"columns", {{{"name", "id"}, {"type", "int"}}}},
              {"rows", rows},      {"truncated", truncated}, {"docs", nullptr},
              {"text", nullptr},   {"affected", nullptr},  {"total", nullptr}};
}

// The output flag is true when rows were dropped or when the input flag is the boolean true. So
// 120 rows at cap 100 give true, and 100 rows at cap 100 keep whatever flag came in. A cap of 0
// keeps no rows; it does not mean unlimited.
TEST(ToolResults, RowsAreCutToTheCapAndCounted) {
  struct Case {
    std::size_t rows;
    std::uint64_t cap;
    Json truncated_in;
    std::size_t kept;
    bool truncated;
  } cases[] = {
      {120, 100, false, 100, true},
      {100, 100, false, 100, false},
      {100, 100, true, 100, true},
      {3, 100, "true", 3, false},  // only the boolean counts
      {2, 0, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    Json out = shape_tool_result(rows_result(c.rows, c.truncated_in), c.cap);
    EXPECT_EQ(to_text(out["columns"]), R"(["id"])");
    EXPECT_EQ(out["rows"].size(), c.kept);
    // The count is that of the input rows: 120 stays 120 although 100 are kept.
    EXPECT_EQ(out["rowCount"], c.rows);
    EXPECT_EQ(out["truncated"], c.truncated);
    // The input holds both keys as null, and null fields must be dropped, not passed on.
    EXPECT_FALSE(out.contains("affected"));
    EXPECT_FALSE(out.contains("docs"));
  }
}

// Strings are cut after 400 characters and objects, once written out as JSON text, after 2000. The
// ellipsis comes on top of the limit, and a value exactly at the limit gets none.
TEST(ToolResults, LongCellsAreCutByCharacters) {
  const std::string a400(400, 'a');
  const std::string ae500 = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "ä";
    return s;
  }();
  Json wide_ascii = Json{{"k", std::string(3000, 'x')}};
  Json wide_bytes = Json::object();
  {
    std::string v;
    for (int i = 0; i < 600; ++i) v += "ä";  // over 2000 bytes, under 2000 characters
    // The text has 1200 + 1000 bytes but only 600 + 1000 characters, plus 8 for the JSON around
    // it. A limit counted in bytes would cut it.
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
  // The dump is 3008 ASCII characters, so cutting by bytes here equals cutting by characters.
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
  EXPECT_EQ(sum_affected(two_and_five), 7u);
  // A count of affected rows is used only when it is not negative: -1 falls back to the two docs.
  // With both docs and rows present, the four rows win, and an entry that is no object adds
  // nothing.
  Json mixed = Json::array({Json{{"affected", 3}, {"rows", Json::array()}},
                            Json{{"affected", -1}, {"docs", Json::array({1, 2})}},
                            Json{{"docs", Json::array({1})}, {"rows", Json::array({1, 2, 3, 4})}},
                            Json("not a result")});
  EXPECT_EQ(sum_affected(mixed), 3u + 2u + 4u);
  EXPECT_EQ(sum_rows(mixed), 0u + 2u + 4u);
}

}  // namespace
}  // namespace rz
