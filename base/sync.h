// Waiting primitives for tasks: a watched value, a broadcast channel with
// lag counts, a first-come semaphore with deadlines, the asynchronous mutex
// built on it and per-key asynchronous locks.
//
// All of them are safe to use from any thread. Plain std locks guard their
// state for a few instructions at a time and are never held across an
// await; a task that must wait registers a waker and suspends.
#pragma once

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <shared_mutex>
#include <string>
#include <variant>

#include "base/exec.h"

namespace rz {

// One value, a version that advances on every write, and a wake-up of every
// waiting reader on every write. Closing it wakes everyone for good.
template <typename T>
class Watched {
 public:
  explicit Watched(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::shared_lock lock(m_);
    return value_;
  }
  std::uint64_t version() const {
    std::shared_lock lock(m_);
    return version_;
  }
  void set(T v) {
    modify([&v](T& cur) {
      cur = std::move(v);
      return true;
    });
  }
  // Runs f on the value under the write lock; when f answers true the
  // version advances and waiters wake. Answers what f answered.
  template <typename F>
  bool modify(F f) {
    std::vector<Waker> wake;
    bool changed;
    {
      std::unique_lock lock(m_);
      changed = f(value_);
      if (changed) {
        ++version_;
        wake.swap(waiters_);
      }
    }
    for (auto& w : wake) w();
    return changed;
  }
  void close() {
    std::vector<Waker> wake;
    {
      std::unique_lock lock(m_);
      closed_ = true;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w();
  }
  // Waits until pred(value) holds and answers a copy of the value taken
  // under the lock; nothing when the value was closed first. The value is
  // examined at once, so a value that already fits does not wait.
  template <typename Pred>
  Task<std::optional<T>> wait_until(Pred pred) {
    for (;;) {
      {
        std::shared_lock lock(m_);
        if (pred(value_)) co_return value_;
        if (closed_) co_return std::nullopt;
      }
      auto reg = [this, &pred](Waker wake) {
        std::unique_lock lock(m_);
        if (closed_ || pred(value_)) {
          lock.unlock();
          wake();
        } else {
          waiters_.push_back(std::move(wake));
        }
      };
      auto forget = [this](const Waker& wake) {
        std::unique_lock lock(m_);
        std::erase(waiters_, wake);
      };
      co_await detail::suspend_until(std::move(reg), std::move(forget));
    }
  }

 private:
  mutable std::shared_mutex m_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<Waker> waiters_;
};

// What a broadcast receiver gets from one read.
struct Lagged {
  std::uint64_t missed;
};
struct ChannelClosed {};
struct ChannelEmpty {};

// A ring of `capacity` slots shared by any number of receivers. Each
// receiver sees every value sent after it subscribed, in order, once. A
// receiver that falls `capacity` values behind loses its oldest unread
// values; its next read reports how many it missed and then goes on with
// the oldest value still held. Receivers never hold up the sender.
template <typename T>
class Broadcast {
  struct Shared {
    std::mutex m;
    std::vector<std::optional<T>> ring;
    std::uint64_t tail = 0;  // sequence number of the next value sent
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<Waker> waiters;
  };

 public:
  using Read = std::variant<T, Lagged, ChannelEmpty, ChannelClosed>;

  class Receiver {
   public:
    Receiver(std::shared_ptr<Shared> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (s_) {
        std::lock_guard lock(s_->m);
        --s_->receivers;
      }
    }

    // Reads without waiting.
    Read try_recv() {
      std::lock_guard lock(s_->m);
      return read_locked();
    }
    // Waits for the next value, a lag report or the close of the channel.
    Task<std::variant<T, Lagged, ChannelClosed>> recv() {
      for (;;) {
        {
          std::lock_guard lock(s_->m);
          Read r = read_locked();
          if (auto* v = std::get_if<T>(&r)) co_return std::move(*v);
          if (auto* l = std::get_if<Lagged>(&r)) co_return *l;
          if (std::holds_alternative<ChannelClosed>(r)) co_return ChannelClosed{};
        }
        auto s = s_;
        std::uint64_t next = next_;
        auto reg = [s, next](Waker wake) {
          std::unique_lock lock(s->m);
          if (s->closed || s->tail != next) {
            lock.unlock();
            wake();
          } else {
            s->waiters.push_back(std::move(wake));
          }
        };
        auto forget = [s](const Waker& wake) {
          std::lock_guard lock(s->m);
          std::erase(s->waiters, wake);
        };
        co_await detail::suspend_until(std::move(reg), std::move(forget));
      }
    }

   private:
    Read read_locked() {
      const std::uint64_t cap = s_->ring.size();
      if (next_ + cap < s_->tail) {
        std::uint64_t oldest = s_->tail - cap;
        std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return Lagged{missed};
      }
      if (next_ == s_->tail) {
        if (s_->closed) return ChannelClosed{};
        return ChannelEmpty{};
      }
      const auto& slot = s_->ring[next_ % cap];
      ++next_;
      return *slot;
    }

    std::shared_ptr<Shared> s_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<Shared>()) {
    s_->ring.resize(capacity);
  }
  ~Broadcast() { close(); }

  Receiver subscribe() {
    std::lock_guard lock(s_->m);
    ++s_->receivers;
    return Receiver(s_, s_->tail);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(s_->m);
    return s_->receivers;
  }
  // Sends to every current receiver; answers false (and drops the value)
  // when there is none.
  bool send(T value) {
    std::vector<Waker> wake;
    {
      std::lock_guard lock(s_->m);
      if (s_->receivers == 0) return false;
      s_->ring[s_->tail % s_->ring.size()] = std::move(value);
      ++s_->tail;
      wake.swap(s_->waiters);
    }
    for (auto& w : wake) w();
    return true;
  }
  void close() {
    std::vector<Waker> wake;
    {
      std::lock_guard lock(s_->m);
      s_->closed = true;
      wake.swap(s_->waiters);
    }
    for (auto& w : wake) w();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Permits for tasks, handed out first come, first served; each waiter may
// bring a deadline of its own. A released permit goes straight to the first
// waiter still waiting, so nobody barges in ahead of the queue. A waiter
// leaves the queue when its deadline passes, when the semaphore closes, or
// when its task is aborted, and never takes a permit with it.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  using Clock = std::chrono::steady_clock;

  // One held permit; ending it gives the permit back.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Semaphore> s) : s_(std::move(s)) {}
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (auto s = std::move(s_)) s->release();
    }
    bool owns() const { return static_cast<bool>(s_); }
    explicit operator bool() const { return owns(); }

   private:
    std::shared_ptr<Semaphore> s_;
  };

  explicit Semaphore(std::size_t permits) : free_(permits) {}
  static std::shared_ptr<Semaphore> create(std::size_t permits) {
    return std::make_shared<Semaphore>(permits);
  }

  // Waits for a permit until `deadline` (none: as long as it takes); none
  // when the deadline passed or the semaphore closed first.
  Task<std::optional<Permit>> acquire(std::optional<Clock::time_point> deadline = std::nullopt) {
    auto self = shared_from_this();
    if (auto p = try_acquire()) co_return std::move(*p);
    auto w = std::make_shared<Waiter>();
    std::optional<asio::steady_timer> timer;
    if (deadline) {
      timer.emplace(co_await asio::this_coro::executor, *deadline);
      timer->async_wait([self, w](const boost::system::error_code& ec) {
        if (!ec && self->expire(w)) w->settle(false);
      });
    }
    // Joins the queue only once parked, waker in hand: a waiter in the
    // queue can always be woken, and one whose task was aborted before it
    // parked never got in.
    auto reg = [self, w](Waker wake) {
      std::unique_lock lock(self->m_);
      const bool now = self->free_ > 0 && self->queue_.empty();
      if (self->closed_ || w->expired || now) {
        w->granted = !self->closed_ && !w->expired;
        if (w->granted) --self->free_;
        lock.unlock();
        if (!wake() && w->granted) self->release();
        return;
      }
      w->wake = std::move(wake);
      self->queue_.push_back(w);
    };
    // An aborted waiter leaves the queue; a permit handed to it meanwhile
    // finds its waker refusing and goes on to the next waiter.
    auto forget = [self, w](const Waker&) { self->leave(w); };
    co_await detail::suspend_until(std::move(reg), std::move(forget));
    if (timer) timer->cancel();
    if (!w->granted) co_return std::nullopt;
    co_return Permit(std::move(self));
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(m_);
    if (closed_ || free_ == 0 || !queue_.empty()) return std::nullopt;
    --free_;
    return Permit(shared_from_this());
  }

  // Refuses every waiter and every later acquire; permits out now still
  // come back.
  void close() {
    std::deque<std::shared_ptr<Waiter>> gone;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      gone.swap(queue_);
    }
    for (auto& w : gone) w->settle(false);
  }
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  std::size_t available() const {
    std::lock_guard lock(m_);
    return free_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(m_);
    return queue_.size();
  }

 private:
  // A parked acquire. Whoever takes it out of the queue (a release, its
  // deadline, the close, its abort) settles it, and only that one.
  struct Waiter {
    Waker wake;
    bool granted = false;
    bool expired = false;  // guarded by the semaphore's lock

    // False when the task was aborted while parked and took nothing.
    bool settle(bool grant) {
      granted = grant;
      return wake();
    }
  };

  // Takes `w` out of the queue; false when someone else took it first.
  bool leave(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(m_);
    return std::erase(queue_, w) > 0;
  }

  // The deadline passed: takes `w` out of the queue, or keeps it out when
  // it has not joined yet; false when it needs no settling by the caller.
  bool expire(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(m_);
    w->expired = true;
    return std::erase(queue_, w) > 0;
  }

  void release() {
    for (;;) {
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lock(m_);
        if (queue_.empty()) {
          ++free_;
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      if (next->settle(true)) return;
      // Its task was aborted while parked: the permit goes to the next one.
    }
  }

  mutable std::mutex m_;
  std::size_t free_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// A mutex for tasks: waiting for it suspends the task, not the thread.
// Waiters are served first come, first served; it is a semaphore of one.
class AsyncMutex {
 public:
  using Guard = Semaphore::Permit;

  static std::shared_ptr<AsyncMutex> create() { return std::make_shared<AsyncMutex>(); }

  Task<Guard> lock() {
    auto sem = sem_;
    auto permit = co_await sem->acquire();
    co_return std::move(*permit);  // never closed, no deadline: always granted
  }
  std::optional<Guard> try_lock() { return sem_->try_acquire(); }
  bool is_locked() const { return sem_->available() == 0; }

 private:
  std::shared_ptr<Semaphore> sem_ = Semaphore::create(1);
};

// One AsyncMutex per key, so that only one task at a time opens a given
// connection or tunnel. Entries nobody holds or waits for are dropped.
class KeyedLocks {
 public:
  Task<AsyncMutex::Guard> lock(std::string key) {
    std::shared_ptr<AsyncMutex> m;
    {
      std::lock_guard lock(m_);
      for (auto it = locks_.begin(); it != locks_.end();) {
        if (it->second.use_count() == 1 && !it->second->is_locked()) {
          it = locks_.erase(it);
        } else {
          ++it;
        }
      }
      auto& slot = locks_[key];
      if (!slot) slot = AsyncMutex::create();
      m = slot;
    }
    co_return co_await m->lock();
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return locks_.size();
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<AsyncMutex>> locks_;
};

}  // namespace rz
