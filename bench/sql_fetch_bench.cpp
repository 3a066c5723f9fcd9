// Fetching 100,000 rows x 10 columns from the local PostgreSQL and MariaDB
// test servers into the shared result model and on to JSON text, beside a
// plain driver loop over the same query into JSON text (libpq PQgetvalue,
// mysql_fetch_row) and `psql --csv` to /dev/null, in one run.
//
// Needs the test servers: scripts/peers start, then RZ_PEERS_DIR pointing
// at their folder. Without them every case skips with a message.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_support.h"
#include "engines/cells.h"
#include "engines/mysql/mysql_connect.h"
#include "engines/mysql/mysql_execute.h"
#include "engines/postgres/pg_connect.h"
#include "engines/postgres/pg_execute.h"
#include "engines/result_json.h"

namespace rz::bench {
namespace {

constexpr int kRows = 100000;
constexpr const char* kQuery = "SELECT * FROM rz_fetch_bench ORDER BY id";

using Peers = std::map<std::string, std::string>;

const std::optional<Peers>& peers() {
  static const std::optional<Peers> loaded = []() -> std::optional<Peers> {
    const char* dir = std::getenv("RZ_PEERS_DIR");
    if (!dir || !*dir) return std::nullopt;
    std::ifstream in(std::string(dir) + "/peers.env");
    if (!in) return std::nullopt;
    Peers p;
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) p[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return p;
  }();
  return loaded;
}

// The same table on both servers: ten columns of mixed types.
constexpr const char* kPgTable =
    "CREATE TABLE IF NOT EXISTS rz_fetch_bench (id bigint PRIMARY KEY, name text, price "
    "float8, active bool, qty int4, amount numeric(12,4), created timestamptz, payload "
    "bytea, note varchar(200), big bigint)";
constexpr const char* kPgFill =
    "INSERT INTO rz_fetch_bench SELECT g, 'customer name ' || (g % 977), (g % 1000) + 0.25, "
    "g % 2 = 1, g % 5000, 12345.6789, timestamptz '2024-05-01 12:34:56.789+00' + g * "
    "interval '1 second', '\\x48656c6c6f00'::bytea, CASE WHEN g % 7 = 0 THEN 'line \"quoted\"' "
    "|| chr(10) || 'second line' ELSE 'short note' END, 9223372036854775000 - g FROM "
    "generate_series(1, 100000) g";
constexpr const char* kMyTable =
    "CREATE TABLE IF NOT EXISTS rz_fetch_bench (id bigint PRIMARY KEY, name text, price "
    "double, active bool, qty int, amount decimal(12,4), created datetime(3), payload "
    "varbinary(16), note varchar(200), big bigint)";
constexpr const char* kMyFill =
    "INSERT INTO rz_fetch_bench WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g "
    "WHERE n < 100000) SELECT n, CONCAT('customer name ', n % 977), (n % 1000) + 0.25, n % 2, "
    "n % 5000, 12345.6789, TIMESTAMPADD(SECOND, n, '2024-05-01 12:34:56.789'), "
    "UNHEX('48656c6c6f00'), IF(n % 7 = 0, CONCAT('line \"quoted\"', CHAR(10), 'second line'), "
    "'short note'), 9223372036854775000 - n FROM g";

PGconn* pg_open(const Peers& p) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const std::string vals[] = {p.at("RZ_PG_HOST"),     p.at("RZ_PG_PORT"),     p.at("RZ_PG_USER"),
                              p.at("RZ_PG_PASSWORD"), p.at("RZ_PG_DATABASE"), "disable"};
  const char* v[] = {vals[0].c_str(), vals[1].c_str(), vals[2].c_str(), vals[3].c_str(),
                     vals[4].c_str(), vals[5].c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, v, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    PQfinish(c);
    return nullptr;
  }
  return c;
}

MYSQL* my_open(const Peers& p) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, p.at("RZ_MYSQL_HOST").c_str(), p.at("RZ_MYSQL_USER").c_str(),
                          p.at("RZ_MYSQL_PASSWORD").c_str(), p.at("RZ_MYSQL_DATABASE").c_str(),
                          static_cast<unsigned>(std::stoul(p.at("RZ_MYSQL_PORT"))), nullptr, 0)) {
    mysql_close(m);
    return nullptr;
  }
  return m;
}

bool prepared() {
  static const bool ok = [] {
    auto p = peers();
    if (!p) return false;
    if (PGconn* c = pg_open(*p)) {
      PQclear(PQexec(c, kPgTable));
      PGresult* n = PQexec(c, "SELECT count(*) FROM rz_fetch_bench");
      if (PQresultStatus(n) == PGRES_TUPLES_OK && std::string(PQgetvalue(n, 0, 0)) == "0")
        PQclear(PQexec(c, kPgFill));
      PQclear(n);
      PQfinish(c);
    } else {
      return false;
    }
    if (MYSQL* m = my_open(*p)) {
      mysql_query(m, "SET SESSION cte_max_recursion_depth = 200000");
      mysql_query(m, "SET SESSION max_recursive_iterations = 200000");
      mysql_query(m, kMyTable);
      if (mysql_query(m, "SELECT count(*) FROM rz_fetch_bench") == 0) {
        MYSQL_RES* r = mysql_store_result(m);
        MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr;
        const bool empty = row && std::string(row[0]) == "0";
        if (r) mysql_free_result(r);
        if (empty) mysql_query(m, kMyFill);
      }
      mysql_close(m);
    } else {
      return false;
    }
    return true;
  }();
  return ok;
}

// The anchors' JSON: every value as a JSON string, rows as arrays.
void append_json_string(std::string& out, const char* s, std::size_t n) {
  out.push_back('"');
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void BM_PgDriverLoop(benchmark::State& state) {
  if (!prepared()) return state.SkipWithError("no test servers (RZ_PEERS_DIR)");
  PGconn* c = pg_open(*peers());
  std::size_t bytes = 0;
  for (auto _ : state) {
    PGresult* r = PQexec(c, kQuery);
    std::string out = "[";
    const int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i) {
      out += i ? ",[" : "[";
      for (int j = 0; j < cols; ++j) {
        if (j) out.push_back(',');
        if (PQgetisnull(r, i, j))
          out += "null";
        else
          append_json_string(out, PQgetvalue(r, i, j),
                             static_cast<std::size_t>(PQgetlength(r, i, j)));
      }
      out.push_back(']');
    }
    out.push_back(']');
    bytes = out.size();
    PQclear(r);
    benchmark::DoNotOptimize(out);
  }
  PQfinish(c);
  state.counters["rows/s"] =
      benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["json_bytes"] = double(bytes);
}

ConnectSpec pg_spec(const Peers& p) {
  ConnectSpec s;
  s.kind = EngineKind::Postgres;
  s.host = p.at("RZ_PG_HOST");
  s.port = static_cast<std::uint16_t>(std::stoul(p.at("RZ_PG_PORT")));
  s.user = p.at("RZ_PG_USER");
  s.password = p.at("RZ_PG_PASSWORD");
  s.database = p.at("RZ_PG_DATABASE");
  s.tls_mode = TlsMode::Disable;
  return s;
}

ConnectSpec my_spec(const Peers& p) {
  ConnectSpec s;
  s.kind = EngineKind::MySql;
  s.host = p.at("RZ_MYSQL_HOST");
  s.port = static_cast<std::uint16_t>(std::stoul(p.at("RZ_MYSQL_PORT")));
  s.user = p.at("RZ_MYSQL_USER");
  s.password = p.at("RZ_MYSQL_PASSWORD");
  s.database = p.at("RZ_MYSQL_DATABASE");
  s.tls_mode = TlsMode::Disable;
  return s;
}

RunOptions fetch_options() {
  RunOptions o;
  o.max_rows = kRows;
  o.timeout_ms = 120000;
  o.read_only = true;
  return o;
}

// Our path: connect once, then run the query through the engine's execute
// into the shared result model and write it as JSON text.
template <typename EngineState, typename Connect, typename Execute>
void fetch_ours(benchmark::State& state, ConnectSpec spec, Connect connect, Execute execute) {
  Runtime rt(2, 2);
  auto engine = block_on(rt, connect(std::move(spec), rt.blocking_executor()));
  if (!engine) return state.SkipWithError(engine.error().fmt().c_str());
  auto client = std::get<std::shared_ptr<EngineState>>((*engine)->client);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto results = block_on(rt, execute(client, "", kQuery, fetch_options()));
    if (!results || results->size() != 1 || results->front().rows.size() != kRows)
      return state.SkipWithError("unexpected result");
    std::string out = query_result_json_text(results->front());
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows/s"] =
      benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["json_bytes"] = double(bytes);
}

void BM_PgOurs(benchmark::State& state) {
  if (!prepared()) return state.SkipWithError("no test servers (RZ_PEERS_DIR)");
  fetch_ours<PgEngine>(
      state, pg_spec(*peers()),
      [](ConnectSpec s, Executor b) { return pg_connect(std::move(s), std::move(b)); },
      [](std::shared_ptr<PgEngine> e, std::string db, std::string sql, RunOptions o) {
        return pg_execute(std::move(e), std::move(db), std::move(sql), o);
      });
}

void BM_PsqlCsv(benchmark::State& state) {
  if (!prepared()) return state.SkipWithError("no test servers (RZ_PEERS_DIR)");
  const Peers& p = *peers();
  setenv("PGPASSWORD", p.at("RZ_PG_PASSWORD").c_str(), 1);
  const std::string cmd = "psql -X -q --csv -h " + p.at("RZ_PG_HOST") + " -p " +
                          p.at("RZ_PG_PORT") + " -U " + p.at("RZ_PG_USER") + " -d " +
                          p.at("RZ_PG_DATABASE") + " -c '" + kQuery + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("psql failed");
  }
  state.counters["rows/s"] =
      benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_MyDriverLoop(benchmark::State& state) {
  if (!prepared()) return state.SkipWithError("no test servers (RZ_PEERS_DIR)");
  MYSQL* m = my_open(*peers());
  std::size_t bytes = 0;
  for (auto _ : state) {
    mysql_query(m, kQuery);
    MYSQL_RES* r = mysql_use_result(m);
    const unsigned cols = mysql_num_fields(r);
    std::string out = "[";
    bool first = true;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      const unsigned long* len = mysql_fetch_lengths(r);
      out += first ? "[" : ",[";
      first = false;
      for (unsigned j = 0; j < cols; ++j) {
        if (j) out.push_back(',');
        if (!row[j])
          out += "null";
        else
          append_json_string(out, row[j], len[j]);
      }
      out.push_back(']');
    }
    out.push_back(']');
    mysql_free_result(r);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  mysql_close(m);
  state.counters["rows/s"] =
      benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["json_bytes"] = double(bytes);
}

void BM_MyOurs(benchmark::State& state) {
  if (!prepared()) return state.SkipWithError("no test servers (RZ_PEERS_DIR)");
  fetch_ours<MySqlEngine>(
      state, my_spec(*peers()),
      [](ConnectSpec s, Executor b) { return mysql_connect(std::move(s), std::move(b)); },
      [](std::shared_ptr<MySqlEngine> e, std::string db, std::string sql, RunOptions o) {
        return mysql_execute(std::move(e), std::move(db), std::move(sql), o);
      });
}

BENCHMARK(BM_PsqlCsv)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PgDriverLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PgOurs)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MyDriverLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MyOurs)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
