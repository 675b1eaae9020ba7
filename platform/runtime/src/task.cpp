/*
 * Suspends a task on a timer that uses the task's own executor, so no thread is held while it
 * sleeps. A cancelled sleep throws, since use_awaitable turns an error into an exception.
 */
#include "velmora/runtime/task.hpp"

#include <boost/asio/steady_timer.hpp>

namespace velmora::runtime {

Task<Executor> current_executor() { co_return co_await boost::asio::this_coro::executor; }

Task<void> sleep_for(Clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace velmora::runtime
