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
// those cases skip. The timed reads go to the server directly; the
// exchanges a read makes (exchanges_per_read) are counted in a run of
// their own, after the timed one, by an engine of its own that reaches the
// server through a counting proxy: a proxy in the timed path would add the
// same hop to both sides and so lower the ratio.
//
// The one-row read of a table of a million rows by its key is the read
// agents send most; its anchor is the person's run of the same text.
#include <benchmark/benchmark.h>
#include <pg_query.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/pg_counting_proxy.h"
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
    "'1 hour' FROM generate_series(1, 600) g ON CONFLICT DO NOTHING;"
    "CREATE TABLE IF NOT EXISTS million (id int PRIMARY KEY, name text, total numeric, "
    "at timestamptz);"
    "INSERT INTO million SELECT g, 'n' || g, g % 1000, now() - g * interval '1 minute' "
    "FROM generate_series(1, 1000000) g WHERE NOT EXISTS (SELECT 1 FROM million LIMIT 1);"
    "ANALYZE million;";

class PgRuns {
 public:
  static PgRuns& get() {
    static PgRuns runs;
    return runs;
  }
  bool ok() const { return engine_ != nullptr && counted_ != nullptr; }
  std::uint64_t exchanges() const { return proxy_ ? proxy_->exchanges() : 0; }
  // A read on the direct engine, or with `counted` on the one behind the
  // counting proxy.
  bool run(const std::string& text, Caller caller, bool counted = false) {
    RunOptions o;
    o.read_only = true;
    o.caller = caller;
    o.timeout_ms = 30000;
    o.max_rows = 500;
    auto r = block_on(rt_, rz::run(counted ? counted_ : engine_, "", text, o));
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
    ConnectSpec through = s;
    proxy_ = std::make_unique<PgCountingProxy>(s.host, s.port);
    if (!proxy_->port()) return;
    through.host = "127.0.0.1";
    through.port = proxy_->port();
    auto e = block_on(rt_, connect(std::move(s), rt_.blocking_executor()));
    if (!e || !block_on(rt_, rz::run(*e, "", kSchemaSql, write))) return;
    auto c = block_on(rt_, connect(std::move(through), rt_.blocking_executor()));
    if (!c) return;
    engine_ = *e;
    counted_ = *c;
  }
  Runtime rt_;
  std::unique_ptr<PgCountingProxy> proxy_;
  EnginePtr engine_;
  EnginePtr counted_;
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

void run_all(benchmark::State& state, const std::vector<std::string>& texts, Caller caller) {
  PgRuns& runs = PgRuns::get();
  if (!runs.ok()) {
    state.SkipWithError("no PostgreSQL test server (scripts/peers start, RZ_PEERS_DIR)");
    return;
  }
  // One untimed round first: the pool's connection is open and set up.
  for (const std::string& s : texts) (void)runs.run(s, caller);
  for (auto _ : state) {
    for (const std::string& s : texts) {
      if (!runs.run(s, caller)) {
        state.SkipWithError(("the run failed: " + s).c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
  // The exchanges, counted untimed through the proxy: a warm round, then
  // the counted ones.
  constexpr int kCountedRounds = 5;
  // Each is read once the clean-up after the last answer has reached the
  // proxy.
  auto settled = [&runs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return runs.exchanges();
  };
  for (const std::string& s : texts) (void)runs.run(s, caller, true);
  const std::uint64_t before = settled();
  for (int r = 0; r < kCountedRounds; ++r) {
    for (const std::string& s : texts) {
      if (!runs.run(s, caller, true)) {
        state.SkipWithError(("the counted run failed: " + s).c_str());
        return;
      }
    }
  }
  state.counters["exchanges_per_read"] =
      static_cast<double>(settled() - before) /
      static_cast<double>(kCountedRounds * static_cast<int>(texts.size()));
}

void pg_run(benchmark::State& state, Caller caller) { run_all(state, server_queries(), caller); }
BENCHMARK_CAPTURE(pg_run, person_anchor, Caller::person)->UseRealTime();
BENCHMARK_CAPTURE(pg_run, agent, Caller::agent)->UseRealTime();

void pg_one_row(benchmark::State& state, Caller caller) {
  static const std::vector<std::string> one = {"SELECT * FROM million WHERE id = 42"};
  run_all(state, one, caller);
}
BENCHMARK_CAPTURE(pg_one_row, person_anchor, Caller::person)->UseRealTime();
BENCHMARK_CAPTURE(pg_one_row, agent, Caller::agent)->UseRealTime();

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
