// Small tools the runtime tests use to order tasks without sleeping.
#pragma once

#include <atomic>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmora/runtime/notify.hpp"
#include "velmora/runtime/task.hpp"

namespace velmora::runtime::testing {

// How long a test lets something not happen, and how long it allows for something that must.
constexpr auto short_limit = std::chrono::milliseconds(20);
constexpr auto generous_limit = std::chrono::seconds(10);

// Lets every task already queued on the calling task's executor run up to its next suspension.
inline Task<void> let_queued_tasks_run() {
  co_await boost::asio::post(co_await current_executor(), boost::asio::use_awaitable);
}

// Counts finished tasks and signals `all_done` once all of them are done.
struct Finish {
  explicit Finish(int expected) : remaining(expected) {}
  void one_done() {
    if (--remaining == 0) all_done.notify_waiters();
  }
  std::atomic<int> remaining;
  Notify all_done;
};

}  // namespace velmora::runtime::testing
