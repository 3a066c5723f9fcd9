// What the MySQL engine tests share: one runtime to run tasks on, the
// connect input for the test servers of scripts/peers, and small helpers
// that run a task or a statement to its end.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/exec.h"
#include "engines/mysql/mysql_connect.h"
#include "engines/mysql/mysql_engine.h"
#include "engines/mysql/mysql_execute.h"
#include "engines/mysql/mysql_session.h"
#include "engines/tests/peers.h"
#include "tests/support/block_on.h"

namespace rz::testing {

template <typename T>
T run_task(Task<T> task) {
  return block_on(test_runtime().executor(), std::move(task));
}

// The plain MariaDB server, account "rz"; `port_key` picks one of the
// servers (RZ_MYSQL_TLS_PORT, RZ_MYSQL_TLS_OTHER_PORT).
inline ConnectSpec mysql_spec(const Peers& p, const std::string& port_key = "RZ_MYSQL_PORT",
                              std::optional<std::string> database = std::nullopt) {
  ConnectSpec s;
  s.kind = EngineKind::MySql;
  s.host = p.at("RZ_MYSQL_HOST");
  s.port = static_cast<std::uint16_t>(std::stoi(p.at(port_key)));
  s.user = p.at("RZ_MYSQL_USER");
  s.password = p.at("RZ_MYSQL_PASSWORD");
  s.database = std::move(database);
  s.timeout_ms = 10000;
  s.tls_mode = port_key == "RZ_MYSQL_PORT" ? TlsMode::Disable : TlsMode::Require;
  return s;
}

inline EngineResult<std::shared_ptr<MySqlEngine>> connect_mysql(
    ConnectSpec spec, TrustAnchors anchors = default_trust_anchors()) {
  auto engine = run_task(
      mysql_connect(std::move(spec), test_runtime().blocking_executor(), std::move(anchors)));
  if (!engine) return std::unexpected(engine.error());
  return std::get<std::shared_ptr<MySqlEngine>>((*engine)->client);
}

inline RunOptions write_run() {
  RunOptions o;
  o.read_only = false;
  return o;
}

// Runs a text on the read-write pool; the test fails when it does.
inline std::vector<QueryResult> must_run(const std::shared_ptr<MySqlEngine>& engine,
                                         const std::string& text,
                                         const std::string& database = "") {
  auto r = run_task(mysql_execute(engine, database, text, write_run()));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().fmt());
  return r ? std::move(*r) : std::vector<QueryResult>{};
}

// The first cell of the first row of a read-write run, as text.
inline std::optional<std::string> scalar(const std::shared_ptr<MySqlEngine>& engine,
                                         const std::string& text,
                                         const std::string& database = "") {
  auto results = must_run(engine, text, database);
  if (results.empty() || results.front().rows.empty() || results.front().rows.front().empty())
    return std::nullopt;
  const Json cell = results.front().rows.front().front();
  if (cell.is_null()) return std::nullopt;
  return cell.is_string() ? cell.get<std::string>() : cell.dump();
}

}  // namespace rz::testing
