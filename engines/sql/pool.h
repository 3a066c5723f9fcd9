// A pool of physical SQL connections, and the session that borrows one.
//
// Neither libpq nor the MySQL client has a pool, so both SQL engines share
// this one. A pool hands out at most `max_connections` connections at once;
// borrowers beyond that wait in arrival order up to the acquire time-out
// (the runtime's semaphore, whose permits the leases hold). A borrower whose
// task is aborted leaves the queue at once and takes no permit with it.
// Connections open on demand, are pinged before they are handed out again,
// close after `idle_timeout` unused and are retired once older than
// `max_lifetime`. A new connection runs the pool's after-connect step (the
// read-only pools' set-up) before its first use.
//
// A lease returns its connection to the pool when it ends; `detach` takes
// the connection out instead (the pool counts one fewer at once), for a
// connection whose state can no longer be trusted. A lease whose owner
// has its answer and only cleans the connection before it goes back says
// so (`returning`): a borrower that finds no idle connection then waits
// for that one instead of opening another, and is never handed it before
// its clean-up is done.
//
// The connection type `Conn` is the engine's own and needs:
//   Task<bool> ping();          // true when the connection still answers
// and may have
//   Task<bool> end_clean_up();  // reads what its clean-up left unread;
//                               // false: the connection cannot be used
// and closes itself in its destructor.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/exec.h"
#include "base/sync.h"
#include "base/work_gate.h"
#include "engines/errors.h"
#include "engines/model.h"

namespace rz::sql {

using Clock = std::chrono::steady_clock;

template <class Conn>
class Pool;

// How a borrow treats an idle connection: pinged first; handed out as it
// is (for work whose first exchange recovers from a connection the server
// closed); or passed over for a newly opened one (that recovery).
enum class Borrow : std::uint8_t { pinged, unchecked, fresh };

// One borrowed connection. Moving transfers it; ending it returns it.
template <class Conn>
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool<Conn>> pool, std::unique_ptr<Conn> conn, Clock::time_point born,
        Semaphore::Permit permit)
      : pool_(std::move(pool)), conn_(std::move(conn)), born_(born), permit_(std::move(permit)) {}
  Lease(Lease&& o) noexcept
      : pool_(std::move(o.pool_)),
        conn_(std::move(o.conn_)),
        born_(o.born_),
        permit_(std::move(o.permit_)),
        returning_(std::exchange(o.returning_, false)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      give_back();
      pool_ = std::move(o.pool_);
      conn_ = std::move(o.conn_);
      born_ = o.born_;
      permit_ = std::move(o.permit_);
      returning_ = std::exchange(o.returning_, false);
    }
    return *this;
  }
  ~Lease() { give_back(); }

  explicit operator bool() const { return static_cast<bool>(conn_); }
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  const std::shared_ptr<Pool<Conn>>& pool() const { return pool_; }

  // Takes the connection out of the pool: its permit is released now and
  // the caller owns (and eventually closes) the connection.
  std::unique_ptr<Conn> detach() {
    auto pool = std::move(pool_);
    if (pool) pool->forget_open();
    permit_.release();
    if (pool && std::exchange(returning_, false)) pool->returned();
    return std::move(conn_);
  }

  // The owner is done with the connection but for its clean-up, which ends
  // the lease (given back, or detached when the clean-up failed).
  void returning() {
    if (!pool_ || returning_) return;
    returning_ = true;
    pool_->begin_return();
  }

 private:
  // The connection goes back before the permit does, so that the waiter
  // the permit goes to finds it idle.
  void give_back() {
    auto pool = std::move(pool_);
    auto conn = std::move(conn_);
    if (pool && conn) pool->give_back(std::move(conn), born_);
    permit_.release();
    if (pool && std::exchange(returning_, false)) pool->returned();
  }

  std::shared_ptr<Pool<Conn>> pool_;
  std::unique_ptr<Conn> conn_;
  Clock::time_point born_{};
  Semaphore::Permit permit_;
  bool returning_ = false;
};

template <class Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>> {
 public:
  // Opens one connection; must give up by the deadline.
  using ConnectFn = std::function<Task<EngineResult<std::unique_ptr<Conn>>>(Clock::time_point)>;
  // Runs on each new connection before its first use.
  using AfterConnectFn = std::function<Task<EngineResult<void>>(Conn&)>;

  static std::shared_ptr<Pool> create(Executor ex, PoolOptions options, ConnectFn connect,
                                      AfterConnectFn after_connect = {}) {
    return std::shared_ptr<Pool>(
        new Pool(std::move(ex), options, std::move(connect), std::move(after_connect)));
  }
  ~Pool() = default;

  // Borrows a connection: an idle one that still answers (`how`), one
  // whose clean-up is under way once it is done, or a new one. A wait
  // beyond the acquire time-out gives Timeout; a closed pool gives the
  // driver error "pool closed".
  Task<EngineResult<Lease<Conn>>> acquire(Borrow how = Borrow::pinged) {
    auto self = this->shared_from_this();
    const auto started = Clock::now();
    const auto deadline = started + options_.acquire_timeout;
    auto permit = co_await permits_->acquire(deadline);
    if (!permit) {
      if (permits_->closed()) co_return std::unexpected(closed_error());
      co_return std::unexpected(
          EngineError::from_driver({DriverFailure::Kind::PoolTimeout, std::nullopt,
                                    "pool timed out while waiting for an open connection"}));
    }
    // From here every way out (an abort included) either hands the permit
    // to a lease or gives it back as `permit` ends.

    while (how != Borrow::fresh) {
      const std::uint64_t seen = returns_.get();
      while (auto idle = take_idle()) {
        bool alive = true;
        // A connection whose clean-up left replies unread reads them first;
        // one whose clean-up failed is closed like a dead one.
        if constexpr (requires(Conn & c) { c.end_clean_up(); })
          alive = co_await idle->conn->end_clean_up();
        if (alive && options_.test_before_acquire && how == Borrow::pinged)
          alive = co_await idle->conn->ping();
        if (alive) {
          note_slow(started);
          co_return Lease<Conn>(self, std::move(idle->conn), idle->born, std::move(*permit));
        }
        forget_open();  // the dead connection closes as `idle` goes
      }
      // A clean-up takes one exchange, opening a connection several: the
      // borrow waits for one under way (each is bounded by its owner).
      if (returning_count() == 0) break;
      (void)co_await returns_.wait_until([seen](std::uint64_t n) { return n != seen; });
    }

    if (permits_->closed()) co_return std::unexpected(closed_error());
    const auto born = Clock::now();
    auto conn = co_await connect_(deadline);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    if (after_connect_) {
      auto hooked = co_await after_connect_(**conn);
      if (!hooked) co_return std::unexpected(std::move(hooked.error()));
    }
    {
      std::lock_guard lock(m_);
      ++open_;
    }
    note_slow(started);
    co_return Lease<Conn>(self, std::move(*conn), born, std::move(*permit));
  }

  // Closes the idle connections and refuses every later borrow; leases out
  // now close their connections when they end.
  void close() {
    std::deque<Idle> gone;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      open_ -= idle_.size();
      gone.swap(idle_);
    }
    permits_->close();
  }

  // Connections open now (leased and idle).
  std::size_t open_count() const {
    std::lock_guard lock(m_);
    return open_;
  }
  std::size_t idle_count() const {
    std::lock_guard lock(m_);
    return idle_.size();
  }
  // Leases being cleaned before they go back.
  std::size_t returning_count() const {
    std::lock_guard lock(m_);
    return returning_;
  }
  const PoolOptions& options() const { return options_; }
  const Executor& executor() const { return ex_; }

  // Closes idle connections past their idle time or lifetime. Borrows do it
  // too; a reaper task calls it while connections sit idle.
  void reap() {
    std::deque<Idle> gone;
    const auto now = Clock::now();
    std::lock_guard lock(m_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, now)) {
        gone.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
  }

 private:
  friend class Lease<Conn>;

  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point born;
    Clock::time_point since;
  };

  Pool(Executor ex, PoolOptions options, ConnectFn connect, AfterConnectFn after_connect)
      : ex_(std::move(ex)),
        options_(options),
        connect_(std::move(connect)),
        after_connect_(std::move(after_connect)),
        permits_(Semaphore::create(options.max_connections ? options.max_connections : 1)) {}

  static EngineError closed_error() {
    return EngineError::from_driver({DriverFailure::Kind::Other, std::nullopt, "pool closed"});
  }

  bool expired(const Idle& idle, Clock::time_point now) const {
    return now - idle.since >= options_.idle_timeout || now - idle.born >= options_.max_lifetime;
  }

  // The most recently used idle connection that has not expired.
  std::optional<Idle> take_idle() {
    reap();
    std::lock_guard lock(m_);
    if (idle_.empty()) return std::nullopt;
    Idle out = std::move(idle_.back());
    idle_.pop_back();
    return out;
  }

  void give_back(std::unique_ptr<Conn> conn, Clock::time_point born) {
    bool start_reaper = false;
    {
      std::lock_guard lock(m_);
      const auto now = Clock::now();
      if (closed_ || now - born >= options_.max_lifetime) {
        --open_;
      } else {
        idle_.push_back({std::move(conn), born, now});
        start_reaper = !reaper_running_;
        reaper_running_ = reaper_running_ || start_reaper;
      }
    }
    conn.reset();  // a retired connection closes outside the lock
    if (start_reaper) spawn_reaper();
  }

  void forget_open() {
    std::lock_guard lock(m_);
    --open_;
  }

  void begin_return() {
    std::lock_guard lock(m_);
    ++returning_;
  }
  // Called once the returning lease's connection is idle again or gone.
  void returned() {
    {
      std::lock_guard lock(m_);
      --returning_;
    }
    returns_.modify([](std::uint64_t& n) {
      ++n;
      return true;
    });
  }

  void note_slow(Clock::time_point started) const {
    const auto took = Clock::now() - started;
    if (took >= options_.slow_acquire_warning)
      spdlog::warn("sql pool: acquiring a connection took {} ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }

  // While connections sit idle, a task wakes now and then to close the
  // ones past their time; it holds the pool only weakly.
  void spawn_reaper() {
    std::weak_ptr<Pool> weak = this->shared_from_this();
    const auto period = std::max<Clock::duration>(
        std::chrono::seconds(1),
        std::min<Clock::duration>(options_.idle_timeout / 4, std::chrono::seconds(30)));
    auto loop = [](std::weak_ptr<Pool> weak, Clock::duration period) -> Task<void> {
      for (;;) {
        co_await sleep_for(period);
        auto pool = weak.lock();
        if (!pool) co_return;
        pool->reap();
        std::lock_guard lock(pool->m_);
        if (pool->idle_.empty() || pool->closed_) {
          pool->reaper_running_ = false;
          co_return;
        }
      }
    };
    spawn_detached(ex_, loop(std::move(weak), period), "sql pool reaper");
  }

  Executor ex_;
  PoolOptions options_;
  ConnectFn connect_;
  AfterConnectFn after_connect_;
  std::shared_ptr<Semaphore> permits_;

  mutable std::mutex m_;
  std::deque<Idle> idle_;
  std::size_t open_ = 0;
  std::size_t returning_ = 0;
  // Counts the returning leases that ended, waking borrowers that wait.
  Watched<std::uint64_t> returns_{0};
  bool closed_ = false;
  bool reaper_running_ = false;
};

// One borrowed connection as a unit of work, with what it takes to stop the
// statement running on it. The owner marks it finished when its statements
// completed; a session that ends unfinished never goes back to the pool:
// its connection is taken out of the pool and handed to the abandon step
// (set by the session set-up), which asks the server to cancel whatever
// still runs and then closes the connection — cancel first, so the request
// can never reach a server process that was handed to someone else.
template <class Conn>
class SqlSession {
 public:
  using AbandonFn = std::function<Task<void>(std::unique_ptr<Conn>)>;

  SqlSession() = default;
  explicit SqlSession(Lease<Conn> lease) : lease_(std::move(lease)) {}
  SqlSession(SqlSession&&) noexcept = default;
  SqlSession& operator=(SqlSession&& o) noexcept {
    if (this != &o) {
      end();
      lease_ = std::move(o.lease_);
      abandon_ = std::move(o.abandon_);
      finished_ = o.finished_;
    }
    return *this;
  }
  ~SqlSession() { end(); }

  // The session's connection; a session without one is a programming error.
  Conn& connection() const {
    if (!lease_) {
      spdlog::critical("connection present");
      std::abort();
    }
    return *lease_;
  }
  const std::shared_ptr<Pool<Conn>>& pool() const { return lease_.pool(); }

  // What an unfinished end runs (the cancel request, then the close). The
  // function must return a coroutine that owns what it needs: call a
  // coroutine function with the values as by-value arguments rather than
  // returning a lambda coroutine that reads its captures, which die with
  // the function object.
  void set_abandon(AbandonFn fn) { abandon_ = std::move(fn); }
  bool has_cancel_target() const { return static_cast<bool>(abandon_); }

  // The owner has its answer; what is left is the connection's clean-up,
  // after which the session ends (Lease::returning).
  void returning() { lease_.returning(); }

  // The work ended normally: the connection goes back to the pool.
  void mark_finished() {
    finished_ = true;
    abandon_ = nullptr;
  }
  bool finished() const { return finished_; }

 private:
  void end() {
    if (!lease_) return;
    if (finished_) {
      Lease<Conn> gone = std::move(lease_);
      return;
    }
    auto pool = lease_.pool();
    auto conn = lease_.detach();
    if (abandon_ && pool && conn) {
      (void)spawn_detached(cleanup_work(), pool->executor(), abandon_(std::move(conn)),
                           "sql session cancel");
    }
    abandon_ = nullptr;
  }

  Lease<Conn> lease_;
  AbandonFn abandon_;
  bool finished_ = false;
};

}  // namespace rz::sql
