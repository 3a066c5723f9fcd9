// What a run's own reading of a PostgreSQL statement costs before it is
// sent: the classification, the row cap's rewrite and (for an agent's
// read) the stricter reading, on a text the program reads for the first
// time, as a new statement is. Anchor in the same run: one parse of the
// same text by libpg_query (what reading it once at least costs).
//
// Each iteration reads a text of its own (the key differs), so that no
// reading kept from an earlier iteration is found: what a person's run of
// a statement typed anew pays. The second case of each step reads the same
// text again, as a run of a statement run before does.
#include <benchmark/benchmark.h>
#include <pg_query.h>

#include <cstdint>
#include <string>

#include "engines/sql/agent_read.h"
#include "engines/sql/classify.h"
#include "engines/sql/rewrite.h"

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

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
