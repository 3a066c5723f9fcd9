// The task runtime: executors, spawned tasks with abort handles, timers and
// the pool for blocking work.
//
// Shape of the runtime (decided once, used everywhere):
// - `Runtime` owns two io_contexts, each run by its own threads with 8 MiB
//   stacks: the task reactor, on which every call, service loop and timer
//   runs as a C++20 coroutine (`Task<T>` = asio::awaitable<T>), and the
//   blocking pool, which runs driver calls, file work and the boot so that
//   they never occupy a reactor thread.
// - `spawn` starts a task on its own strand and answers a `JoinHandle`;
//   awaiting `join()` gives the task's value, or a JoinError when the task
//   was aborted or ended by an exception. `AbortHandle::abort` stops a task:
//   its join answers `cancelled` at once and the coroutine is cancelled at
//   its next await. Dropping a handle never stops its task.
// - Coroutines take their parameters by value: a reference parameter of a
//   coroutine dangles as soon as the caller's full expression ends.
// - g++ 12 mis-destroys an aggregate built with braces (`Ctx{}`,
//   `Options{...}`) or a lambda with captures when it is built inside a
//   co_await expression as the argument of a coroutine (double free). Name
//   it in a local first, then `co_await f(std::move(local))`. Temporaries
//   made by a constructor (std::string, Json) are fine.
// - There are no task-local values. What a call carries (workspace scope,
//   caller, tablet request scope) travels in an explicit `CallContext`
//   (context.h), passed to every handler and copied by `spawn_in_scope`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rz {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

inline constexpr std::size_t kThreadStackBytes = 8u << 20;

// A group of threads with 8 MiB stacks running one io_context until stopped.
class ThreadGroup {
 public:
  ThreadGroup(asio::io_context& io, std::size_t threads, const char* name);
  ~ThreadGroup();
  void join();

 private:
  std::vector<pthread_t> threads_;
  bool joined_ = false;
};

class Runtime {
 public:
  // workers 0 picks the hardware concurrency (at least 2).
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  Executor blocking_executor() { return blocking_io_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Stops both contexts and joins their threads; pending tasks are dropped.
  void shutdown();

 private:
  asio::io_context io_;
  asio::io_context blocking_io_;
  asio::executor_work_guard<asio::io_context::executor_type> io_work_;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work_;
  std::unique_ptr<ThreadGroup> workers_;
  std::unique_ptr<ThreadGroup> blocking_;
  std::once_flag shutdown_once_;
};

// Why a join did not give the task's value.
struct JoinError {
  enum class Kind { cancelled, panicked };
  Kind kind;
  std::string text;  // the exception's text for a panicked task
  bool cancelled() const { return kind == Kind::cancelled; }
};

template <typename T>
using JoinResult = std::expected<std::conditional_t<std::is_void_v<T>, std::monostate, T>, JoinError>;

namespace detail {

// The outcome slot of a task and the callbacks waiting for it.
template <typename T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex m;
  std::optional<JoinResult<T>> outcome;
  std::vector<std::move_only_function<void()>> waiters;
  asio::cancellation_signal signal;  // touched only on the task's strand
  asio::strand<Executor> strand;

  explicit TaskState(Executor ex) : strand(asio::make_strand(ex)) {}

  // First outcome wins; later ones (a task finishing after its abort) are dropped.
  void settle(JoinResult<T> r) {
    std::vector<std::move_only_function<void()>> wake;
    {
      std::lock_guard lock(m);
      if (outcome) return;
      outcome.emplace(std::move(r));
      wake.swap(waiters);
    }
    for (auto& w : wake) w();
  }
};

std::string exception_text(const std::exception_ptr& ep);

// Suspends the calling coroutine until the waker handed to `reg` is called.
// `reg` runs during suspension and may call the waker at once.
template <typename Register>
Task<void> suspend_until(Register reg) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, Register reg) mutable {
        auto ex = asio::get_associated_executor(handler);
        reg(std::move_only_function<void()>(
            [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); }));
      },
      asio::use_awaitable, std::move(reg));
}

}  // namespace detail

// Stops a task; copyable; dropping it does nothing.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::function<void()> abort) : abort_(std::move(abort)) {}
  void abort() const {
    if (abort_) abort_();
  }
  explicit operator bool() const { return static_cast<bool>(abort_); }

 private:
  std::function<void()> abort_;
};

template <typename T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}

  // Waits for the task's outcome.
  Task<JoinResult<T>> join() const {
    auto s = s_;
    auto reg = [s](std::move_only_function<void()> wake) {
      std::unique_lock lock(s->m);
      if (s->outcome) {
        lock.unlock();
        wake();
      } else {
        s->waiters.push_back(std::move(wake));
      }
    };
    co_await detail::suspend_until(std::move(reg));
    std::lock_guard lock(s->m);
    co_return *s->outcome;
  }

  AbortHandle abort_handle() const {
    std::weak_ptr<detail::TaskState<T>> weak = s_;
    return AbortHandle([weak] {
      auto s = weak.lock();
      if (!s) return;
      s->settle(std::unexpected(JoinError{JoinError::Kind::cancelled, "task was cancelled"}));
      asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::all); });
    });
  }
  void abort() const { abort_handle().abort(); }
  bool finished() const {
    std::lock_guard lock(s_->m);
    return s_->outcome.has_value();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> s_;
};

// Starts `task` on its own strand of `ex`.
template <typename T>
JoinHandle<T> spawn(Executor ex, Task<T> task) {
  auto s = std::make_shared<detail::TaskState<T>>(ex);
  auto done = [s](std::exception_ptr ep, auto... value) {
    if (ep) {
      bool aborted = false;
      try {
        std::rethrow_exception(ep);
      } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
      } catch (...) {
      }
      if (aborted) {
        s->settle(std::unexpected(JoinError{JoinError::Kind::cancelled, "task was cancelled"}));
      } else {
        s->settle(std::unexpected(JoinError{JoinError::Kind::panicked, detail::exception_text(ep)}));
      }
      return;
    }
    if constexpr (sizeof...(value) == 0) {
      s->settle(std::monostate{});
    } else {
      s->settle(std::move(value)...);
    }
  };
  asio::co_spawn(s->strand, std::move(task), asio::bind_cancellation_slot(s->signal.slot(), done));
  return JoinHandle<T>(std::move(s));
}

// Starts a task that nobody joins; an exception it ends with is logged.
void spawn_detached(Executor ex, Task<void> task, const char* what);

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's value; an exception of f is rethrown in the caller.
template <typename F, typename R = std::invoke_result_t<F&>>
Task<R> run_blocking(Executor blocking, F f) {
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto out = std::make_shared<std::optional<Slot>>();
  auto err = std::make_shared<std::exception_ptr>();
  auto reg = [blocking, f = std::move(f), out, err](std::move_only_function<void()> wake) mutable {
    asio::post(blocking, [f = std::move(f), out, err, wake = std::move(wake)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          out->emplace();
        } else {
          out->emplace(f());
        }
      } catch (...) {
        *err = std::current_exception();
      }
      wake();
    });
  };
  co_await detail::suspend_until(std::move(reg));
  if (*err) std::rethrow_exception(*err);
  if constexpr (!std::is_void_v<R>) co_return std::move(**out);
}

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace rz
