// What a run's own reading of a PostgreSQL statement costs before it is
// sent: the classification, the row cap's rewrite and (for an agent's
// read) the stricter reading, on a text the program reads for the first
// time, as a new statement is. Anchor in the same run: one parse of the
// same text by libpg_query (what reading it once at least costs). Last,
// the readings of a person's run made apart and made once.
//
// Each iteration reads a text of its own (the key differs), so that no
// reading kept from an earlier iteration is found: what a person's run of
// a statement typed anew pays. The second case of each step reads the same
// text again, as a run of a statement run before does.
#include <benchmark/benchmark.h>
#include <pg_query.h>

#include <cstdint>
#include <string>

#include "engines/redact.h"
#include "engines/sql/agent_read.h"
#include "engines/sql/classify.h"
#include "engines/sql/rewrite.h"
#include "engines/sql/run.h"
#include "engines/sql/script_reading.h"

namespace rz::bench {
namespace {

std::string text_of(std::uint64_t i) {
  return "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id "
         "WHERE o.id > " +
         std::to_string(i) + " ORDER BY o.total DESC";
}

void pg_parse_anchor(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::string s = text_of(++i);
    PgQueryParseResult r = pg_query_parse(s.c_str());
    benchmark::DoNotOptimize(r.parse_tree);
    pg_query_free_parse_result(r);
  }
}
BENCHMARK(pg_parse_anchor);

// A person's read: classified, then capped by the appended LIMIT.
void person_read_steps(benchmark::State& state, bool again) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::string s = text_of(again ? 1 : ++i);
    benchmark::DoNotOptimize(sql::classify_statement(sql::Dialect::Postgres, s));
    benchmark::DoNotOptimize(sql::limit_read_query(sql::Dialect::Postgres, s, 10001));
  }
}
BENCHMARK_CAPTURE(person_read_steps, new_text, false);
BENCHMARK_CAPTURE(person_read_steps, same_text, true);

// An agent's read: the stricter reading as well.
void agent_read_steps(benchmark::State& state, bool again) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::string s = text_of(again ? 1 : ++i);
    benchmark::DoNotOptimize(sql::classify_statement(sql::Dialect::Postgres, s));
    benchmark::DoNotOptimize(sql::read_for_agent(sql::Dialect::Postgres, s));
    benchmark::DoNotOptimize(sql::limit_read_query(sql::Dialect::Postgres, s, 10001));
  }
}
BENCHMARK_CAPTURE(agent_read_steps, new_text, false);
BENCHMARK_CAPTURE(agent_read_steps, same_text, true);

// The readings of a person's run of one SELECT from its call to its
// history row: each step reading the text on its own (the classification,
// the run's plan, the history's redaction), beside one reading that all
// three take. The row cap's rewrite, the same in both, is left out.
void run_readings(benchmark::State& state, sql::Dialect dialect, bool once) {
  const std::string s = "SELECT * FROM orders WHERE id = 4242";
  for (auto _ : state) {
    if (once) {
      const auto reading = sql::ScriptReading::read(dialect, s);
      benchmark::DoNotOptimize(reading->classification());
      benchmark::DoNotOptimize(sql::plan_run(*reading, true));
      benchmark::DoNotOptimize(redact_sql(*reading));
    } else {
      benchmark::DoNotOptimize(sql::classify_sql_script(dialect, s));
      benchmark::DoNotOptimize(sql::plan_run(dialect, s, true));
      benchmark::DoNotOptimize(redact_sql(dialect, s));
    }
  }
}
BENCHMARK_CAPTURE(run_readings, postgres_apart, sql::Dialect::Postgres, false);
BENCHMARK_CAPTURE(run_readings, postgres_once, sql::Dialect::Postgres, true);
BENCHMARK_CAPTURE(run_readings, mysql_apart, sql::Dialect::MySql, false);
BENCHMARK_CAPTURE(run_readings, mysql_once, sql::Dialect::MySql, true);

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
