// What the stricter reading of an agent's read costs before anything is
// sent, per statement, on the queries agents send most: joins, aggregates,
// CTEs, calls of built-ins, catalog lookups.
// Anchor in the same run: libpg_query's parse of the same text (the
// stricter PostgreSQL reading parses once more and walks the tree), and
// the person's classification, which every run already pays. MySQL's
// reading is timed beside the MySQL classification.
//
// With the test servers (scripts/peers start, RZ_PEERS_DIR pointing at
// their folder) the same queries also run end to end on PostgreSQL through
// the engine: as an agent's read, whose catalog judgement runs on the
// session first, beside the anchor of the person's run of the same text in
// the same run (the read-only transaction, no catalog). The tables are made
// in a database of the benchmark's own on first use; without the servers
// those cases skip.
#include <benchmark/benchmark.h>
#include <pg_query.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engines/ops.h"
#include "engines/postgres/tests/pg_test_support.h"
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

// ---- end to end on PostgreSQL ----

constexpr const char* kDatabase = "rz_agent_read_bench";

// The tables the queries read, made once: a few hundred rows each, with an
// index and a view, as an application's schema has.
constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS customers (id int PRIMARY KEY, name text, email text);"
    "CREATE TABLE IF NOT EXISTS users (id int PRIMARY KEY, name text, email text);"
    "CREATE TABLE IF NOT EXISTS orders (id int PRIMARY KEY, customer_id int REFERENCES "
    "customers, user_id int, total numeric, created_at timestamptz DEFAULT now());"
    "CREATE INDEX IF NOT EXISTS orders_created ON orders (created_at);"
    "CREATE TABLE IF NOT EXISTS events (id serial, kind text, at timestamptz);"
    "CREATE TABLE IF NOT EXISTS items (id int, price numeric, tags text[]);"
    "CREATE OR REPLACE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;"
    "INSERT INTO customers SELECT g, 'c' || g, NULL FROM generate_series(1, 300) g "
    "ON CONFLICT DO NOTHING;"
    "INSERT INTO users SELECT g, 'u' || g, 'u' || g || '@x' FROM generate_series(1, 300) g "
    "ON CONFLICT DO NOTHING;"
    "INSERT INTO orders SELECT g, 1 + g % 300, 1 + g % 300, g % 250, now() - g * interval "
    "'1 hour' FROM generate_series(1, 600) g ON CONFLICT DO NOTHING;";

class PgRuns {
 public:
  static PgRuns& get() {
    static PgRuns runs;
    return runs;
  }
  bool ok() const { return engine_ != nullptr; }
  bool run(const std::string& text, Caller caller) {
    RunOptions o;
    o.read_only = true;
    o.caller = caller;
    o.timeout_ms = 30000;
    o.max_rows = 500;
    auto r = block_on(rt_, rz::run(engine_, "", text, o));
    return r.has_value();
  }

 private:
  PgRuns() : rt_(2, 2) {
    auto peers = testing::load_peers();
    if (!peers) return;
    RunOptions write;
    write.read_only = false;
    // The benchmark's own database, made through a connection to the
    // server's default one (an existing one is kept).
    auto root = block_on(rt_, connect(testing::pg_spec(*peers), rt_.blocking_executor()));
    if (!root) return;
    (void)block_on(rt_, rz::run(*root, "", std::string("CREATE DATABASE ") + kDatabase, write));
    ConnectSpec s = testing::pg_spec(*peers);
    s.database = kDatabase;
    auto e = block_on(rt_, connect(std::move(s), rt_.blocking_executor()));
    if (!e || !block_on(rt_, rz::run(*e, "", kSchemaSql, write))) return;
    engine_ = *e;
  }
  Runtime rt_;
  EnginePtr engine_;
};

// The server queries: the texts above that read this schema, and a view.
const std::vector<std::string>& server_queries() {
  static const std::vector<std::string> q = {
      queries()[0],
      queries()[1],
      queries()[3],
      queries()[4],
      "SELECT count(*) FROM big_orders WHERE customer_id < 50",
  };
  return q;
}

void pg_run(benchmark::State& state, Caller caller) {
  PgRuns& runs = PgRuns::get();
  if (!runs.ok()) {
    state.SkipWithError("no PostgreSQL test server (scripts/peers start, RZ_PEERS_DIR)");
    return;
  }
  for (auto _ : state) {
    for (const std::string& s : server_queries()) {
      if (!runs.run(s, caller)) {
        state.SkipWithError(("the run failed: " + s).c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(server_queries().size()));
}
BENCHMARK_CAPTURE(pg_run, person_anchor, Caller::person)->UseRealTime();
BENCHMARK_CAPTURE(pg_run, agent, Caller::agent)->UseRealTime();

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
