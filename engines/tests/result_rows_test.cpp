// The block store of result rows: rows spread over several blocks read back
// whole and in order, the text of all rows is the tree's text, a row whose
// writer never finished leaves nothing behind, handing the rows over to
// a result's text gives the same bytes, and rows written apart and moved
// after each other are the rows written in one go.
#include "engines/result_rows.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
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

// Rows written after a guess of the bytes still to come are the rows
// written without one, whatever the guess; a fair guess leaves little of
// the blocks unused, where doubling blocks leave up to half the last one.
TEST(ResultRows, AGuessOfTheRowsToComeSizesTheBlocksOnly) {
  auto write = [](std::size_t rows, std::size_t guess, ResultRows& out) {
    for (std::size_t i = 0; i < rows; ++i) {
      CellText cells(out);
      cells.u64(i);
      cells.text(std::string(60 + i % 40, 'a' + i % 26));
      cells.text(i % 9 ? "plain" : "with \"quotes\"");
      cells.finish();
      if (i == 15) out.expect_bytes(guess);
    }
  };
  constexpr std::size_t kRows = 12000;
  ResultRows plain;
  write(kRows, 0, plain);
  std::string want;
  plain.write_json(want);
  const std::size_t fair = plain.json_size() * (kRows - 16) / kRows;
  struct Case {
    std::size_t guess;
    bool little_unused;
  };
  const Case cases[] = {
      {0, false}, {fair, true}, {fair / 10, false}, {fair * 10, false}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("guess " + std::to_string(c.guess));
    ResultRows rows;
    write(kRows, c.guess, rows);
    ASSERT_EQ(rows.size(), kRows);
    EXPECT_EQ(rows, plain);
    std::size_t made = 0;
    auto pieces = rows.take_json_pieces();
    std::string text;
    for (const auto& piece : pieces) {
      made += piece.capacity();
      text.append(piece.begin(), piece.end());
    }
    EXPECT_EQ(text, want);
    if (c.little_unused) {
      EXPECT_LT(made, want.size() + want.size() / 6);
    }
  }
  // Without a guess the last block is far from full at this size: the
  // test would show nothing if it were not.
  std::size_t made = 0;
  for (const auto& piece : plain.take_json_pieces()) made += piece.capacity();
  EXPECT_GT(made, want.size() + want.size() / 6);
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

// Text cells of every length around the four, eight and sixteen bytes
// looked at together, with a byte that needs a look at each place (or
// none): each the cell the cell maker gives.
TEST(ResultRows, TextCellsOfEveryLengthAndPlace) {
  const std::string_view specials[] = {"\"",   "\\",   "\x01",     "\x1f", "\x20",
                                       "\x7f", "\x80", "\xc3\xa9", "\xff", "\xe2\x82"};
  ResultRows rows;
  std::vector<std::vector<Json>> want;
  for (std::size_t n = 0; n <= 40; ++n) {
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

// An integer's text is taken as it is exactly when it is digits, with an
// optional minus, no leading zero, at most 15 of them: each byte that is
// nearly a digit (the bytes around '0' and '9', those whose high half is
// 3, those that carry when added to) at each place of texts of every length
// up to 17, signed or not, is refused as the plain rule refuses it.
TEST(ResultRows, IntegerTextIsSafeExactlyWhenItIsShortPlainDigits) {
  auto plain_rule = [](std::string_view t) {
    const std::size_t sign = !t.empty() && t[0] == '-' ? 1 : 0;
    const std::size_t digits = t.size() - sign;
    if (digits == 0 || digits > 15) return false;
    if (t[sign] == '0') return digits == 1 && sign == 0;
    for (std::size_t i = sign; i < t.size(); ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  const char odd[] = {'/', ':',           ';',    '?',    ' ',    '\0',   'a',    '-',
                      '+', '\x30' - 0x10, '\x3f', '\xb5', '\xf9', '\xfa', '\xff', '\x80'};
  for (std::string_view sign : {"", "-"}) {
    for (std::size_t n = 0; n <= 17; ++n) {
      std::string digits;
      for (std::size_t k = 0; k < n; ++k) digits.push_back(static_cast<char>('1' + k % 9));
      const std::string whole = std::string(sign) + digits;
      EXPECT_EQ(int_text_is_safe(whole), plain_rule(whole)) << whole;
      for (std::size_t at = 0; at < n; ++at) {
        for (char c : odd) {
          std::string t = whole;
          t[sign.size() + at] = c;
          EXPECT_EQ(int_text_is_safe(t), plain_rule(t)) << at << " " << int{c} << " " << n;
        }
        std::string zero = whole;
        zero[sign.size() + at] = '0';
        EXPECT_EQ(int_text_is_safe(zero), plain_rule(zero)) << zero;
      }
    }
  }
  for (std::string_view t : {"0", "-0", "00", "9", "-", "999999999999999", "1000000000000000"})
    EXPECT_EQ(int_text_is_safe(t), plain_rule(t)) << t;
}

// A float's text becomes the double it reads as, byte for byte what the
// cell maker's double gives: texts written from their digits (exact
// decimals in every layout the double writer has: "5000.0", "0.0001",
// exponent forms) and texts that must be read (inexact, too many digits,
// exponent, signs, words, zeros), then many random ones of both sorts.
TEST(ResultRows, FloatTextIsTheDoubleItReadsAs) {
  struct Case {
    std::string_view text;
    bool from_digits;  // written without being read
  };
  const Case cases[] = {
      {"5000", true},
      {"5000.5", true},
      {"-0.25", true},
      {"0.5", true},
      {"1", true},
      {"-1", true},
      {"100.50", true},
      {"007.125", true},
      {"123456789012345", true},
      {"999999999999999", true},
      {"-123456789012345", true},
      {"1234567890123.25", true},
      {"0.0001220703125", true},
      {"0.0000152587890625", true},
      {"0.00048828125", true},
      {"0.000244140625", true},
      {"-0.000244140625", true},
      {"00.5", true},
      {"0.50", true},
      {"10.5", true},
      {"-5000", true},
      {"5000.000", true},
      {"0.000030517578125", true},
      {"100000000000000", true},
      {"1000000000000000", false},
      {"1234567890123456", false},
      {"9007199254740993", false},
      {"0.1", false},
      {"3.14159", false},
      {"1e5", false},
      {"1.5e-07", false},
      {"-1.7976931348623157e+308", false},
      {"1e-320", false},
      {"0", false},
      {"-0", false},
      {"0.000", false},
      {"+1.5", false},
      {".5", false},
      {"5.", false},
      {"", false},
      {"-", false},
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      {"1.5x", false},
      {"1..5", false},
      {"--1", false},
  };
  ResultRows rows;
  std::vector<std::vector<Json>> want;
  auto add = [&](std::string_view t) {
    CellText text(rows);
    text.float_text(t);
    text.float_text(t);  // the second after a comma
    text.finish();
    std::vector<Json> cells;
    CellList list(cells);
    list.float_text(t);
    list.float_text(t);
    want.push_back(cells);
    char buf[kJsonDoubleBound];
    if (char* end = write_json_exact_decimal_to(t, buf)) {
      const auto d = read_double(t);
      char ref[kJsonDoubleBound];
      EXPECT_EQ(std::string_view(buf, end),
                d ? std::string_view(ref, write_json_double_to(*d, ref)) : "(unread)")
          << t;
      return true;
    }
    return false;
  };
  for (const Case& c : cases) EXPECT_EQ(add(c.text), c.from_digits) << c.text;

  std::mt19937_64 random(73);
  auto digits = [&](std::size_t n, bool lead) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k)
      s.push_back(static_cast<char>('0' + (k == 0 && lead ? 1 + random() % 9 : random() % 10)));
    return s;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 200000; ++i) {
    std::string t = random() % 4 == 0 ? "-" : "";
    switch (i % 4) {
      case 0: {  // any digits, any point
        const std::size_t n = 1 + random() % 18;
        std::string d = digits(n, false);
        const std::size_t point = random() % (n + 1);
        t += point == 0 || point == n ? d : d.substr(0, point) + "." + d.substr(point);
        break;
      }
      case 1: {  // a dyadic fraction written out exactly: a * 5^k / 10^k
        const int k = static_cast<int>(random() % 16);
        std::uint64_t v = random() % (std::uint64_t{1} << (1 + random() % 20));
        for (int j = 0; j < k; ++j) v *= 5;
        std::string d = std::to_string(v);
        if (d.size() <= static_cast<std::size_t>(k)) d.insert(0, k + 1 - d.size(), '0');
        t += k == 0 ? d : d.substr(0, d.size() - k) + "." + d.substr(d.size() - k);
        break;
      }
      case 2: {  // halves and quarters, as a column of them prints
        const std::uint64_t v = random() % 4000000000000000ull;
        t += std::to_string(v / 4) + (v % 4 == 0   ? ""
                                      : v % 4 == 1 ? ".25"
                                      : v % 4 == 2 ? ".5"
                                                   : ".75");
        break;
      }
      case 3: {  // integers and their trailing zeros, and leading zeros
        t += std::string(random() % 3, '0') + digits(1 + random() % 17, true) +
             std::string(random() % 4, '0');
        if (random() % 3 == 0) t += "." + std::string(random() % 3, '0');
        break;
      }
    }
    texts.push_back(std::move(t));
  }
  for (const std::string& t : texts) add(t);
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(rows.row_text(i), to_text(Json(want[i]))) << to_text(Json(want[i]));
}

}  // namespace
}  // namespace rz
