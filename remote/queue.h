// The remote link's small waiting primitives: an unbounded first-in
// first-out queue with many senders and one receiver, a wake-up signal
// that remembers one wake-up given while nobody waits, and the clock the
// relay session waits on, which tests replace.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/exec.h"

namespace rz::remote {

template <typename T>
class Queue {
  struct Shared {
    std::mutex m;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    std::vector<Waker> waiters;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      if (s_) {
        std::lock_guard l(s_->m);
        ++s_->senders;
      }
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender& operator=(const Sender& o) {
      if (this != &o) {
        Sender copy(o);
        std::swap(s_, copy.s_);
      }
      return *this;
    }
    Sender(Sender&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone; the value is then lost.
    bool send(T value) const {
      if (!s_) return false;
      std::vector<Waker> wake;
      {
        std::lock_guard l(s_->m);
        if (s_->receiver_gone) return false;
        s_->items.push_back(std::move(value));
        wake.swap(s_->waiters);
      }
      for (auto& w : wake) w();
      return true;
    }
    explicit operator bool() const { return static_cast<bool>(s_); }

   private:
    void reset() {
      if (!s_) return;
      std::vector<Waker> wake;
      {
        std::lock_guard l(s_->m);
        if (--s_->senders == 0) wake.swap(s_->waiters);
      }
      for (auto& w : wake) w();
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() { close(); }

    // The next value; none once every sender is gone and the queue is empty.
    Task<std::optional<T>> next() {
      auto s = s_;
      for (;;) {
        {
          std::lock_guard l(s->m);
          if (!s->items.empty()) {
            T v = std::move(s->items.front());
            s->items.pop_front();
            co_return v;
          }
          if (s->senders == 0) co_return std::nullopt;
        }
        co_await detail::park_on(s,
                                 [](Shared& st) { return !st.items.empty() || st.senders == 0; });
      }
    }
    void close() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      s_->receiver_gone = true;
      s_->items.clear();
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

// A wake-up signal with one stored permit.
class WakeSignal {
  struct Shared {
    std::mutex m;
    bool permit = false;
    std::vector<Waker> waiters;
  };

 public:
  void notify() {
    std::vector<Waker> wake;
    {
      std::lock_guard l(s_->m);
      s_->permit = true;
      wake.swap(s_->waiters);
    }
    for (auto& w : wake) w();
  }
  // Ends at once when a wake-up is stored, and takes it.
  Task<void> wait() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard l(s->m);
        if (s->permit) {
          s->permit = false;
          co_return;
        }
      }
      co_await detail::park_on(s, [](Shared& st) { return st.permit; });
    }
  }

 private:
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// What the relay session measures its waits with.
class Clock {
 public:
  using Ms = std::chrono::milliseconds;
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual Task<void> sleep_for(Ms d) = 0;
};

// The steady clock and real timers.
class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_for(Ms d) override;
};

}  // namespace rz::remote
