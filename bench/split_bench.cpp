// Throughput in MB/s of cutting a PostgreSQL script into statements, on
// three inputs. The generated one: about 24 MB mixing selects, inserts
// whose string literals hold quotes and semicolons, E'' strings with
// backslash escapes, dollar-quoted function bodies and both kinds of
// comment. The queries: about 24 MB of nothing but queries that name a
// word which may make them write (FOR, INTO, UPDATE …), so that each one
// reaches the parser. The dump: a real `pg_dump --inserts` file named by
// $RZ_SPLIT_BENCH_DUMP (bench/make_pg_dump makes one); without it those
// cases are skipped.
// Anchor in the same run: libpg_query's scanner-based split of the same
// text. Beside it, our own splitter alone, and splitting plus classifying
// the whole script. Each run also reports the statement count it found, so
// a splitter that got faster by cutting wrongly shows up as a different
// count. (On a dump of pg_dump 15.14 or later the anchor counts one fewer:
// the dump ends in a psql command, "\unrestrict <key>", after the last
// semicolon; the anchor drops that text, ours keeps it as a statement.)
#include <benchmark/benchmark.h>
#include <pg_query.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "engines/sql/classify.h"
#include "engines/sql/split.h"

namespace rz::bench {
namespace {

constexpr std::size_t kTargetBytes = 24u * 1024u * 1024u;

// One statement of each shape per turn, varied by the counter only, so the
// script is the same on every run.
void append_turn(std::string& out, std::size_t i) {
  const std::string n = std::to_string(i);
  switch (i % 8) {
    case 0:
      out += "SELECT id, name, price * 1.25 AS gross FROM shop.items WHERE id > " + n +
             " AND name <> 'it''s; done' ORDER BY id LIMIT 50;\n";
      break;
    case 1:
      out += "INSERT INTO notes (id, body, tag) VALUES (" + n +
             ", 'semi; colon and ''quoted'' text; DROP TABLE x;', E'tab\\there \\'esc\\' ; "
             "end'), (" +
             n + "1, 'plain', NULL);\n";
      break;
    case 2:
      out += "-- refresh totals for batch " + n +
             "; not a statement boundary\n"
             "UPDATE accounts SET balance = balance + " +
             n + " WHERE owner = 'o''brien;' RETURNING id;\n";
      break;
    case 3:
      out += "CREATE OR REPLACE FUNCTION f_" + n +
             "(a integer) RETURNS integer AS $body$\n"
             "DECLARE s text := 'x; y';\n"
             "BEGIN\n"
             "  -- a comment inside the body; still the body\n"
             "  INSERT INTO log VALUES ('called; ' || a);\n"
             "  RETURN a + 1;\n"
             "END;\n"
             "$body$ LANGUAGE plpgsql;\n";
      break;
    case 4:
      out +=
          "/* block comment; with a semicolon\n   over two lines */ WITH recent AS "
          "(SELECT * FROM events WHERE at > now() - interval '1 day') SELECT count(*) "
          "FROM recent WHERE kind = E'a\\\\b;';\n";
      break;
    case 5:
      out += "DELETE FROM sessions WHERE token = 'tok" + n + "''; --' AND expires < now();\n";
      break;
    case 6:
      out += "DO $$ BEGIN RAISE NOTICE 'done; %', " + n +
             "; END $$;\n"
             "SELECT $tag$ literal ; with $$ inside $tag$ AS quoted, \"Odd;Name\" FROM t;\n";
      break;
    default:
      out += "SET search_path = public, shop;\nSELECT 1 /* nested /* comment; */ still */ + " + n +
             ";\n";
      break;
  }
}

// One query of each shape per turn; each must go to the parser.
void append_query(std::string& out, std::size_t i) {
  const std::string n = std::to_string(i);
  switch (i % 6) {
    case 0:
      out += "SELECT id, note FROM notes WHERE note <> 'for you' AND id > " + n + " ORDER BY id;\n";
      break;
    case 1:
      out += "WITH recent AS (SELECT * FROM events WHERE at > now() - interval '" + n +
             " min') SELECT kind, count(*) FROM recent GROUP BY kind;\n";
      break;
    case 2:
      out +=
          "SELECT a.id, b.total FROM accounts a JOIN balances b ON b.id = a.id WHERE a.id = " + n +
          " FOR UPDATE OF a;\n";
      break;
    case 3:
      out +=
          "SELECT id FROM items WHERE updated > now() - interval '1 day' UNION SELECT id FROM "
          "archive WHERE tag = 'update " +
          n + "';\n";
      break;
    case 4:
      out +=
          "/* report: insert counts */ SELECT date_trunc('day', at) AS d, count(*) FROM log "
          "WHERE id > " +
          n + " GROUP BY 1 ORDER BY 1 DESC LIMIT 30;\n";
      break;
    default:
      out += "VALUES (" + n + ", 'into the void'), (" + n + " + 1, 'lock');\n";
      break;
  }
}

// An input of the cases: the script, or null (with the reason in `why`)
// when there is none.
using Input = const std::string* (*)(const char** why);

const std::string* generated(const char**) {
  static const std::string s = [] {
    std::string s;
    s.reserve(kTargetBytes + 4096);
    for (std::size_t i = 0; s.size() < kTargetBytes; ++i) append_turn(s, i);
    return s;
  }();
  return &s;
}

const std::string* queries(const char**) {
  static const std::string s = [] {
    std::string s;
    s.reserve(kTargetBytes + 4096);
    for (std::size_t i = 0; s.size() < kTargetBytes; ++i) append_query(s, i);
    return s;
  }();
  return &s;
}

const std::string* pg_dump(const char** why) {
  static const char* problem = nullptr;
  static const std::optional<std::string> s = []() -> std::optional<std::string> {
    const char* path = std::getenv("RZ_SPLIT_BENCH_DUMP");
    if (path == nullptr || *path == '\0') {
      problem = "skipped: set RZ_SPLIT_BENCH_DUMP to a pg_dump --inserts file (bench/make_pg_dump)";
      return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty()) {
      problem = "skipped: the file named by RZ_SPLIT_BENCH_DUMP can't be read or is empty";
      return std::nullopt;
    }
    return std::move(text).str();
  }();
  *why = problem;
  return s ? &*s : nullptr;
}

void BM_PgQueryScannerSplit(benchmark::State& state, Input input) {
  const char* why = nullptr;
  const std::string* text = input(&why);
  if (text == nullptr) {
    state.SkipWithError(why);
    return;
  }
  int count = 0;
  for (auto _ : state) {
    PgQuerySplitResult r = pg_query_split_with_scanner(text->c_str());
    if (r.error != nullptr) {
      state.SkipWithError(r.error->message);
      pg_query_free_split_result(r);
      break;
    }
    count = r.n_stmts;
    benchmark::DoNotOptimize(r.stmts);
    pg_query_free_split_result(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text->size()));
  state.counters["statements"] = count;
}
BENCHMARK_CAPTURE(BM_PgQueryScannerSplit, generated, &generated)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PgQueryScannerSplit, queries, &queries)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PgQueryScannerSplit, pg_dump, &pg_dump)->Unit(benchmark::kMillisecond);

void BM_SplitStatementSpans(benchmark::State& state, Input input) {
  const char* why = nullptr;
  const std::string* text = input(&why);
  if (text == nullptr) {
    state.SkipWithError(why);
    return;
  }
  std::size_t count = 0;
  for (auto _ : state) {
    auto spans = sql::split_statement_spans(sql::Dialect::Postgres, *text);
    count = spans.size();
    benchmark::DoNotOptimize(spans.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text->size()));
  state.counters["statements"] = static_cast<double>(count);
}
BENCHMARK_CAPTURE(BM_SplitStatementSpans, generated, &generated)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitStatementSpans, queries, &queries)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitStatementSpans, pg_dump, &pg_dump)->Unit(benchmark::kMillisecond);

void BM_SplitAndClassify(benchmark::State& state, Input input) {
  const char* why = nullptr;
  const std::string* text = input(&why);
  if (text == nullptr) {
    state.SkipWithError(why);
    return;
  }
  std::size_t count = 0;
  for (auto _ : state) {
    auto c = sql::classify_sql_script(sql::Dialect::Postgres, *text);
    count = c.statements.size();
    benchmark::DoNotOptimize(c.write);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text->size()));
  state.counters["statements"] = static_cast<double>(count);
}
BENCHMARK_CAPTURE(BM_SplitAndClassify, generated, &generated)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitAndClassify, queries, &queries)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitAndClassify, pg_dump, &pg_dump)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
