// The pool set of a PostgreSQL engine and the read-only connection step.
#include "engines/postgres/pg_engine.h"

#include "engines/sql/guard.h"

namespace rz {

std::shared_ptr<PgPool> pg_connect_pool(PgEngine& engine, std::optional<std::string> database,
                                        bool read_only) {
  std::string name = database && !database->empty() ? std::move(*database) : engine.database;
  std::lock_guard lock(engine.pools_mutex);
  auto key = std::make_pair(name, read_only);
  if (auto it = engine.pools.find(key); it != engine.pools.end()) return it->second;

  PgConnectOptions options = engine.options;
  options.set("dbname", name);
  PoolOptions settings = engine.pool_settings;
  settings.acquire_timeout = engine.acquire_timeout;
  PgPool::ConnectFn connect = [options](sql::Clock::time_point deadline) {
    return PgConn::open(options, deadline);
  };
  PgPool::AfterConnectFn after_connect;
  if (read_only) {
    const auto limit = engine.acquire_timeout;
    after_connect = [limit](PgConn& conn) { return pg_read_only_hook(conn, limit); };
  }
  auto pool =
      PgPool::create(engine.executor, settings, std::move(connect), std::move(after_connect));
  engine.pools.emplace(std::move(key), pool);
  return pool;
}

Task<EngineResult<void>> pg_read_only_hook(PgConn& conn, std::chrono::milliseconds limit) {
  PgDeadline bound(conn, PgClock::now() + limit);
  co_return co_await conn.exec(sql::read_only_session_statement(sql::Dialect::Postgres));
}

}  // namespace rz
