// The task type of the asynchronous runtime and the waiting tools every task uses: the current
// executor, sleeping, racing two operations, and running one under a time limit.
// Used by every coroutine in desktop/ and by the other platform layers.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::runtime {

// What runs tasks and I/O objects. Inside a task it is the task's own (serialised) executor.
using Executor = boost::asio::any_io_executor;

// A coroutine of the runtime: `Task<int> f() { co_return 1; }`, awaited with `co_await f()`.
template <typename T = void>
using Task = boost::asio::awaitable<T>;

// The monotonic clock every wait of the runtime is measured with.
using Clock = std::chrono::steady_clock;

// What a raced operation of type T contributes to the race's result (void becomes std::monostate).
template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The executor of the calling task; use it to open sockets, acceptors and timers on the runtime.
Task<Executor> current_executor();

// Suspends the calling task for the duration (a cancelled sleep ends early by throwing).
Task<void> sleep_for(Clock::duration duration);

// Suspends the calling task until the instant.
Task<void> sleep_until(Clock::time_point deadline);

namespace detail {

template <typename T>
Task<std::optional<RaceValue<T>>> run_for_race(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

}  // namespace detail

// Runs both operations at once. The first to finish wins: the other is cancelled and awaited
// before this returns, so nothing of the loser runs afterwards. The result's index names the
// winner. When the winner ended with an exception, that exception is rethrown here. A loser
// that ignores cancellation (blocking work, for instance) delays the return until it ends.
template <typename A, typename B>
Task<std::variant<RaceValue<A>, RaceValue<B>>> race(Task<A> first, Task<B> second) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, first_error, first_result, second_error, second_result] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, detail::run_for_race(std::move(first)), boost::asio::deferred),
          boost::asio::co_spawn(executor, detail::run_for_race(std::move(second)), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0) {
    if (first_error) std::rethrow_exception(first_error);
    co_return std::variant<RaceValue<A>, RaceValue<B>>{std::in_place_index<0>, std::move(*first_result)};
  }
  if (second_error) std::rethrow_exception(second_error);
  co_return std::variant<RaceValue<A>, RaceValue<B>>{std::in_place_index<1>, std::move(*second_result)};
}

// Runs the task with a time limit: its value when it finished in time, none when the limit passed
// first (the task is then cancelled and has ended).
template <typename T>
Task<std::optional<RaceValue<T>>> with_time_limit(Task<T> task, Clock::duration limit) {
  auto outcome = co_await race(std::move(task), sleep_for(limit));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace velmora::runtime
