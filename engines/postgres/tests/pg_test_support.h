// What the PostgreSQL engine tests share: a connect spec for the test
// server, an engine connected through the code under test, and a plain
// blocking libpq connection of the test's own for setting up fixtures and
// looking at the server from outside.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>

#include "base/exec.h"
#include "engines/model.h"
#include "engines/postgres/pg_connect.h"
#include "engines/postgres/pg_engine.h"
#include "engines/tests/peers.h"
#include "tests/support/block_on.h"
#include "tests/support/eventually.h"

namespace rz::testing {

// A suffix for the databases, roles and files one test makes on the shared
// server, so that runs side by side never meet.
inline std::string scratch_tag() {
  return std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}() % 100000);
}

inline ConnectSpec pg_spec(const Peers& peers, const std::string& port_key = "RZ_PG_PORT") {
  ConnectSpec spec;
  spec.kind = EngineKind::Postgres;
  spec.host = peers.at("RZ_PG_HOST");
  spec.port = static_cast<std::uint16_t>(std::stoi(peers.at(port_key)));
  spec.user = peers.at("RZ_PG_USER");
  spec.password = peers.at("RZ_PG_PASSWORD");
  spec.database = peers.at("RZ_PG_DATABASE");
  spec.tls_mode = TlsMode::Disable;
  spec.timeout_ms = 10000;
  return spec;
}

// The options of an agent's read, as the agent's tools run it.
inline RunOptions agent_read() {
  RunOptions o;
  o.read_only = true;
  o.caller = Caller::agent;
  o.timeout_ms = 10000;
  return o;
}

// The test's own connection, outside the code under test.
struct PgAdmin {
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> conn;

  // Runs `sql`, failing the test when the server refuses it.
  void must(const std::string& sql) const { ASSERT_EQ(exec(sql), "") << sql; }

  // To the peers' database, or to `database` when one is named.
  explicit PgAdmin(const Peers& peers, const std::string& database = "") {
    const std::string port = peers.at("RZ_PG_PORT");
    const std::string dbname = database.empty() ? peers.at("RZ_PG_DATABASE") : database;
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {
        peers.at("RZ_PG_HOST").c_str(),     port.c_str(),   peers.at("RZ_PG_USER").c_str(),
        peers.at("RZ_PG_PASSWORD").c_str(), dbname.c_str(), nullptr};
    conn.reset(PQconnectdbParams(keys, values, 0));
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
  }
  bool ok() const { return PQstatus(conn.get()) == CONNECTION_OK; }

  // Empty on success, else the error text.
  std::string exec(const std::string& sql) const {
    PGresult* r = PQexec(conn.get(), sql.c_str());
    const auto status = PQresultStatus(r);
    std::string error =
        status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(r);
    PQclear(r);
    return error;
  }
  // The first cell of the first row, none for no row or NULL.
  std::optional<std::string> scalar(const std::string& sql) const {
    PGresult* r = PQexec(conn.get(), sql.c_str());
    std::optional<std::string> out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
      out = PQgetvalue(r, 0, 0);
    PQclear(r);
    return out;
  }
};

// Polls `done` until it holds or `limit` passes.

inline std::shared_ptr<PgEngine> pg_state(const EnginePtr& engine) {
  return std::get<std::shared_ptr<PgEngine>>(engine->client);
}

}  // namespace rz::testing
