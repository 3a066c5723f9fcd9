// Rows of a large result converted in parts side by side are the rows
// converted one after another, byte for byte: over every kind of cell
// (NULLs beside empty values, text that is no UTF-8, broken bytea, floats
// at their edges, binary values), at the counts where the parts change,
// from rows after the first, and after rows already stored.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engines/parallel.h"
#include "engines/postgres/pg_conn.h"

namespace rz {
namespace {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// A result as the driver holds one read whole, made without a server.
Result make_result(int rows, std::vector<Column>& columns) {
  struct Col {
    const char* name;
    const char* type;
    unsigned oid;
    int format;
  };
  const Col cols[] = {{"n", "INT8", 20, 0},    {"flag", "BOOL", 16, 0}, {"b", "BYTEA", 17, 0},
                      {"f", "FLOAT8", 701, 0}, {"t", "TEXT", 25, 0},    {"raw", "BYTEA", 17, 1},
                      {"i4", "INT4", 23, 0}};
  std::vector<PGresAttDesc> attrs;
  columns.clear();
  for (const Col& c : cols) {
    attrs.push_back(PGresAttDesc{const_cast<char*>(c.name), 0, 0, c.format, c.oid, -1, -1});
    columns.push_back(Column{c.name, c.type});
  }
  Result r(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  EXPECT_TRUE(PQsetResultAttrs(r.get(), static_cast<int>(attrs.size()), attrs.data()));
  auto set = [&r](int row, int col, const std::string* v) {
    if (!v) {
      ASSERT_TRUE(PQsetvalue(r.get(), row, col, nullptr, -1));
      return;
    }
    ASSERT_TRUE(
        PQsetvalue(r.get(), row, col, const_cast<char*>(v->data()), static_cast<int>(v->size())));
  };
  const char* const floats[] = {
      "NaN", "Infinity", "-Infinity", "-0", "1e-320", "0.1", "1.7976931348623157e+308"};
  for (int i = 0; i < rows; ++i) {
    const std::string n = i % 13 == 1   ? "9007199254740993"
                          : i % 13 == 2 ? "-9223372036854775808"
                                        : std::to_string(i * 7919 - 40000);
    const std::string flag = i % 2 ? "t" : "f";
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\x%08x", static_cast<unsigned>(i * 2654435761u));
    const std::string b = i % 17 == 3 ? "\\xzz" : i % 17 == 4 ? "\\x" : hex;
    char f[32];
    std::snprintf(f, sizeof f, "%.17g", i / 3.0);
    const std::string fl = i % 9 == 5 ? floats[i % 7] : f;
    std::string t = i % 10 == 7   ? std::string("\xff\xfe not text ") + std::to_string(i)
                    : i % 10 == 8 ? "q\"b\\c\n\x01 \xc3\xa9" + std::string(i % 50, 'x')
                                  : "row " + std::to_string(i);
    const std::string raw = std::string("\0\x01\xff", 3) + std::to_string(i);
    const std::string i4 = std::to_string(-i);
    const std::string empty;
    set(i, 0, i % 11 == 0 ? nullptr : &n);
    set(i, 1, i % 5 == 0 ? nullptr : &flag);
    set(i, 2, i % 19 == 0 ? &empty : &b);
    set(i, 3, i % 23 == 0 ? nullptr : &fl);
    set(i, 4, i % 6 == 0 ? nullptr : i % 6 == 1 ? &empty : &t);
    set(i, 5, i % 4 == 0 ? nullptr : &raw);
    set(i, 6, &i4);
  }
  return r;
}

TEST(PgResultReader, RowsConvertedInPartsAreTheRowsOneByOne) {
  ASSERT_GT(parallel_width(), 1u) << "this machine runs no parts side by side";
  constexpr int kRows = 10006;
  std::vector<Column> columns;
  const Result result = make_result(kRows, columns);
  ASSERT_EQ(PQntuples(result.get()), kRows);
  const PgRowPlan plan(columns);
  const PgResultReader reader(result.get(), plan);
  ResultRows one_by_one;
  for (int i = 0; i < kRows; ++i) reader.row_text(i, one_by_one);
  // The cells of the fixture are as varied as it means them to be.
  std::string all;
  one_by_one.write_json(all);
  for (const char* seen : {"null", "\"\"", "{\"$hex\":\"\"}", "\"NaN\"", "-0.0",
                           "\"9007199254740993\"", "{\"$hex\":\"0001ff", "{\"$hex\":\"fffe"})
    EXPECT_NE(all.find(seen), std::string::npos) << seen;

  struct Case {
    int first;
    int count;
  };
  // Counts at and around where another part is added, from the first row
  // and from later ones.
  const Case cases[] = {{0, 0},    {0, 1},    {0, 499},   {0, 500},       {0, 501},
                        {0, 3999}, {0, 4000}, {0, 4001},  {0, 6001},      {0, 7000},
                        {0, 7001}, {0, 8003}, {0, kRows}, {5, kRows - 5}, {3, 9999}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rows " + std::to_string(c.first) + " +" + std::to_string(c.count));
    for (bool after_rows : {false, true}) {
      ResultRows got;
      std::size_t before = 0;
      if (after_rows) {
        got.push_back({Json("kept"), Json(nullptr)});
        before = 1;
      }
      reader.rows_text(c.first, c.count, got);
      ASSERT_EQ(got.size(), before + static_cast<std::size_t>(c.count));
      if (after_rows) {
        EXPECT_EQ(got.row_text(0), R"(["kept",null])");
      }
      for (int i = 0; i < c.count; ++i)
        ASSERT_EQ(got.row_text(before + i), one_by_one.row_text(c.first + i)) << "row " << i;
      std::string text, want = after_rows ? R"([["kept",null])" : "[";
      got.write_json(text);
      for (int i = 0; i < c.count; ++i) {
        if (i || after_rows) want += ',';
        want += one_by_one.row_text(c.first + i);
      }
      want += ']';
      EXPECT_EQ(text, want);
    }
  }
}

}  // namespace
}  // namespace rz
