// The block store of result rows: rows spread over several blocks read back
// whole and in order, the text of all rows is the tree's text, a row whose
// writer never finished leaves nothing behind, handing the rows over to
// a result's text gives the same bytes, and rows written apart and moved
// after each other are the rows written in one go.
#include "engines/result_rows.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engines/cells.h"
#include "engines/result_json.h"

namespace rz {
namespace {

// Enough rows of long strings to fill several blocks, with escapes at
// every row so that no row's text is its cells' bytes.
std::vector<std::vector<Json>> many_rows() {
  std::vector<std::vector<Json>> rows;
  for (int i = 0; i < 6000; ++i) {
    rows.push_back({Json(i), Json(std::string(1500, 'a' + i % 26) + "\"\n" + std::to_string(i)),
                    i % 3 ? Json(nullptr) : Json(-i * 0.5)});
  }
  return rows;
}

TEST(ResultRows, RowsOverSeveralBlocksReadBackAsTheirTree) {
  const auto tree = many_rows();
  ResultRows rows(tree);
  ASSERT_EQ(rows.size(), tree.size());
  ASSERT_GT(rows.text_bytes(), std::size_t{8} << 20) << "the fixture no longer spans blocks";
  for (std::size_t i = 0; i < tree.size(); ++i) {
    ASSERT_EQ(rows.row_text(i), to_text(Json(tree[i]))) << i;
    ASSERT_EQ(rows[i], tree[i]) << i;
  }
  std::size_t seen = 0;
  for (const auto& row : rows) EXPECT_EQ(row, tree[seen++]);
  EXPECT_EQ(seen, tree.size());

  std::string text;
  rows.write_json(text);
  EXPECT_EQ(text, to_text(Json(tree)));
  EXPECT_EQ(rows.to_json(), Json(tree));
  EXPECT_TRUE(rows == ResultRows(tree));

  EXPECT_EQ(rows.json_size(), text.size());
  // Handed over as pieces, the blocks are the same text.
  std::string pieced;
  for (const auto& piece : rows.take_json_pieces()) pieced.append(piece.begin(), piece.end());
  EXPECT_EQ(pieced, text);
  EXPECT_TRUE(rows.empty());
  std::string none;
  for (const auto& piece : rows.take_json_pieces()) none.append(piece.begin(), piece.end());
  EXPECT_EQ(none, "[]");
}

TEST(ResultRows, AnUnfinishedRowLeavesNothing) {
  ResultRows rows{{Json(1), Json("a")}};
  {
    CellText dropped(rows);
    dropped.i64(2);
    dropped.text("never finished");
  }
  EXPECT_EQ(rows.size(), 1u);
  CellText next(rows);
  next.i64(3);
  next.null();
  next.finish();
  std::string text;
  rows.write_json(text);
  EXPECT_EQ(text, R"([[1,"a"],[3,null]])");
  EXPECT_EQ(rows.back(), (std::vector<Json>{Json(3), Json(nullptr)}));
}

// A row is written in place and moves to a new block when it outgrows the
// room left: rows of a few large cells, some larger than the largest block,
// some dropped after they moved, read back as their tree, and the text of
// all rows stays that of the rows that were finished.
TEST(ResultRows, RowsThatOutgrowTheirBlockMoveWhole) {
  std::vector<std::vector<Json>> tree;
  ResultRows rows;
  for (std::size_t cell : {std::size_t{700}, std::size_t{90000}, std::size_t{300000},
                           std::size_t{700000}, std::size_t{5}}) {
    for (int i = 0; i < 5; ++i) {
      std::vector<Json> row;
      CellText text(rows);
      for (int c = 0; c < 4; ++c) {
        std::string s(cell, 'a' + c);
        s[cell / 2] = '\n';
        row.emplace_back(s);
        text.text(s);
      }
      row.emplace_back(i);
      text.i64(i);
      if (i == 2) continue;  // dropped, perhaps in a block of its own
      text.finish();
      tree.push_back(std::move(row));
    }
  }
  ASSERT_EQ(rows.size(), tree.size());
  for (std::size_t i = 0; i < tree.size(); ++i)
    ASSERT_EQ(rows.row_text(i), to_text(Json(tree[i]))) << i;
  std::string text;
  rows.write_json(text);
  EXPECT_EQ(text, to_text(Json(tree)));
  EXPECT_EQ(rows.json_size(), text.size());
  EXPECT_EQ(rows.text_bytes() + rows.size() + 1, text.size());
}

// Rows written as runs of their own and moved after each other are the
// rows written in one go: each row's text, the whole text, its pieces, and
// rows written after the splice (which go on in the last block moved). The
// runs are cut at block edges, inside blocks, and around empty runs, with
// runs of rows too large for any block.
TEST(ResultRows, RunsMovedAfterEachOtherAreTheRowsWrittenInOneGo) {
  auto tree = many_rows();
  tree.resize(2000);
  tree[700] = {Json(std::string(1500000, 'z')), Json(nullptr)};  // a block of its own
  tree[701] = {Json("tab\there")};
  const ResultRows whole(tree);
  struct Case {
    const char* what;
    std::vector<std::size_t> cuts;  // where each run after the first begins
  };
  const Case cases[] = {
      {"one run", {}},
      {"two halves", {1000}},
      {"empty runs first, between and last", {0, 0, 500, 500, 2000}},
      {"a run of one row", {699, 700, 701}},
      {"many short runs", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::size_t> edges{0};
    edges.insert(edges.end(), c.cuts.begin(), c.cuts.end());
    edges.push_back(tree.size());
    ResultRows spliced;
    for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
      ResultRows run;
      for (std::size_t i = edges[k]; i < edges[k + 1]; ++i) run.push_back(tree[i]);
      spliced.append(std::move(run));
      EXPECT_TRUE(run.empty());
      ASSERT_EQ(spliced.size(), edges[k + 1]);
    }
    ASSERT_TRUE(spliced == whole);
    for (std::size_t i = 0; i < tree.size(); ++i) ASSERT_EQ(spliced.row_text(i), whole.row_text(i));
    std::string text, want;
    spliced.write_json(text);
    whole.write_json(want);
    EXPECT_EQ(text, want);
    EXPECT_EQ(spliced.json_size(), want.size());
    EXPECT_EQ(spliced.text_bytes(), whole.text_bytes());

    // Rows written after the splice, and a row dropped there.
    {
      CellText dropped(spliced);
      dropped.text("never finished");
    }
    spliced.push_back({Json("after"), Json(1)});
    ResultRows more;
    more.push_back({Json(2)});
    spliced.append(std::move(more));
    std::string after;
    for (const auto& piece : spliced.take_json_pieces()) after.append(piece.begin(), piece.end());
    want.pop_back();
    EXPECT_EQ(after, want + R"(,["after",1],[2]])");
  }
}

// The cell writers side by side: the safe-integer rule at its edges, the
// binary rule, and the strict text rule, each the same cell both ways.
TEST(ResultRows, TextWriterGivesTheCellMakersCells) {
  ResultRows rows;
  std::vector<Json> cells;
  CellList list(cells);
  CellText text(rows);
  auto both = [&](auto write) {
    write(list);
    write(text);
  };
  for (std::int64_t v : {kMaxSafeInteger, kMaxSafeInteger + 1, -kMaxSafeInteger,
                         -kMaxSafeInteger - 1, std::numeric_limits<std::int64_t>::min()})
    both([v](auto& out) { out.i64(v); });
  for (std::uint64_t v : {std::uint64_t{9007199254740991}, std::uint64_t{9007199254740992},
                          std::numeric_limits<std::uint64_t>::max()})
    both([v](auto& out) { out.u64(v); });
  for (double v : {0.1, 1.0, -1e300, 5e-324}) both([v](auto& out) { out.number(v); });
  for (std::string_view b : {std::string_view("caf\xC3\xA9"), std::string_view("\xC3\x28"),
                             std::string_view("\0x", 2), std::string_view("")}) {
    both([b](auto& out) { out.text(b); });
    both([b](auto& out) { out.bytes(b); });
    both([b](auto& out) { out.lossy(b); });
    both([b](auto& out) { out.hex(b); });
  }
  both([](auto& out) { out.hex_digits("ABcd09"); });
  both([](auto& out) { out.json(Json::parse(R"({"k":[1,"\u0001"]})")); });
  text.finish();
  EXPECT_EQ(rows.row_text(0), to_text(Json(cells)));
  EXPECT_EQ(rows[0], cells);
}

// Text cells of every length around the eight bytes looked at together,
// with a byte that needs a look at each place (or none): each the cell
// the cell maker gives.
TEST(ResultRows, TextCellsOfEveryLengthAndPlace) {
  const std::string_view specials[] = {"\"", "\\", "\x01", "\x7f", "\xc3\xa9", "\xff", "\xe2\x82"};
  ResultRows rows;
  std::vector<std::vector<Json>> want;
  for (std::size_t n = 0; n <= 25; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (std::string_view special : specials) {
        std::string s;
        for (std::size_t k = 0; k < n; ++k) s.push_back(static_cast<char>('a' + k % 26));
        if (at < n) s.replace(at, 1, special);
        CellText cells(rows);
        cells.text(s);
        cells.finish();
        want.push_back({text_cell(s)});
        if (at == n) break;  // no special byte: once
      }
    }
  }
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(rows.row_text(i), to_text(Json(want[i]))) << to_text(Json(want[i]));
}

}  // namespace
}  // namespace rz
