// Thread groups with large stacks, and the small non-template parts of tasks.
#include "base/exec.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace rz {
namespace {

// Runs the io_contexts of a Runtime on pthreads with large stacks, lends the task reactor a
// substitute thread while a caller's body occupies one, and counts threads that live outside the
// runtime. Shutdown releases the work guards, stops the contexts, joins their threads and only
// then drops queued handlers. The census in background sits behind one mutex: a thread is entered
// before it starts and leaves last, which wakes end_all().
struct ThreadStart {
  asio::io_context* io;
  std::string name;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Linux takes at most 15 characters plus the terminator and rejects a longer name whole, so
  // rz-connections-0, at 16, becomes rz-connections-; log lines keep the full name.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  for (;;) {
    try {
      // Returns normally once the context is stopped or out of work. A throwing handler does not
      // stop the context, so the loop can call run() again without restart().
      start->io->run();
      break;
    } catch (const std::exception& e) {
      // A handler that throws must not take the thread down with it.
      spdlog::error("{}: unhandled exception: {}", start->name, e.what());
    }
  }
  return nullptr;
}

}  // namespace

ThreadGroup::ThreadGroup(asio::io_context& io, std::size_t threads, const char* name) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  for (std::size_t i = 0; i < threads; ++i) {
    auto* start = new ThreadStart{&io, std::string(name) + "-" + std::to_string(i)};
    pthread_t t;
    if (pthread_create(&t, &attr, thread_main, start) != 0) {
      delete start;
      std::perror("pthread_create");
      std::abort();
    }
    threads_.push_back(t);
  }
  pthread_attr_destroy(&attr);
}

ThreadGroup::~ThreadGroup() { join(); }

void ThreadGroup::join() {
  if (joined_) return;
  joined_ = true;
  for (auto t : threads_) {
    // A thread cannot join itself, so when a thread of the group runs this, it is detached
    // instead.
    if (pthread_equal(t, pthread_self())) {
      pthread_detach(t);
    } else {
      pthread_join(t, nullptr);
    }
  }
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : io_work_(asio::make_work_guard(io_)),
      blocking_work_(asio::make_work_guard(blocking_io_)),
      connections_work_(asio::make_work_guard(connections_io_)) {
  // hardware_concurrency() may answer 0 when unknown: 0 and 1 both give 2 workers, 16 gives 16.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_ = std::make_unique<ThreadGroup>(io_, workers, "rz-worker");
  blocking_ = std::make_unique<ThreadGroup>(
      blocking_io_, std::max<std::size_t>(1, blocking_threads), "rz-blocking");
  connections_ = std::make_unique<ThreadGroup>(connections_io_, 1, "rz-connections");
}

Runtime::~Runtime() { shutdown(); }

namespace {

// The stand-in of run_in_reactor: a reactor thread until told to stand down.
struct StandIn {
  asio::io_context* io;
  std::atomic<bool> stand_down{false};
};

// Between handlers it looks whether to stand down, at least this often.
constexpr auto kStandInLook = std::chrono::milliseconds(20);

void* stand_in_main(void* arg) {
  auto* s = static_cast<StandIn*>(arg);
  pthread_setname_np(pthread_self(), "rz-worker-in");
  while (!s->stand_down.load() && !s->io->stopped()) {
    try {
      s->io->run_one_for(kStandInLook);
    } catch (const std::exception& e) {
      spdlog::error("rz-worker-in: unhandled exception: {}", e.what());
    }
  }
  return nullptr;
}

}  // namespace

void Runtime::run_in_reactor(std::move_only_function<void()> body) {
  // A stopped context would not run the posted handler and the wait below would not end, so the
  // body runs on the caller's thread.
  if (io_.stopped()) {
    body();
    return;
  }
  StandIn stand_in{&io_};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, stand_in_main, &stand_in);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::perror("pthread_create");
    std::abort();
  }
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(io_, [&done, &body] {
    // Makes suspend_until post wake-ups instead of deferring them; a deferred one would sit in
    // this thread's own queue until body returns.
    detail::holds_reactor_thread = true;
    try {
      body();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
    detail::holds_reactor_thread = false;
  });
  // Only waits: get() could rethrow here and unwind stand_in, which lives on this stack, while its
  // thread still reads it. The exception surfaces after the join.
  finished.wait();
  stand_in.stand_down.store(true);
  pthread_join(thread, nullptr);
  finished.get();
}

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    io_work_.reset();
    blocking_work_.reset();
    connections_work_.reset();
    io_.stop();
    blocking_io_.stop();
    connections_io_.stop();
    workers_->join();
    blocking_->join();
    connections_->join();
    // What is still queued goes while every context's services are there: a
    // task's frame on one may hold sockets, timers or strands of another
    // (an MCP server's listener, a call's task state), whose services its
    // destructors reach.
    io_.drop_pending();
    connections_io_.drop_pending();
    blocking_io_.drop_pending();
  });
}

namespace background {
namespace {

// Never destroyed: a thread may still count itself out while the
// process's static objects go.
struct Census {
  std::mutex m;
  std::condition_variable ended;
  Id next = 1;
  std::size_t running = 0;
  std::vector<std::pair<Id, std::function<void()>>> listed;
};
Census& census() {
  static auto* c = new Census;
  return *c;
}

void unlist_locked(Census& c, Id id) {
  std::erase_if(c.listed, [id](const auto& e) { return e.first == id; });
}

}  // namespace

Id enter(std::function<void()> stop) {
  auto& c = census();
  std::lock_guard lock(c.m);
  Id id = c.next++;
  ++c.running;
  if (stop) c.listed.emplace_back(id, std::move(stop));
  return id;
}

void unlist(Id id) {
  auto& c = census();
  std::lock_guard lock(c.m);
  unlist_locked(c, id);
}

void leave(Id id) {
  auto& c = census();
  std::lock_guard lock(c.m);
  unlist_locked(c, id);
  --c.running;
  c.ended.notify_all();
}

bool end_all(std::chrono::milliseconds limit) {
  auto& c = census();
  std::unique_lock lock(c.m);
  // The stops run under the lock, so unlist() cannot return while one is running. An entry made
  // without a stop is not asked, only waited for.
  for (auto& [id, stop] : c.listed) stop();
  return c.ended.wait_for(lock, limit, [&] { return c.running == 0; });
}

void start_thread(std::function<void()> stop, std::move_only_function<void()> body) {
  const Id id = enter(std::move(stop));
  try {
    std::thread([id, body = std::move(body)]() mutable {
      body();
      // Unlisting first keeps a stop from reaching state that the next line destroys; body's
      // captures then go while the thread still counts, so end_all() waits for their destructors
      // too.
      unlist(id);
      body = nullptr;
      leave(id);
    }).detach();
  } catch (...) {
    // No thread will count itself out, so the entry is undone here; otherwise end_all() would wait
    // out its whole limit.
    leave(id);
    throw;
  }
}

}  // namespace background

namespace detail {
// Rethrows to recover the type, so ep must not be null.
std::string exception_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace detail

// The timer lives in the coroutine's frame. An abort ends the wait with operation_aborted, thrown
// as a system_error, which spawn turns into a cancelled outcome if the task lets it escape.
Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace rz
