// The client state of a connected PostgreSQL engine: the connect options
// every pool copies, the default database, the borrow time limit and the
// pools themselves, one per (database, read-only) pair, made on first use.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/exec.h"
#include "engines/model.h"
#include "engines/postgres/pg_catalog_answers.h"
#include "engines/postgres/pg_conn.h"
#include "engines/sql/pool.h"

namespace rz {

using PgPool = sql::Pool<PgConn>;

struct PgEngine {
  // The options connect built; each pool takes a copy with its database.
  PgConnectOptions options;
  // The connection's database, "postgres" when it names none.
  std::string database;
  // How long a borrower waits for a connection: the connect time limit.
  std::chrono::milliseconds acquire_timeout{15000};
  PoolOptions pool_settings;
  // Where the pools run their tasks, and where the blocking cancel
  // requests go.
  Executor executor;
  Executor blocking;

  // Held only to look a pool up or insert one, never across an await.
  std::mutex pools_mutex;
  std::map<std::pair<std::string, bool>, std::shared_ptr<PgPool>> pools;

  // What agents' reads were judged from, for reads judged again while the
  // database's own objects stay as they were.
  PgCatalogAnswers catalog_answers;
};

// The pool for (database, read_only): the cached one, or a new one that has
// opened nothing yet. An absent or empty database means the engine's own.
// A read-only pool makes each new connection read-only before its first
// use. Never fails.
std::shared_ptr<PgPool> pg_connect_pool(PgEngine& engine, std::optional<std::string> database,
                                        bool read_only);

// The step a read-only pool runs on every new connection; it gives up
// after `limit`.
Task<EngineResult<void>> pg_read_only_hook(
    PgConn& conn, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace rz
