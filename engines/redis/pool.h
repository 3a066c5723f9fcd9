// The per-engine pool of Redis connections: at most four in use at once,
// at most four kept open between uses, reused last-in first-out.
//
// A lease is handed back only after complete exchanges that left the
// connection as the pool lent it. Dropping a lease closes its connection:
// that is the fate of a connection after a stream fault, a time-out, or a
// command that changed the session (another database, user, protocol,
// subscription, transaction, client mode or script debugging), so no later
// borrower ever inherits it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/exec.h"
#include "base/sync.h"
#include "engines/errors.h"
#include "engines/redis/conn.h"
#include "engines/sql/pool.h"

namespace rz {

class RedisPool;

class RedisLease {
 public:
  RedisLease(std::shared_ptr<RedisPool> pool, std::unique_ptr<RespConn> conn,
             Semaphore::Permit permit);
  RedisLease(RedisLease&&) noexcept = default;
  RedisLease& operator=(RedisLease&&) = delete;
  RedisLease(const RedisLease&) = delete;
  ~RedisLease();

  RespConn& conn() { return *conn_; }
  RespConn* operator->() { return conn_.get(); }

  // Returns the connection to the idle list (closing it when four are
  // idle already) and frees the permit.
  void give_back() &&;

 private:
  std::shared_ptr<RedisPool> pool_;
  std::unique_ptr<RespConn> conn_;
  Semaphore::Permit permit_;  // released after the connection is closed or put back
};

class RedisPool : public std::enable_shared_from_this<RedisPool> {
 public:
  static constexpr std::size_t kPermits = 4;
  static constexpr std::size_t kMaxIdle = 4;

  // `first`, when given, is the pool's first idle connection.
  static std::shared_ptr<RedisPool> make(RedisParams params,
                                         std::unique_ptr<RespConn> first = nullptr);

  // Waits for a permit at most the params' time-out, then lends the most
  // recently returned idle connection, or opens a new one.
  Task<EngineResult<RedisLease>> get();

  const RedisParams& params() const { return params_; }
  std::size_t idle_count() const;

 private:
  friend class RedisLease;
  explicit RedisPool(RedisParams params)
      : params_(std::move(params)), permits_(Semaphore::create(kPermits)) {}
  void put_back(std::unique_ptr<RespConn> conn);

  RedisParams params_;
  std::shared_ptr<Semaphore> permits_;
  mutable std::mutex idle_mutex_;
  std::vector<std::unique_ptr<RespConn>> idle_;
};

}  // namespace rz
