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
//   its join answers `cancelled` at once; wherever the task is parked (a
//   watched value, a lock, permits, a timer, a join) it resumes at once with
//   operation_aborted and unwinds, so its frame gives back what it holds
//   (guards, leases). A blocking call it waits on runs to its end first.
//   Dropping a handle never stops its task.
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
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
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

// An io_context whose queued handlers can be dropped before it goes.
class IoContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  // Destroys what is still queued; the context's services stay until its
  // end. Idempotent.
  void drop_pending() { shutdown(); }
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
  // The reactor of outside callers' connections (the MCP servers' listeners
  // and sockets): one thread, so that reading a request, checking it and
  // writing its answer never hand the connection from one thread to
  // another (each hand-over wakes a sleeping thread of a pool); the calls
  // themselves run on the task reactor. Only short steps run here (the
  // parsing of a request, the check of its token in the local store).
  Executor connections_executor() { return connections_io_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Runs `body` on one of the task reactor's threads and waits for it, with
  // one more thread in the reactor meanwhile, standing in for the one that
  // `body` holds. For a loop that waits outside the reactor (on a pipe) and
  // starts tasks: a task it spawns on a fresh strand runs right there until
  // it first suspends, as one spawned by any task does, rather than waiting
  // for a thread of the reactor to wake up. An exception of `body` is
  // rethrown here.
  void run_in_reactor(std::move_only_function<void()> body);

  // Stops the contexts and joins their threads; pending tasks are dropped,
  // so a program closes its gates of detached work (work_gate.h) first.
  void shutdown();

 private:
  IoContext io_;
  IoContext blocking_io_;
  // One thread: the context then keeps what its handlers post on that
  // thread instead of waking another.
  IoContext connections_io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> io_work_;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work_;
  asio::executor_work_guard<asio::io_context::executor_type> connections_work_;
  std::unique_ptr<ThreadGroup> workers_;
  std::unique_ptr<ThreadGroup> blocking_;
  std::unique_ptr<ThreadGroup> connections_;
  std::once_flag shutdown_once_;
};

// Threads of our own beside the runtime (a tunnel's session, an HTTP
// transfer): they resume its tasks and call into libraries that have exit
// handlers. Each is counted from before it starts until its very end, with
// a way to ask it to stop; a process on its way out asks them all and waits,
// after its executors stopped and before they are destroyed, so that no such
// thread posts to an executor that is gone or runs inside a library that
// its exit handlers are freeing.
namespace background {
using Id = std::uint64_t;
// Counts a thread in; `stop` asks it to end soon and is called under the
// census's lock, so it must not wait or call back into it.
Id enter(std::function<void()> stop);
// The thread's state goes next: `stop` can no longer be called.
void unlist(Id id);
// The last thing the thread does (unlisting it too, if not yet done).
void leave(Id id);
// Asks every counted thread to stop and waits until none is left, at most
// `limit`; true when none is.
bool end_all(std::chrono::milliseconds limit);
// Runs `body` on a detached thread of its own, counted from before it starts
// until `body` and everything it holds are gone; `stop` may be called until
// `body` returns. Throws std::system_error when no thread can be started.
void start_thread(std::function<void()> stop, std::move_only_function<void()> body);
}  // namespace background

// Why a join did not give the task's value.
struct JoinError {
  enum class Kind { cancelled, threw };
  Kind kind;
  std::string text;  // the exception's text for a task that threw
  bool cancelled() const { return kind == Kind::cancelled; }
};

template <typename T>
using JoinResult =
    std::expected<std::conditional_t<std::is_void_v<T>, std::monostate, T>, JoinError>;

namespace detail {
struct Parking;
}

// Resumes one parked task; copyable, and every copy names the same task.
// A waker that answers false did not resume anything: its task was resumed
// before (woken, or aborted while parked), so whatever the caller meant to
// hand over with the wake-up (a lock, a permit) is still the caller's to
// hand to someone else.
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<detail::Parking> p) : p_(std::move(p)) {}

  bool operator()() const;
  bool operator==(const Waker& o) const { return p_ == o.p_; }

 private:
  std::shared_ptr<detail::Parking> p_;
};

namespace detail {

// What a parked task shares with whoever may resume it. Exactly one
// resumption happens: the first of a wake-up and the task's abort takes
// `resume`, the other finds it empty.
struct Parking {
  using Resume = std::move_only_function<void(bool aborted)>;
  using Forget = std::move_only_function<void(const Waker&)>;

  std::mutex m;
  Resume resume;
  // Takes the parked task's waker out of the primitive's queue after an
  // abort won, so that the queue keeps no dead entries.
  Forget forget;

  // Takes the resumption (empty when someone took it first) and the forget
  // step; both leave, so that nothing the primitive captured stays here.
  std::pair<Resume, Forget> take() {
    std::lock_guard lock(m);
    return {std::move(resume), std::move(forget)};
  }
};

}  // namespace detail

inline bool Waker::operator()() const {
  if (!p_) return false;
  auto [resume, forget] = p_->take();
  if (!resume) return false;
  resume(false);
  return true;
}

namespace detail {

// Set while a task's own completion wakes those that wait for it: the
// thread is about to give its turn back, so their resumption is queued
// behind it on this thread (suspend_until).
inline thread_local bool waking_as_continuation = false;
// Set on the thread that runs Runtime::run_in_reactor's body, which gives
// its turn back only when the body ends.
inline thread_local bool holds_reactor_thread = false;
// The state of the task whose spawn this thread is inside, if any: a task
// that ends there ends beneath that call, which returns only once its
// coroutine is gone.
inline thread_local const void* spawning = nullptr;

// Lets go of a task's own reference to its state once its coroutine is
// gone (see spawn). Queued as a continuation on the reactor thread that
// runs the coroutine's end, it runs only after that step returns, and
// behind whatever the end woke there (the joiner goes on first); on any
// other executor it is queued on the task's strand.
template <typename State>
void let_go_after_end(std::shared_ptr<State> s) {
  const Executor& inner = s->strand.get_inner_executor();
  const auto* io = inner.template target<asio::io_context::executor_type>();
  if (io != nullptr && io->running_in_this_thread()) {
    asio::defer(*io, [keep = std::move(s)] {});
    return;
  }
  auto& strand = s->strand;
  asio::post(strand, [keep = std::move(s)] {});
}

// A task that ends without having waited for anything has co_spawn post
// its end once more, so that the end does not run inside co_spawn; spawn
// takes such an end where it is (its handle may be finished as it comes
// back), and the post would only hand the joiner to another thread. A
// dispatch to the task's own strand, which goes on at once, counts as the
// switch co_spawn looks for.
template <typename T>
Task<T> ending_in_place(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_await asio::dispatch(asio::use_awaitable);
  } else {
    T value = co_await std::move(task);
    co_await asio::dispatch(asio::use_awaitable);
    co_return std::move(value);
  }
}

// The outcome slot of a task and the callbacks waiting for it.
template <typename T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex m;
  std::optional<JoinResult<T>> outcome;
  std::vector<Waker> waiters;
  asio::cancellation_signal signal;  // touched only on the task's strand
  asio::strand<Executor> strand;

  explicit TaskState(Executor ex) : strand(asio::make_strand(ex)) {}

  // First outcome wins; later ones (a task finishing after its abort) are dropped.
  void settle(JoinResult<T> r) {
    std::vector<Waker> wake;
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
//
// Aborting the task while it is parked here resumes it at once with
// operation_aborted, so that its frame unwinds and gives back what it holds;
// `forget(waker)` runs first so that the primitive drops the waker. The
// abort arrives on the task's strand; the wake-up may come from any thread;
// whichever takes the resumption first decides, the other is a no-op.
// With `abortable` false the task stays parked until woken (a blocking
// call that still reads the task's state must finish first); the abort then
// takes effect at the task's next await.
template <typename Register, typename Forget>
Task<void> suspend_until(Register reg, Forget forget, bool abortable = true) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, Register reg, Forget forget, bool abortable) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto park = std::make_shared<Parking>();
        park->resume = [h = std::move(handler), ex](bool aborted) mutable {
          const auto ec = aborted ? asio::error::operation_aborted : boost::system::error_code();
          // Never resume inline: the waker may run inside another task or
          // under the primitive's lock. Woken by a task's end, the parked
          // task goes on on that same thread once the ended task's last
          // step is done, rather than waking another thread to take it
          // over; any other wake-up may come from a thread that goes on
          // with other work (the reading loop), so it is posted.
          auto go = [h = std::move(h), ec]() mutable { std::move(h)(ec); };
          if (waking_as_continuation && !holds_reactor_thread)
            asio::defer(ex, std::move(go));
          else
            asio::post(ex, std::move(go));
        };
        park->forget = std::move(forget);
        if (abortable && slot.is_connected()) {
          // Weak: a primitive that drops its waiters (it was destroyed) must
          // free the parked frame, not leave it to the task's signal.
          std::weak_ptr<Parking> weak = park;
          slot.assign([weak](asio::cancellation_type) {
            auto park = weak.lock();
            if (!park) return;
            auto [resume, forget] = park->take();
            if (!resume) return;  // already woken; the next await sees the abort
            forget(Waker(park));
            resume(true);
          });
        }
        reg(Waker(std::move(park)));
      },
      asio::use_awaitable, std::move(reg), std::move(forget), abortable);
}

// For a primitive whose queue may keep a dead waker until its next wake-up.
struct KeepWaker {
  void operator()(const Waker&) const {}
};
template <typename Register>
Task<void> suspend_until(Register reg) {
  return suspend_until(std::move(reg), KeepWaker{});
}

// suspend_until for a shared state that keeps its wakers in `s->waiters`
// under the mutex `s->m`: goes on at once, without suspending, when
// `ready(*s)` already holds under the lock (a wake-up would only hand the
// task to another thread of the pool for nothing), else parks until a
// waker on the list is called. An abort takes the waker off the list. Both
// steps hold `s`, so the state outlives the wait. `ready` only looks.
template <typename State, typename Ready>
Task<void> park_on(std::shared_ptr<State> s, Ready ready) {
  {
    std::lock_guard lock(s->m);
    if (ready(*s)) co_return;
  }
  auto reg = [s, ready](Waker wake) {
    std::unique_lock lock(s->m);
    if (ready(*s)) {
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
  co_await suspend_until(std::move(reg), std::move(forget));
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
    co_await detail::park_on(s, [](const auto& st) { return st.outcome.has_value(); });
    std::lock_guard lock(s->m);
    co_return *s->outcome;
  }
  // The same for the one caller that waits for the outcome, which it gets
  // moved rather than copied (a large answer is not copied whole): a join
  // after it sees what the move left behind.
  Task<JoinResult<T>> take() const {
    auto s = s_;
    co_await detail::park_on(s, [](const auto& st) { return st.outcome.has_value(); });
    std::lock_guard lock(s->m);
    co_return std::move(*s->outcome);
  }

  // Hands `wake` to the task's end: called once the task has its outcome,
  // on whichever thread settles it (at once when it already has). For a
  // wait that races the task's end against something else (a timer) on one
  // waker, whose first call alone resumes.
  void wake_when_finished(Waker wake) const {
    std::unique_lock lock(s_->m);
    if (s_->outcome) {
      lock.unlock();
      wake();
      return;
    }
    s_->waiters.push_back(std::move(wake));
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

// Waits for the first of `handle`'s task ending and `timer` (armed by the
// caller) firing; true when the task has ended. One waker serves both
// ends and the first call alone resumes, so a task that ends first leaves
// no other wait behind to be torn down, and the caller goes on on the
// thread that ended it. The timer is touched only by the waiting
// coroutine (it may move the expiry meanwhile, from the same strand, to
// end the wait early) and is cancelled before this answers.
template <typename T>
Task<bool> finished_before(JoinHandle<T> handle, std::shared_ptr<asio::steady_timer> timer) {
  auto race = [handle, timer](Waker wake) {
    timer->async_wait([wake](boost::system::error_code) { wake(); });
    handle.wake_when_finished(std::move(wake));
  };
  co_await detail::suspend_until(std::move(race));
  timer->cancel();
  co_return handle.finished();
}

// Starts `task` on its own strand of `ex`.
template <typename T>
JoinHandle<T> spawn(Executor ex, Task<T> task) {
  auto s = std::make_shared<detail::TaskState<T>>(ex);
  auto done = [s](std::exception_ptr ep, auto... value) mutable {
    // The joiner wakes inside this call and may drop its handle at once,
    // on its own thread, while this coroutine has yet to unwind on the
    // strand. The state holds the coroutine's cancellation slot (and the
    // executor copies co_spawn put there), so the task's own reference must
    // outlast the coroutine: it is let go only after the coroutine's end,
    // once the waiters are woken. The last owner then frees the state only
    // after the coroutine is gone. A task that ends inside its own spawn
    // needs none of that: spawn holds the state until co_spawn is back.
    struct Continuing {
      std::shared_ptr<detail::TaskState<T>>& s;
      explicit Continuing(std::shared_ptr<detail::TaskState<T>>& s) : s(s) {
        detail::waking_as_continuation = true;
      }
      ~Continuing() {
        detail::waking_as_continuation = false;
        if (detail::spawning != s.get()) detail::let_go_after_end(std::move(s));
      }
    } continuing(s);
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
        s->settle(std::unexpected(JoinError{JoinError::Kind::threw, detail::exception_text(ep)}));
      }
      return;
    }
    if constexpr (sizeof...(value) == 0) {
      s->settle(std::monostate{});
    } else {
      s->settle(std::move(value)...);
    }
  };
  struct Spawning {
    const void* before = detail::spawning;
    explicit Spawning(const void* s) { detail::spawning = s; }
    ~Spawning() { detail::spawning = before; }
  } spawning(s.get());
  asio::co_spawn(s->strand, detail::ending_in_place(std::move(task)),
                 asio::bind_cancellation_slot(s->signal.slot(), std::move(done)));
  return JoinHandle<T>(std::move(s));
}

// Starts a task that nobody joins, on its own strand of `ex` as `spawn`
// does: the branches of an awaitable operator (a || b) inside it then never
// run at once on two threads. An exception it ends with is logged. It runs
// inside the process's gate of detached work (work_gate.h), which the
// program closes on its way out; a task whose owner has a gate of its own
// enters that one instead.
void spawn_detached(Executor ex, Task<void> task, const char* what);

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's value; an exception of f is rethrown in the caller.
template <typename F, typename R = std::invoke_result_t<F&>>
Task<R> run_blocking(Executor blocking, F f) {
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto out = std::make_shared<std::optional<Slot>>();
  auto err = std::make_shared<std::exception_ptr>();
  auto reg = [blocking, f = std::move(f), out, err](Waker wake) mutable {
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
  // Not abortable while `f` runs: f may read what the caller's frame owns.
  co_await detail::suspend_until(std::move(reg), detail::KeepWaker{}, false);
  if (*err) std::rethrow_exception(*err);
  if constexpr (!std::is_void_v<R>) co_return std::move(**out);
}

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace rz
