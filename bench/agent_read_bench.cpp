// What the stricter reading of an agent's read costs before anything is
// sent, per statement, on the queries agents send most: joins, aggregates,
// CTEs, calls of built-ins, catalog lookups.
// Anchor in the same run: libpg_query's parse of the same text (the
// stricter PostgreSQL reading parses once more and walks the tree), and
// the person's classification, which every run already pays. MySQL's
// reading is timed beside the MySQL classification.
#include <benchmark/benchmark.h>
#include <pg_query.h>

#include <string>
#include <vector>

#include "engines/sql/agent_read.h"
#include "engines/sql/classify.h"

namespace rz::bench {
namespace {

const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = {
      "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id "
      "WHERE o.created_at > now() - interval '7 days' ORDER BY o.total DESC LIMIT 50",
      "SELECT date_trunc('day', created_at) AS day, count(*), sum(total) FROM orders "
      "GROUP BY 1 ORDER BY 1",
      "WITH recent AS (SELECT * FROM events WHERE at > now() - interval '1 day') "
      "SELECT kind, count(*) FROM recent GROUP BY kind HAVING count(*) > 10",
      "SELECT table_name, pg_size_pretty(pg_total_relation_size(quote_ident(table_name))) "
      "FROM information_schema.tables WHERE table_schema = 'public'",
      "SELECT id, upper(name), coalesce(email, '') FROM users WHERE id IN (SELECT user_id "
      "FROM orders WHERE total > 100) AND lower(name) LIKE 'a%'",
      "SELECT * FROM items WHERE price BETWEEN 10 AND 20 AND tags @> ARRAY['x']",
  };
  return q;
}

void pg_parse_anchor(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& s : queries()) {
      PgQueryParseResult r = pg_query_parse(s.c_str());
      benchmark::DoNotOptimize(r.parse_tree);
      pg_query_free_parse_result(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(queries().size()));
}
BENCHMARK(pg_parse_anchor);

void classify_person(benchmark::State& state, sql::Dialect dialect) {
  for (auto _ : state)
    for (const std::string& s : queries())
      benchmark::DoNotOptimize(sql::classify_statement(dialect, s));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(queries().size()));
}
BENCHMARK_CAPTURE(classify_person, postgres, sql::Dialect::Postgres);
BENCHMARK_CAPTURE(classify_person, mysql, sql::Dialect::MySql);

void read_for_agent(benchmark::State& state, sql::Dialect dialect) {
  std::size_t calls = 0;
  for (auto _ : state) {
    for (const std::string& s : queries()) {
      sql::AgentReading r = sql::read_for_agent(dialect, s);
      calls += r.functions.size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(queries().size()));
  state.counters["calls_per_round"] =
      static_cast<double>(calls) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(read_for_agent, postgres, sql::Dialect::Postgres);
BENCHMARK_CAPTURE(read_for_agent, mysql, sql::Dialect::MySql);

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
