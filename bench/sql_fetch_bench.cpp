// Fetching N rows x 10 mixed columns (N = 100,000 and 1,000,000, the
// benchmark's argument) from the local PostgreSQL and MariaDB test servers
// into the shared result model and on to JSON text, beside its anchors in
// the same run:
//  - a plain libpq loop over the same query into JSON text (PQexec +
//    PQgetvalue), and a plain mysql_use_result loop;
//  - `psql --csv` to /dev/null, with psql's start-up and login timed apart
//    (`psql -c 'select 1'`) so that its fetch alone can be compared;
//  - a limited run: 1,000 rows from the 1,000,000-row table, through the
//    automatic row limit, and through the row cap alone (a query the limit
//    is not applied to, read until the cap), beside psql and the plain
//    loops fetching the same rows.
// Every figure has its peak memory beside it (peak_MB): each case runs once
// more in a process of its own, whose peak resident size is read when it
// ends; psql's is read the same way. At the end the ratios against the
// anchors are printed; on a busy machine run it with
// --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true,
// and the ratios are taken from the medians.
//
// Needs the test servers: scripts/peers start, then RZ_PEERS_DIR pointing
// at their folder. Without them every case skips with a message. The tables
// are made on first use (the 1,000,000-row ones take a few seconds).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/child.h"
#include "bench/timing.h"
#include "engines/cells.h"
#include "engines/mysql/mysql_connect.h"
#include "engines/mysql/mysql_execute.h"
#include "engines/postgres/pg_connect.h"
#include "engines/postgres/pg_execute.h"
#include "engines/result_json.h"

namespace rz::bench {
namespace {

constexpr int kLimitedRows = 1000;
constexpr int kBigTable = 1000000;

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

std::string table(int rows) { return "rz_fetch_bench_" + std::to_string(rows); }

// What one case reads: all rows of the N-row table, or the first 1,000 of
// the big one.
struct Shape {
  int table_rows = 0;
  bool limited = false;
  int rows() const { return limited ? kLimitedRows : table_rows; }
  std::string query() const { return "SELECT * FROM " + table(table_rows) + " ORDER BY id"; }
  // The query as the plain loops and psql send it.
  std::string plain_query() const {
    return limited ? query() + " LIMIT " + std::to_string(kLimitedRows) : query();
  }
};

// The same table on both servers: ten columns of mixed types.
std::string pg_table_sql(int rows) {
  return "CREATE TABLE IF NOT EXISTS " + table(rows) +
         " (id bigint PRIMARY KEY, name text, price float8, active bool, qty int4, amount "
         "numeric(12,4), created timestamptz, payload bytea, note varchar(200), big bigint)";
}
std::string pg_fill_sql(int rows) {
  return "INSERT INTO " + table(rows) +
         " SELECT g, 'customer name ' || (g % 977), (g % 1000) + 0.25, g % 2 = 1, g % 5000, "
         "12345.6789, timestamptz '2024-05-01 12:34:56.789+00' + g * interval '1 second', "
         "'\\x48656c6c6f00'::bytea, CASE WHEN g % 7 = 0 THEN 'line \"quoted\"' || chr(10) || "
         "'second line' ELSE 'short note' END, 9223372036854775000 - g FROM generate_series(1, " +
         std::to_string(rows) + ") g";
}
std::string my_table_sql(int rows) {
  return "CREATE TABLE IF NOT EXISTS " + table(rows) +
         " (id bigint PRIMARY KEY, name text, price double, active bool, qty int, amount "
         "decimal(12,4), created datetime(3), payload varbinary(16), note varchar(200), big "
         "bigint)";
}
std::string my_fill_sql(int rows) {
  return "INSERT INTO " + table(rows) +
         " WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < " +
         std::to_string(rows) +
         ") SELECT n, CONCAT('customer name ', n % 977), (n % 1000) + 0.25, n % 2, n % 5000, "
         "12345.6789, TIMESTAMPADD(SECOND, n, '2024-05-01 12:34:56.789'), "
         "UNHEX('48656c6c6f00'), IF(n % 7 = 0, CONCAT('line \"quoted\"', CHAR(10), 'second "
         "line'), 'short note'), 9223372036854775000 - n FROM g";
}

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

// Makes the table of `rows` rows on both servers, once per process.
bool prepared(int rows) {
  static std::map<int, bool> done;
  if (auto it = done.find(rows); it != done.end()) return it->second;
  bool& ok = done[rows];
  const auto& p = peers();
  if (!p) return ok = false;
  PGconn* c = pg_open(*p);
  if (!c) return ok = false;
  PQclear(PQexec(c, pg_table_sql(rows).c_str()));
  PGresult* n = PQexec(c, ("SELECT count(*) FROM " + table(rows)).c_str());
  if (PQresultStatus(n) == PGRES_TUPLES_OK && std::string(PQgetvalue(n, 0, 0)) == "0")
    PQclear(PQexec(c, pg_fill_sql(rows).c_str()));
  PQclear(n);
  PQfinish(c);
  MYSQL* m = my_open(*p);
  if (!m) return ok = false;
  const std::string depth = std::to_string(rows + 1);
  mysql_query(m, ("SET SESSION max_recursive_iterations = " + depth).c_str());
  mysql_query(m, ("SET SESSION cte_max_recursion_depth = " + depth).c_str());
  mysql_query(m, my_table_sql(rows).c_str());
  if (mysql_query(m, ("SELECT count(*) FROM " + table(rows)).c_str()) == 0) {
    MYSQL_RES* r = mysql_store_result(m);
    MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr;
    const bool empty = row && std::string(row[0]) == "0";
    if (r) mysql_free_result(r);
    if (empty) mysql_query(m, my_fill_sql(rows).c_str());
  }
  mysql_close(m);
  return ok = true;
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

// One measured case: `run` fetches once and answers the bytes of JSON text
// it made (0 when something went wrong).
class Case {
 public:
  virtual ~Case() = default;
  virtual std::size_t run() = 0;
};

class PgLoop : public Case {
 public:
  PgLoop(const Peers& p, Shape s) : c_(pg_open(p)), query_(s.plain_query()), rows_(s.rows()) {}
  ~PgLoop() override { PQfinish(c_); }
  std::size_t run() override {
    if (!c_) return 0;
    PGresult* r = PQexec(c_, query_.c_str());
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
    PQclear(r);
    benchmark::DoNotOptimize(out);
    return rows == rows_ ? out.size() : 0;
  }

 private:
  PGconn* c_;
  std::string query_;
  int rows_;
};

class MyLoop : public Case {
 public:
  MyLoop(const Peers& p, Shape s) : m_(my_open(p)), query_(s.plain_query()), rows_(s.rows()) {}
  ~MyLoop() override {
    if (m_) mysql_close(m_);
  }
  std::size_t run() override {
    if (!m_ || mysql_query(m_, query_.c_str()) != 0) return 0;
    MYSQL_RES* r = mysql_use_result(m_);
    const unsigned cols = mysql_num_fields(r);
    std::string out = "[";
    int rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      const unsigned long* len = mysql_fetch_lengths(r);
      out += rows++ ? ",[" : "[";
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
    benchmark::DoNotOptimize(out);
    return rows == rows_ ? out.size() : 0;
  }

 private:
  MYSQL* m_;
  std::string query_;
  int rows_;
};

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

// How our run is limited: not at all (the cap is the table), by the
// automatic row limit, or by the row cap alone.
enum class Limit : std::uint8_t { None, Auto, Cap };

// Our path: connect once, then run the query through the engine's execute
// into the shared result model and write it as JSON text.
template <typename EngineState>
class Ours : public Case {
 public:
  using Execute = Task<EngineResult<std::vector<QueryResult>>> (*)(std::shared_ptr<EngineState>,
                                                                   std::string, std::string,
                                                                   RunOptions);
  Ours(ConnectSpec spec, Shape s, Limit limit, Execute execute)
      : rt_(2, 2), query_(s.query()), rows_(s.rows()), execute_(execute) {
    auto engine = spec.kind == EngineKind::Postgres
                      ? block_on(rt_, pg_connect(std::move(spec), rt_.blocking_executor()))
                      : block_on(rt_, mysql_connect(std::move(spec), rt_.blocking_executor()));
    if (engine) client_ = std::get<std::shared_ptr<EngineState>>((*engine)->client);
    options_.max_rows = static_cast<std::uint64_t>(rows_);
    options_.timeout_ms = 120000;
    options_.read_only = true;
    // Under Limit::Cap nothing limits the query: reading stops at the cap.
    if (limit == Limit::Auto) options_.auto_limit = static_cast<std::uint64_t>(rows_);
  }
  bool ok() const { return client_ != nullptr; }
  std::size_t run() override {
    auto results = block_on(rt_, execute_(client_, "", query_, options_));
    if (!results || results->size() != 1 ||
        results->front().rows.size() != static_cast<std::size_t>(rows_))
      return 0;
    Json out = query_result_text_value(std::move(results->front()));
    benchmark::DoNotOptimize(out);
    return out.get_binary().size();
  }

 private:
  Runtime rt_;
  std::shared_ptr<EngineState> client_;
  std::string query_;
  int rows_;
  RunOptions options_;
  Execute execute_;
};

Task<EngineResult<std::vector<QueryResult>>> pg_run(std::shared_ptr<PgEngine> e, std::string db,
                                                    std::string sql, RunOptions o) {
  return pg_execute(std::move(e), std::move(db), std::move(sql), std::move(o));
}
Task<EngineResult<std::vector<QueryResult>>> my_run(std::shared_ptr<MySqlEngine> e, std::string db,
                                                    std::string sql, RunOptions o) {
  return mysql_execute(std::move(e), std::move(db), std::move(sql), std::move(o));
}

// The cases by name, for the timed runs and for the processes that measure
// a case's peak memory.
std::unique_ptr<Case> make_case(const std::string& name, Shape s) {
  const auto& p = peers();
  if (!p || !prepared(s.table_rows)) return nullptr;
  if (name == "pg_loop") return std::make_unique<PgLoop>(*p, s);
  if (name == "my_loop") return std::make_unique<MyLoop>(*p, s);
  const Limit limit = !s.limited ? Limit::None : name.ends_with("_cap") ? Limit::Cap : Limit::Auto;
  if (name.starts_with("pg_ours")) {
    auto c = std::make_unique<Ours<PgEngine>>(pg_spec(*p), s, limit, pg_run);
    if (c->ok()) return c;
  }
  if (name.starts_with("my_ours")) {
    auto c = std::make_unique<Ours<MySqlEngine>>(my_spec(*p), s, limit, my_run);
    if (c->ok()) return c;
  }
  return nullptr;
}

// Runs a program to its end with its standard output going to /dev/null;
// false when it failed.
bool run_plain(const std::vector<std::string>& argv) { return run_program(argv).status == 0; }

// Runs a program as run_plain does; its peak resident size in MB, or none
// when it failed.
//
// The program is started by a helper process (this program again, with
// --rz-measure) that starts it and reads its peak when it ends. Started from
// here directly, the program's peak would start at this process's: Linux
// carries the peak of the memory a process replaces on exec (and a started
// child's memory is a copy of this process's until then) into the peak it
// reports.
std::optional<double> run_measured(const std::vector<std::string>& argv) {
  std::vector<std::string> helper = {"/proc/self/exe", "--rz-measure"};
  helper.insert(helper.end(), argv.begin(), argv.end());
  auto text = program_output(std::move(helper));
  if (!text || text->empty()) return std::nullopt;
  return std::strtod(text->c_str(), nullptr);
}

// --rz-measure PROGRAM ARGS...: runs the program with its output going to
// /dev/null and prints its peak resident size in MB; exits as it did.
int measure_main(int argc, char** argv) {
  if (argc < 3) return 2;
  ProcessSpec spec;
  spec.argv.assign(argv + 2, argv + argc);
  spec.out = ChildStream::null;
  auto started = start_program(std::move(spec));
  if (!started) return 2;
  const Exit e = wait_exit(started->pid);
  std::printf("%.3f\n", e.peak_mb);
  return e.status < 0 ? 2 : e.status;
}

// The peak memory of one run of a case, in a process of its own; measured
// once per case and shape.
double case_peak_mb(const std::string& name, Shape s) {
  static std::map<std::string, double> peaks;
  const std::string key = name + "/" + std::to_string(s.table_rows) + (s.limited ? "/l" : "");
  if (auto it = peaks.find(key); it != peaks.end()) return it->second;
  auto peak = run_measured({"/proc/self/exe", "--rz-peak", name, std::to_string(s.table_rows),
                            s.limited ? "limited" : "all"});
  return peaks[key] = peak.value_or(-1);
}

void report(benchmark::State& state, Shape s, std::size_t bytes, double peak_mb) {
  state.counters["rows"] = s.rows();
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["peak_MB"] = peak_mb;
}

void timed(benchmark::State& state, const std::string& name, Shape s) {
  auto c = make_case(name, s);
  if (!c) return state.SkipWithError("no test servers (RZ_PEERS_DIR) or no connection");
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = c->run();
    if (bytes == 0) return state.SkipWithError("unexpected result");
  }
  c.reset();
  report(state, s, bytes, case_peak_mb(name, s));
}

Shape all_rows(const benchmark::State& state) { return {static_cast<int>(state.range(0)), false}; }
Shape limited() { return {kBigTable, true}; }

void BM_PgDriverLoop(benchmark::State& state) { timed(state, "pg_loop", all_rows(state)); }
void BM_PgOurs(benchmark::State& state) { timed(state, "pg_ours", all_rows(state)); }
void BM_MyDriverLoop(benchmark::State& state) { timed(state, "my_loop", all_rows(state)); }
void BM_MyOurs(benchmark::State& state) { timed(state, "my_ours", all_rows(state)); }
void BM_PgDriverLoopLimited(benchmark::State& state) { timed(state, "pg_loop", limited()); }
void BM_PgOursLimited(benchmark::State& state) { timed(state, "pg_ours", limited()); }
void BM_PgOursCapped(benchmark::State& state) { timed(state, "pg_ours_cap", limited()); }
void BM_MyDriverLoopLimited(benchmark::State& state) { timed(state, "my_loop", limited()); }
void BM_MyOursLimited(benchmark::State& state) { timed(state, "my_ours", limited()); }
void BM_MyOursCapped(benchmark::State& state) { timed(state, "my_ours_cap", limited()); }

// psql with one statement; its output goes to /dev/null.
std::vector<std::string> psql(const Peers& p, const std::string& sql) {
  return {"psql", "-X",
          "-q",   "--csv",
          "-h",   p.at("RZ_PG_HOST"),
          "-p",   p.at("RZ_PG_PORT"),
          "-U",   p.at("RZ_PG_USER"),
          "-d",   p.at("RZ_PG_DATABASE"),
          "-c",   sql};
}

// Milliseconds a run of the program takes; negative when it failed.
double timed_run(const std::vector<std::string>& argv) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!run_plain(argv)) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Reports psql's whole time per run, with its start-up and login
// (startup_ms: a run of `select 1` after each timed run, untimed) and the
// time past it (fetch_ms), both as medians: a start-up of tens of
// milliseconds has outliers as large as a small fetch, and the two are
// measured side by side so that a change in the machine's load meets both.
void psql_timed(benchmark::State& state, Shape s, bool select_one) {
  if (!prepared(s.table_rows)) return state.SkipWithError("no test servers (RZ_PEERS_DIR)");
  const Peers& p = *peers();
  setenv("PGPASSWORD", p.at("RZ_PG_PASSWORD").c_str(), 1);
  const auto argv = psql(p, select_one ? "select 1" : s.plain_query());
  const auto startup_argv = psql(p, "select 1");
  std::vector<double> runs, startups;
  for (auto _ : state) {
    runs.push_back(timed_run(argv));
    state.PauseTiming();
    startups.push_back(timed_run(startup_argv));
    state.ResumeTiming();
    if (runs.back() < 0 || startups.back() < 0) return state.SkipWithError("psql failed");
  }
  const double peak = run_measured(argv).value_or(-1);
  report(state, select_one ? Shape{} : s, 0, peak);
  state.counters["startup_ms"] = median(startups);
  state.counters["fetch_ms"] = median(runs) - median(startups);
}

void BM_PsqlSelect1(benchmark::State& state) { psql_timed(state, {kLimitedRows, false}, true); }
void BM_PsqlCsv(benchmark::State& state) { psql_timed(state, all_rows(state), false); }
void BM_PsqlCsvLimited(benchmark::State& state) { psql_timed(state, limited(), false); }

#define RZ_FETCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()
RZ_FETCH(BM_PsqlSelect1);
RZ_FETCH(BM_PsqlCsv)->Arg(100000)->Arg(kBigTable);
RZ_FETCH(BM_PgDriverLoop)->Arg(100000)->Arg(kBigTable);
RZ_FETCH(BM_PgOurs)->Arg(100000)->Arg(kBigTable);
RZ_FETCH(BM_MyDriverLoop)->Arg(100000)->Arg(kBigTable);
RZ_FETCH(BM_MyOurs)->Arg(100000)->Arg(kBigTable);
RZ_FETCH(BM_PsqlCsvLimited);
RZ_FETCH(BM_PgDriverLoopLimited);
RZ_FETCH(BM_PgOursLimited);
RZ_FETCH(BM_PgOursCapped);
RZ_FETCH(BM_MyDriverLoopLimited);
RZ_FETCH(BM_MyOursLimited);
RZ_FETCH(BM_MyOursCapped);

// The console report, then the ratios of our cases to their anchors.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions, the median stands for the case.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      Figure f;
      f.ms = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("peak_MB"); it != r.counters.end()) f.peak = it->second;
      if (auto it = r.counters.find("fetch_ms"); it != r.counters.end()) f.fetch_ms = it->second;
      figures_[r.run_name.function_name + "/" + r.run_name.args] = f;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nRatios (time, peak memory) against the anchors:\n";
    for (const char* n : {"100000", "1000000"}) {
      ratio(out, std::string("pg ours / libpq loop, ") + n + " rows", "BM_PgOurs/" + std::string(n),
            "BM_PgDriverLoop/" + std::string(n));
      ratio(out, std::string("pg ours / psql fetch, ") + n + " rows", "BM_PgOurs/" + std::string(n),
            "BM_PsqlCsv/" + std::string(n), true);
      ratio(out, std::string("mysql ours / use_result loop, ") + n + " rows",
            "BM_MyOurs/" + std::string(n), "BM_MyDriverLoop/" + std::string(n));
    }
    ratio(out, "pg ours limited / libpq loop, 1000 of 1000000", "BM_PgOursLimited/",
          "BM_PgDriverLoopLimited/");
    ratio(out, "pg ours limited / psql fetch, 1000 of 1000000", "BM_PgOursLimited/",
          "BM_PsqlCsvLimited/", true);
    ratio(out, "pg ours capped / libpq loop, 1000 of 1000000", "BM_PgOursCapped/",
          "BM_PgDriverLoopLimited/");
    ratio(out, "mysql ours limited / use_result loop, 1000 of 1000000", "BM_MyOursLimited/",
          "BM_MyDriverLoopLimited/");
    ratio(out, "mysql ours capped / use_result loop, 1000 of 1000000", "BM_MyOursCapped/",
          "BM_MyDriverLoopLimited/");
  }

 private:
  struct Figure {
    double ms = 0;
    double peak = -1;
    double fetch_ms = -1;
  };
  void ratio(std::ostream& out, const std::string& label, const std::string& ours,
             const std::string& anchor, bool psql_fetch = false) {
    auto a = figures_.find(ours), b = figures_.find(anchor);
    if (a == figures_.end() || b == figures_.end()) return;
    const double anchor_ms = psql_fetch ? b->second.fetch_ms : b->second.ms;
    char line[256];
    std::snprintf(line, sizeof line,
                  "  %-56s %6.2fx time (%.1f / %.1f ms)  %6.2fx peak (%.0f / %.0f MB)\n",
                  label.c_str(), a->second.ms / anchor_ms, a->second.ms, anchor_ms,
                  a->second.peak / b->second.peak, a->second.peak, b->second.peak);
    out << line;
  }
  std::map<std::string, Figure> figures_;
};

// The process that measures one case's peak memory: --rz-peak NAME ROWS
// (all|limited). It runs the case once and exits.
int peak_main(int argc, char** argv) {
  if (argc != 5) return 2;
  const Shape s{std::atoi(argv[3]), std::string(argv[4]) == "limited"};
  auto c = make_case(argv[2], s);
  if (!c) return 1;
  return c->run() > 0 ? 0 : 1;
}

}  // namespace
}  // namespace rz::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--rz-measure")
    return rz::bench::measure_main(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--rz-peak") return rz::bench::peak_main(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
