// An outside agent's read beside a person's: the windowless host of this
// build, its MCP server on a free port, and one connection each to the
// PostgreSQL and the MariaDB test server, reached directly for the timed
// calls; every figure comes with the exchanges each call makes, counted in
// calls of their own on a second connection to the same server through a
// counting proxy (a proxy in the timed path would add the same hop to both
// callers and so lower the ratio).
//
// Per server, in rounds that interleave the two callers:
//   - the one-row read of a table of a million rows by its key: the MCP
//     `query` tool against its anchor, a person's `run` of the same text
//     (goal: at most 1.5 times the anchor and at most one exchange more);
//   - 10,000 rows of the same table: the MCP `query` tool asked for raw
//     rows with a limit of 10,000, against a person's `run` of the same
//     text (goal: at most 1.3 times the anchor).
// Each figure is the median of the calls' times as their caller sees them:
// a `run` from writing its line to the host to the last byte of its answer
// line, an MCP call from writing its request on a kept-alive HTTP
// connection to the last byte of its reply. An MCP `ping` on the same
// connection shows what the transport alone takes; each call's own time
// inside the host (a run's elapsedMs, the milliseconds an MCP summary ends
// with) and the answers' sizes show where the rest goes.
//
// RZ_HOST_PROGRAM names another build of the program to measure instead.
// Needs scripts/peers start and RZ_PEERS_DIR. Prints figures only; the
// million-row tables are made on first use and kept (a few seconds each).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/child.h"
#include "bench/host_pipe.h"
#include "bench/mysql_counting_proxy.h"
#include "bench/pg_counting_proxy.h"
#include "bench/timing.h"
#include "engines/postgres/tests/pg_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/peers_env.h"

namespace rz::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kOneRowCalls = 40;
constexpr int kManyRowCalls = 4;
constexpr int kManyRows = 10000;
constexpr const char* kTable = "rz_mcp_read_bench_1m";

const std::string kOneRow = std::string("SELECT * FROM ") + kTable + " WHERE id = 42";
const std::string kManyRowsText =
    std::string("SELECT * FROM ") + kTable + " WHERE id <= " + std::to_string(kManyRows);

// Ten columns of the kinds a table holds: numbers, text, a time, a flag.
const std::string kPgTable =
    std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
    " (id int PRIMARY KEY, twice int, hash text, label text, at timestamp, week_day int, third "
    "float8, even bool, pad text, amount numeric); INSERT INTO " +
    kTable +
    " SELECT g, g * 2, md5(g::text), 'row ' || g, timestamp '2024-01-01' + g * interval "
    "'1 minute', g % 7, g::float8 / 3, g % 2 = 0, repeat('x', 20), g::numeric * 1.5 FROM "
    "generate_series(1, 1000000) g WHERE NOT EXISTS (SELECT 1 FROM " +
    kTable + "); ANALYZE " + kTable;
const std::string kMysqlTable =
    std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
    " (id int PRIMARY KEY, twice int, hash varchar(32), label varchar(20), at datetime, "
    "week_day int, third double, even bool, pad varchar(20), amount decimal(12,1)); INSERT "
    "INTO " +
    kTable +
    " SELECT seq, seq * 2, md5(seq), concat('row ', seq), '2024-01-01' + interval seq minute, "
    "seq % 7, seq / 3, seq % 2 = 0, repeat('x', 20), seq * 1.5 FROM seq_1_to_1000000 WHERE NOT "
    "EXISTS (SELECT 1 FROM " +
    kTable + ")";

// An HTTP/1.1 connection kept alive for every request, as an MCP client
// keeps its own; each reply is read to the end of its declared length.
class HttpKeepAlive {
 public:
  explicit HttpKeepAlive(std::uint16_t port) : port_(port) {
    fd_ = testing::connect_loopback(port).release();
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HttpKeepAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpKeepAlive(const HttpKeepAlive&) = delete;
  HttpKeepAlive& operator=(const HttpKeepAlive&) = delete;

  // The reply's body; empty when the connection failed or the status was
  // not 200.
  std::string post(const std::string& token, const std::string& body) {
    const std::string req = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nauthorization: Bearer " + token +
                            "\r\ncontent-type: application/json\r\naccept: application/json"
                            "\r\ncontent-length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return {};
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return {};
    const std::string head = buf_.substr(0, head_end);
    const bool ok = head.starts_with("HTTP/1.1 200");
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;
         at = head.find("\r\n", at + 2)) {
      const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (line.size() > 15 &&
          (line.starts_with("content-length:") || line.starts_with("Content-Length:")))
        length = std::stoul(line.substr(15));
    }
    buf_.erase(0, head_end + 4);
    while (buf_.size() < length)
      if (!more()) return {};
    std::string out = buf_.substr(0, length);
    buf_.erase(0, length);
    return ok ? out : std::string();
  }

 private:
  bool more() {
    char chunk[1 << 16];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

struct Figure {
  double ms = 0;
  double exchanges = 0;
};

// `calls` calls of `call`, each one's time added to `times`.
void timed(int calls, std::vector<double>& times, const std::function<void()>& call) {
  for (int i = 0; i < calls; ++i) {
    const auto t = Clock::now();
    call();
    times.push_back(ms_since(t));
  }
}

// `calls` calls of `call` through the proxy: the exchanges they made on it
// per call, read through `exchanges` (counted once the last of them has
// settled: clean-up that follows an answer counts with its call).
using ExchangeCount = std::function<std::uint64_t()>;

Figure counted(const ExchangeCount& exchanges, int calls, const std::function<void()>& call) {
  const std::uint64_t before = exchanges();
  for (int i = 0; i < calls; ++i) call();
  std::uint64_t seen = exchanges();
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t now = exchanges();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  return Figure{0, static_cast<double>(seen - before) / calls};
}

class Server {
 public:
  // `conn` reaches the server directly, `through` by the counting proxy.
  Server(HostPipe& host, HttpKeepAlive& http, std::string token, std::string name,
         ExchangeCount exchanges, std::string conn, std::string through)
      : host_(host),
        http_(http),
        token_(std::move(token)),
        name_(std::move(name)),
        exchanges_(std::move(exchanges)),
        conn_(std::move(conn)),
        through_(std::move(through)) {}

  // The run's own time inside the host (its record's elapsedMs).
  double run_text(const std::string& text, std::size_t rows) {
    const Json a =
        host_.call("run", Json{{"connId", *using_}, {"stmt", text}, {"autoLimit", false}});
    if (!a.contains("result")) fail("run", to_text(a));
    check_rows("run", a["result"]["results"][0], rows);
    return a["result"]["elapsedMs"].get<double>();
  }
  // The read's own time inside the host (the milliseconds its summary
  // ends with) when the answer is read through, else 0.
  double mcp_query(const std::string& text, std::size_t rows, bool raw) {
    Json args{{"connection", *using_}, {"statement", text}};
    if (raw) {
      args["raw"] = true;
      args["limit"] = rows;
    }
    const std::string body =
        http_.post(token_, to_text(Json{{"jsonrpc", "2.0"},
                                        {"id", ++id_},
                                        {"method", "tools/call"},
                                        {"params", {{"name", "query"}, {"arguments", args}}}}));
    mcp_bytes_ = body.size();
    if (!checked_) {
      // The untimed answers are read through; the timed ones are only
      // received.
      auto reply = parse_json(body);
      if (!reply || !(*reply).contains("result") || (*reply)["result"]["isError"] != false)
        fail("mcp query", body.substr(0, 2000));
      const Json& answer = (*reply)["result"]["structuredContent"];
      check_rows("mcp query", answer["results"][0], rows);
      const std::string summary = answer["summary"];
      return std::atof(summary.substr(summary.rfind("· ") + 3).c_str());
    }
    // The flag stands after the content's text: memmem finds it at the
    // speed of a copy, where a search by its first byte stops at every
    // quote of the text on the way.
    static constexpr std::string_view kOk = "\"isError\":false";
    if (body.empty() || !::memmem(body.data(), body.size(), kOk.data(), kOk.size()))
      fail("mcp query", body.substr(0, 2000));
    return 0;
  }
  void mcp_ping() {
    const std::string body =
        http_.post(token_, to_text(Json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "ping"}}));
    if (body.empty()) fail("mcp ping", "no answer");
  }

  void report() {
    struct Case {
      const char* what;
      std::string text;
      std::size_t rows;
      int calls;
      double goal;
    };
    const Case cases[] = {{"one row", kOneRow, 1, kOneRowCalls, 1.5},
                          {"10,000 rows", kManyRowsText, kManyRows, kManyRowCalls, 1.3}};
    // One untimed call of each on both connections first: the pools'
    // connections are open, the catalog's answers are kept, and each
    // answer is read through once.
    for (const std::string* conn : {&conn_, &through_}) {
      using_ = conn;
      for (const Case& c : cases) {
        run_text(c.text, c.rows);
        mcp_query(c.text, c.rows, c.rows > 1);
      }
    }
    for (const Case& c : cases) {
      std::vector<double> run_t, mcp_t, ping_t, run_in, mcp_in;
      using_ = &conn_;
      for (int round = 0; round < kRounds; ++round) {
        checked_ = true;
        timed(c.calls, run_t, [&] { run_text_unchecked(c.text); });
        timed(c.calls, mcp_t, [&] { mcp_query(c.text, c.rows, c.rows > 1); });
        timed(c.calls, ping_t, [&] { mcp_ping(); });
        // One call of each read through, for the time inside the host.
        checked_ = false;
        run_in.push_back(run_text(c.text, c.rows));
        mcp_in.push_back(mcp_query(c.text, c.rows, c.rows > 1));
      }
      // The exchanges, in calls of their own through the proxy.
      using_ = &through_;
      checked_ = true;
      const Figure run_f = counted(exchanges_, c.calls, [&] { run_text_unchecked(c.text); });
      const Figure mcp_f =
          counted(exchanges_, c.calls, [&] { mcp_query(c.text, c.rows, c.rows > 1); });
      checked_ = false;
      using_ = &conn_;
      const double run_ms = median(run_t), mcp_ms = median(mcp_t);
      std::printf(
          "%-9s %-11s  run (anchor) %8.3f ms %5.1f exchanges | mcp query %8.3f ms %5.1f "
          "exchanges | ratio %.2f (goal %.1f)\n"
          "%-9s %-11s  inside the host: run %.0f ms, mcp query %.0f ms | answer: run %zu B, mcp "
          "%zu B | mcp ping %.3f ms\n",
          name_.c_str(), c.what, run_ms, run_f.exchanges, mcp_ms, mcp_f.exchanges, mcp_ms / run_ms,
          c.goal, "", "", median(run_in), median(mcp_in), run_bytes_, mcp_bytes_, median(ping_t));
    }
  }

 private:
  void run_text_unchecked(const std::string& text) {
    const int id =
        host_.send("run", Json{{"connId", *using_}, {"stmt", text}, {"autoLimit", false}});
    const std::string_view line = host_.wait_line(id);
    run_bytes_ = line.size();
    if (line.find("\"result\"") == std::string_view::npos)
      fail("run", std::string(line.substr(0, 2000)));
  }
  static void check_rows(const char* what, const Json& result, std::size_t rows) {
    if (!result.contains("rows") || result["rows"].size() != rows)
      fail(what, "not " + std::to_string(rows) + " rows: " + to_text(result).substr(0, 2000));
  }
  [[noreturn]] static void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::exit(1);
  }

  HostPipe& host_;
  HttpKeepAlive& http_;
  std::string token_;
  std::string name_;
  ExchangeCount exchanges_;
  std::string conn_, through_;
  // The connection the calls go to now.
  const std::string* using_ = &conn_;
  int id_ = 0;
  bool checked_ = false;
  std::size_t run_bytes_ = 0, mcp_bytes_ = 0;
};

// Makes the MariaDB table through the mariadb client (the benchmark links
// no MySQL client of its own).
bool make_mysql_table(const testing::Peers& peers) {
  ::setenv("MYSQL_PWD", peers.at("RZ_MYSQL_PASSWORD").c_str(), 1);
  return run_program({"mariadb", "-h", peers.at("RZ_MYSQL_HOST"), "-P", peers.at("RZ_MYSQL_PORT"),
                      "-u", peers.at("RZ_MYSQL_USER"), peers.at("RZ_MYSQL_DATABASE"), "-e",
                      kMysqlTable})
             .status == 0;
}

std::string save_conn(HostPipe& host, const std::string& env, const std::string& kind,
                      const std::string& name, std::uint16_t port, const std::string& user,
                      const std::string& password, const std::string& database) {
  return host.ok(
      "conn.save",
      Json{{"conn",
            {{"envId", env},
             {"name", name},
             {"kind", kind},
             {"host", "127.0.0.1"},
             {"port", port},
             {"database", database},
             {"readUser", user},
             {"writeUser", user}}},
           {"secrets", {{"readPassword", password}, {"writePassword", password}}}})["id"];
}

int bench_main() {
  auto peers = pg_peers();
  if (!peers) return 1;
  {
    testing::PgAdmin admin(*peers);
    if (!admin.ok() || !admin.exec(kPgTable).empty()) {
      std::fprintf(stderr, "could not make the PostgreSQL table\n");
      return 1;
    }
  }
  const bool mysql = make_mysql_table(*peers);
  if (!mysql) std::fprintf(stderr, "could not make the MariaDB table: MariaDB is left out\n");

  PgCountingProxy pg_proxy(peers->at("RZ_PG_HOST"),
                           static_cast<std::uint16_t>(std::stoi(peers->at("RZ_PG_PORT"))));
  MySqlCountingProxy my_proxy(peers->at("RZ_MYSQL_HOST"),
                              static_cast<std::uint16_t>(std::stoi(peers->at("RZ_MYSQL_PORT"))));
  if (!pg_proxy.port() || !my_proxy.port()) return 1;

  const fs::path data = scratch_dir("mcp-read");
  const char* other = std::getenv("RZ_HOST_PROGRAM");
  int status = 0;
  {
    HostPipe host(data / "data", other ? other : "");
    const std::uint16_t port = testing::free_server_port();
    if (host.ok("mcp.configure", Json{{"port", port}})["running"] != true) return 1;
    const std::string env = host.ok("env.save", Json{{"env", {{"name", "bench"}}}})["id"];
    const std::string token = host.ok("mcp.tokens.create", Json{{"name", "bench"}})["token"];
    HttpKeepAlive http(port);
    {
      const std::uint16_t direct = static_cast<std::uint16_t>(std::stoi(peers->at("RZ_PG_PORT")));
      const std::string conn =
          save_conn(host, env, "postgres", "postgres", direct, peers->at("RZ_PG_USER"),
                    peers->at("RZ_PG_PASSWORD"), peers->at("RZ_PG_DATABASE"));
      const std::string through = save_conn(
          host, env, "postgres", "postgres counted", pg_proxy.port(), peers->at("RZ_PG_USER"),
          peers->at("RZ_PG_PASSWORD"), peers->at("RZ_PG_DATABASE"));
      Server(
          host, http, token, "postgres", [&] { return pg_proxy.exchanges(); }, conn, through)
          .report();
    }
    if (mysql) {
      const std::uint16_t direct =
          static_cast<std::uint16_t>(std::stoi(peers->at("RZ_MYSQL_PORT")));
      const std::string conn =
          save_conn(host, env, "mysql", "mysql", direct, peers->at("RZ_MYSQL_USER"),
                    peers->at("RZ_MYSQL_PASSWORD"), peers->at("RZ_MYSQL_DATABASE"));
      const std::string through = save_conn(
          host, env, "mysql", "mysql counted", my_proxy.port(), peers->at("RZ_MYSQL_USER"),
          peers->at("RZ_MYSQL_PASSWORD"), peers->at("RZ_MYSQL_DATABASE"));
      Server(
          host, http, token, "mariadb", [&] { return my_proxy.exchanges(); }, conn, through)
          .report();
    }
    host.finish();
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  return status;
}

}  // namespace
}  // namespace rz::bench

int main() { return rz::bench::bench_main(); }
