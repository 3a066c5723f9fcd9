// Nanoseconds per cell of turning a PostgreSQL result the driver holds into
// the rows' JSON text, on one thread: 10,000 rows of the large read's ten
// columns (int4 id, text name, numeric price, bool, timestamptz, md5 text,
// float8, int2, text with quotes, a NULL text), made in process the way the
// driver holds a result read whole. Each column alone too, to show which
// cells cost what (row by row, as a result read a row at a time is), and
// the whole result as one run (as a result read whole is: its blocks sized
// from its first rows). The anchor in the same run: every value's bytes
// copied out as they are (the driver's getters and a copy per cell, no
// JSON).
//
// Fresh pages for the rows' blocks are part of every figure: the allocator
// gives freed memory back and faults it in again. To see the conversion
// alone, run with GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:
// glibc.malloc.mmap_threshold=33554432 (freed memory kept).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engines/parallel.h"
#include "engines/postgres/pg_cells.h"
#include "engines/postgres/pg_conn.h"
#include "engines/result_rows.h"

namespace rz::bench {
namespace {

constexpr int kRows = 10000;
constexpr int kColumns = 10;

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct Col {
  const char* name;
  unsigned oid;
};
constexpr Col kCols[kColumns] = {{"id", 23},   {"name", 25}, {"price", 1700}, {"even", 16},
                                 {"at", 1184}, {"hash", 25}, {"half", 701},   {"bucket", 21},
                                 {"note", 25}, {"empty", 25}};

// The value text PostgreSQL sends for row i (1-based) of each column; null
// for the last.
std::string value_text(int i, int col) {
  char buf[64];
  switch (col) {
    case 0:
      return std::to_string(i);
    case 1:
      return "name " + std::to_string(i);
    case 2: {
      const long cents = i * 125L;
      std::snprintf(buf, sizeof buf, "%ld.%02ld", cents / 100, cents % 100);
      return buf;
    }
    case 3:
      return i % 2 == 0 ? "t" : "f";
    case 4: {
      const int m = 24 * 60 * 30 - i % (24 * 60 * 30);
      std::snprintf(buf, sizeof buf, "2026-%02d-%02d %02d:%02d:17.%06d+00", 1 + m / (24 * 60 * 28),
                    1 + m / (24 * 60) % 28, m / 60 % 24, m % 60, (i * 7919) % 1000000);
      return buf;
    }
    case 5: {
      unsigned x = static_cast<unsigned>(i) * 2654435761u;
      std::string h;
      for (int k = 0; k < 32; ++k) {
        x = x * 1103515245u + 12345u;
        h.push_back("0123456789abcdef"[(x >> 16) & 0xF]);
      }
      return h;
    }
    case 6:
      return i % 2 == 0 ? std::to_string(i / 2) : std::to_string(i / 2) + ".5";
    case 7:
      return std::to_string(i % 100);
    case 8:
      return "note \"" + std::to_string(i) + "\"";
  }
  return {};
}

struct Fixture {
  Result result;
  std::vector<Column> columns;
};

// The whole table, or one column of it.
Fixture make(int only = -1) {
  Fixture f;
  std::vector<PGresAttDesc> attrs;
  std::vector<PgField> fields;
  for (int c = 0; c < kColumns; ++c) {
    if (only >= 0 && c != only) continue;
    attrs.push_back(PGresAttDesc{const_cast<char*>(kCols[c].name), 0, 0, 0, kCols[c].oid, -1, -1});
    fields.push_back({kCols[c].name, kCols[c].oid, {}});
  }
  f.columns = pg_columns(fields);
  f.result.reset(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  PQsetResultAttrs(f.result.get(), static_cast<int>(attrs.size()), attrs.data());
  for (int r = 0; r < kRows; ++r) {
    int at = 0;
    for (int c = 0; c < kColumns; ++c) {
      if (only >= 0 && c != only) continue;
      if (c == kColumns - 1) {
        PQsetvalue(f.result.get(), r, at++, nullptr, -1);
        continue;
      }
      std::string v = value_text(r + 1, c);
      PQsetvalue(f.result.get(), r, at++, v.data(), static_cast<int>(v.size()));
    }
  }
  return f;
}

// Cells per iteration, given as thousand-millions so that the inverted rate
// reads as nanoseconds per cell.
void report(benchmark::State& state, int columns) {
  state.counters["ns_per_cell"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows * columns * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RowsText(benchmark::State& state) {
  const int only = static_cast<int>(state.range(0));
  const Fixture f = make(only);
  const PgRowPlan plan(f.columns);
  const PgResultReader reader(f.result.get(), plan);
  std::size_t bytes = 0;
  for (auto _ : state) {
    ResultRows rows;
    for (int i = 0; i < kRows; ++i) reader.row_text(i, rows);
    bytes = rows.text_bytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  report(state, only >= 0 ? 1 : kColumns);
  if (only >= 0) state.SetLabel(kCols[only].name);
}
// -1: all ten columns; then each column alone.
BENCHMARK(BM_RowsText)->DenseRange(-1, kColumns - 1)->Unit(benchmark::kMicrosecond);

// The same rows as one run, the way a read whole is converted, in parts
// side by side as wide as the machine allows (the label says how wide),
// timed by the clock: under `taskset -c 0` all parts share one core, so
// the figure is the run's whole CPU time.
void BM_RowsTextOneRun(benchmark::State& state) {
  const Fixture f = make();
  const PgRowPlan plan(f.columns);
  const PgResultReader reader(f.result.get(), plan);
  for (auto _ : state) {
    ResultRows rows;
    reader.rows_text(0, kRows, rows);
    benchmark::DoNotOptimize(rows.text_bytes());
  }
  report(state, kColumns);
  state.SetLabel("parallel width " + std::to_string(parallel_width()));
}
BENCHMARK(BM_RowsTextOneRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Anchor_ValuesCopied(benchmark::State& state) {
  const Fixture f = make();
  PGresult* r = f.result.get();
  std::vector<char> out(static_cast<std::size_t>(kRows) * kColumns * 64);
  for (auto _ : state) {
    char* p = out.data();
    for (int i = 0; i < kRows; ++i) {
      for (int c = 0; c < kColumns; ++c) {
        const std::size_t n = static_cast<std::size_t>(PQgetlength(r, i, c));
        std::memcpy(p, PQgetvalue(r, i, c), n);
        p += n;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, kColumns);
}
BENCHMARK(BM_Anchor_ValuesCopied)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
