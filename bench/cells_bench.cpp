// Rows per second of the result hot path on 100,000 rows x 10 columns of
// mixed types: converting driver text values into cells, and writing a
// QueryResult as JSON text. Anchors in the same run: nlohmann's own dump of
// the same rows (already built as a tree, and including building the tree
// the way QueryResult::to_json does).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engines/cells.h"
#include "engines/postgres/pg_cells.h"
#include "engines/result_json.h"

namespace rz::bench {
namespace {

constexpr std::size_t kRows = 100000;

// Matched by position with the ten values source() pushes for each row, so a column added, dropped
// or moved here needs the same change there and in the literal 10s below.
const PgField kFields[] = {
    {"id", 20, {}},     {"name", 25, {}},     {"price", 701, {}},    {"active", 16, {}},
    {"qty", 23, {}},    {"amount", 1700, {}}, {"created", 1184, {}}, {"payload", 17, {}},
    {"note", 1043, {}}, {"big", 20, {}},
};

// The value of column c in row r sits at r * 10 + c in both vectors: row 2, column 3 is index 23.
struct Source {
  std::vector<std::string> text;  // kRows * 10 values, row-major
  // Runs parallel to text; a value flagged here still has its text stored, which convert_all()
  // passes over.
  std::vector<bool> null;
};

const Source& source() {
  static const Source s = [] {
    Source s;
    s.text.reserve(kRows * 10);
    for (std::size_t r = 0; r < kRows; ++r) {
      s.text.push_back(std::to_string(r + 1));
      s.text.push_back("customer name " + std::to_string(r % 977));
      s.text.push_back(std::to_string(r % 1000) + ".25");
      s.text.push_back(r % 2 ? "t" : "f");
      s.text.push_back(std::to_string(r % 5000));
      s.text.push_back("12345.6789");
      s.text.push_back("2024-05-01 12:34:56.789+00");
      s.text.push_back("\\x48656c6c6f00");
      s.text.push_back(r % 7 ? "short note" : "line \"quoted\"\nsecond line");
      // The suffix runs from 100 to 799, so the largest value is 9223372036854775799, still within
      // a signed 64-bit integer's limit of 9223372036854775807.
      s.text.push_back("9223372036854775" + std::to_string(100 + r % 700));
      // Only column 8 is ever null, in rows 0, 11, 22 and so on. In row 77, which also gets the
      // quoted note, the null wins.
      for (int c = 0; c < 10; ++c) s.null.push_back(r % 11 == 0 && c == 8);
    }
    return s;
  }();
  return s;
}

QueryResult convert_all() {
  const auto& src = source();
  QueryResult q;
  q.columns = pg_columns(kFields);
  PgRowPlan plan(q.columns);
  // One buffer serves every row; all ten slots are overwritten before each pg_row_cells call, so
  // nothing carries over from the row before.
  RawValue row[10];
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t c = 0; c < 10; ++c) {
      const std::size_t i = r * 10 + c;
      row[c] = src.null[i] ? RawValue::null() : RawValue::of(src.text[i]);
    }
    pg_row_cells(plan, row, q.rows);
  }
  q.statement = "SELECT * FROM orders";
  return q;
}

// Converted once on first use and then shared, so the JSON benchmarks fetch it before their loops
// and leave conversion out of their times.
const QueryResult& converted() {
  static const QueryResult q = convert_all();
  return q;
}

void BM_CellConversion(benchmark::State& state) {
  // Builds the static input ahead of the loop; otherwise the first iteration would also pay for
  // making the strings.
  source();
  for (auto _ : state) {
    auto q = convert_all();
    benchmark::DoNotOptimize(q.rows.text_bytes());
  }
  // An item is a row, not a cell, so the reported rate is rows per second.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CellConversion)->Unit(benchmark::kMillisecond);

void BM_QueryResultJsonText(benchmark::State& state) {
  const auto& q = converted();
  for (auto _ : state) {
    auto text = query_result_json_text(q);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_QueryResultJsonText)->Unit(benchmark::kMillisecond);

void BM_Anchor_NlohmannDumpOfBuiltTree(benchmark::State& state) {
  const Json tree = converted().to_json();
  for (auto _ : state) {
    auto text = to_text(tree);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Anchor_NlohmannDumpOfBuiltTree)->Unit(benchmark::kMillisecond);

void BM_Anchor_NlohmannToJsonThenDump(benchmark::State& state) {
  const auto& q = converted();
  for (auto _ : state) {
    // The tree is rebuilt in each iteration, so this starts from the same QueryResult as
    // query_result_json_text does.
    auto text = to_text(q.to_json());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Anchor_NlohmannToJsonThenDump)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
