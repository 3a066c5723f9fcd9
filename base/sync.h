// Waiting primitives for tasks: a watched value, a broadcast channel with
// lag counts, an asynchronous mutex and per-key asynchronous locks.
//
// All of them are safe to use from any thread. Plain std locks guard their
// state for a few instructions at a time and are never held across an
// await; a task that must wait registers a waker and suspends.
#pragma once

#include "base/exec.h"

#include <cstdint>
#include <deque>
#include <map>
#include <shared_mutex>
#include <string>
#include <variant>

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
    std::vector<std::move_only_function<void()>> wake;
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
    std::vector<std::move_only_function<void()>> wake;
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
      auto reg = [this, &pred](std::move_only_function<void()> wake) {
        std::unique_lock lock(m_);
        if (closed_ || pred(value_)) {
          lock.unlock();
          wake();
        } else {
          waiters_.push_back(std::move(wake));
        }
      };
      co_await detail::suspend_until(std::move(reg));
    }
  }

 private:
  mutable std::shared_mutex m_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::move_only_function<void()>> waiters_;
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
    std::vector<std::move_only_function<void()>> waiters;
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
        auto reg = [s, next](std::move_only_function<void()> wake) {
          std::unique_lock lock(s->m);
          if (s->closed || s->tail != next) {
            lock.unlock();
            wake();
          } else {
            s->waiters.push_back(std::move(wake));
          }
        };
        co_await detail::suspend_until(std::move(reg));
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
    std::vector<std::move_only_function<void()>> wake;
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
    std::vector<std::move_only_function<void()>> wake;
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

// A mutex for tasks: waiting for it suspends the task, not the thread.
// Waiters are served first come, first served.
class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<AsyncMutex> m) : m_(std::move(m)) {}
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::move(o.m_);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto m = std::move(m_)) m->unlock();
    }
    bool owns() const { return static_cast<bool>(m_); }

   private:
    std::shared_ptr<AsyncMutex> m_;
  };

  static std::shared_ptr<AsyncMutex> create() { return std::make_shared<AsyncMutex>(); }

  Task<Guard> lock() {
    auto self = shared_from_this();
    auto reg = [self](std::move_only_function<void()> wake) {
      std::unique_lock lock(self->m_);
      if (!self->locked_) {
        self->locked_ = true;
        lock.unlock();
        wake();
      } else {
        self->waiters_.push_back(std::move(wake));
      }
    };
    co_await detail::suspend_until(std::move(reg));
    co_return Guard(std::move(self));
  }
  std::optional<Guard> try_lock() {
    std::lock_guard lock(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(shared_from_this());
  }
  bool is_locked() const {
    std::lock_guard lock(m_);
    return locked_;
  }

 private:
  // Ownership passes straight to the next waiter, so nobody can barge in.
  void unlock() {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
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
