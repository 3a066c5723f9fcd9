// The time limit around one task (included by conn.h).
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace rz {

template <typename T>
Task<EngineResult<T>> with_time_limit(std::chrono::steady_clock::duration limit,
                                      Task<EngineResult<T>> task) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The operator cancels the loser and indexes its variant by operand order: 0 is the task, 1 the
  // timer. A task that returns an EngineError has still finished, so it wins as index 0.
  auto won = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (won.index() == 1) co_return engine_fail(EngineError::timeout());
  co_return std::move(std::get<0>(won));
}

}  // namespace rz
