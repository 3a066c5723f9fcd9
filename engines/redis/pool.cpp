// The Redis pool's permits and idle list.
#include "engines/redis/pool.h"

namespace rz {

// Lending pairs a permit with a connection: get() waits for the permit, then pops an idle
// connection or opens one, and the lease carries both. A lease ends either in give_back(), which
// passes the connection to put_back(), or in its destructor, which closes it. The mutex guards
// only the idle list and is not held across a co_await.
RedisLease::RedisLease(std::shared_ptr<RedisPool> pool, std::unique_ptr<RespConn> conn,
                       Semaphore::Permit permit)
    : pool_(std::move(pool)), conn_(std::move(conn)), permit_(std::move(permit)) {}

RedisLease::~RedisLease() {
  if (!pool_) return;  // moved from
  // Closed explicitly because members are destroyed in reverse order: permit_ would otherwise go
  // first, letting a waiter open a connection while this one is still open.
  conn_.reset();
  permit_.release();
}

void RedisLease::give_back() && {
  if (!pool_) return;
  pool_->put_back(std::move(conn_));
  permit_.release();
  // An empty pool_ makes the destructor, or a second call, do nothing.
  pool_.reset();
}

std::shared_ptr<RedisPool> RedisPool::make(RedisParams params, std::unique_ptr<RespConn> first) {
  std::shared_ptr<RedisPool> pool(new RedisPool(std::move(params)));
  if (first) pool->idle_.push_back(std::move(first));
  return pool;
}

std::size_t RedisPool::idle_count() const {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

void RedisPool::put_back(std::unique_ptr<RespConn> conn) {
  if (!conn) return;
  std::unique_ptr<RespConn> surplus;
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() >= kMaxIdle) {
      surplus = std::move(conn);  // closed below, outside the lock
    } else {
      idle_.push_back(std::move(conn));
    }
  }
}

Task<EngineResult<RedisLease>> RedisPool::get() {
  const auto deadline = Semaphore::Clock::now() + params_.timeout;
  auto permit = co_await permits_->acquire(deadline);
  if (!permit) {
    // No permit means either a closed semaphore or a passed deadline; closed() tells them apart.
    if (permits_->closed()) co_return engine_fail(EngineError::connect("pool closed"));
    co_return engine_fail(EngineError::timeout());
  }
  std::unique_ptr<RespConn> conn;
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) {
    auto opened = co_await redis_connect(params_);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    conn = std::move(*opened);
  }
  co_return RedisLease(shared_from_this(), std::move(conn), std::move(*permit));
}

}  // namespace rz
