/*
 * Tests the asynchronous mutex for queue order, abandoned waits, try_lock and mutual exclusion,
 * using tasks on a real Runtime. Where a test waits for several tasks, it registers for their
 * completion before starting them, so that a signal sent early still counts.
 */
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "velmora/runtime/async_mutex.hpp"
#include "velmora/runtime/notify.hpp"
#include "velmora/runtime/runtime.hpp"
#include "task_testing.hpp"

namespace velmora::runtime {
namespace {


using testing::Finish;
using testing::let_queued_tasks_run;

// The id is recorded while the mutex is held, so the order of the ids is the order in which the
// mutex was granted.
Task<void> take_turn(AsyncMutex& mutex, int id, std::vector<int>& order, Finish& finish) {
  auto lock = co_await mutex.lock();
  order.push_back(id);
  lock.unlock();
  finish.one_done();
}

TEST(AsyncMutex, waiters_get_the_mutex_in_the_order_they_asked_for_it) {
  Runtime runtime;
  AsyncMutex mutex;
  std::vector<int> order;
  Finish finish(4);
  runtime.block_on([](AsyncMutex& m, std::vector<int>& turns, Finish& done) -> Task<void> {
    auto done_waiting = done.all_done.register_waiter();
    // Held before the waiters start, so that all four have to queue.
    auto held = co_await m.lock();
    auto executor = co_await current_executor();
    for (int id = 0; id < 4; ++id) {
      // Each waiter runs up to its queued lock() before the next one is started.
      boost::asio::co_spawn(executor, take_turn(m, id, turns, done), boost::asio::detached);
      co_await let_queued_tasks_run();
    }
    EXPECT_FALSE(m.try_lock().has_value());
    // Starts the chain: each waiter in turn records its id and unlocks, which lets the next one
    // in.
    held.unlock();
    co_await done_waiting.wait();
  }(mutex, order, finish));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncMutex, a_waiter_that_gives_up_leaves_the_queue_and_the_mutex_usable) {
  Runtime runtime;
  AsyncMutex mutex;
  runtime.block_on([](AsyncMutex& m) -> Task<void> {
    auto held = co_await m.lock();
    // The mutex stays held for the whole limit, so this lock can end only by running out of time.
    auto gave_up = co_await with_time_limit(m.lock(), testing::short_limit);
    EXPECT_FALSE(gave_up.has_value());
    held.unlock();
    // Had the abandoned waiter kept its place, the mutex would have been handed to it.
    EXPECT_TRUE(m.try_lock().has_value());
    // Asking through the queue as well shows that lock(), and not just try_lock, still works after
    // a wait was abandoned.
    auto again = co_await with_time_limit(m.lock(), testing::generous_limit);
    EXPECT_TRUE(again.has_value());
  }(mutex));
}

TEST(AsyncMutex, try_lock_fails_while_held_and_succeeds_once_released) {
  Runtime runtime;
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  first->unlock();
  EXPECT_FALSE(first->owns_lock());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, tasks_on_many_threads_never_hold_it_together) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  // A plain int, so the mutex alone protects the count.
  MutexProtected<int> counter(0);
  std::atomic<int> holders = 0;
  std::atomic<bool> overlapped = false;
  constexpr int tasks = 64;
  Finish finish(tasks);
  auto all_done = finish.all_done.register_waiter();
  for (int task = 0; task < tasks; ++task) {
    runtime.spawn([](MutexProtected<int>& value, std::atomic<int>& inside, std::atomic<bool>& overlap,
                     Finish& done) -> Task<void> {
      {
        auto guard = co_await value.lock();
        // The atomic count is separate from the mutex under test: a second task inside at the same
        // time would raise it to 2.
        if (++inside > 1) overlap = true;
        // Reading before the suspension and writing after it exposes any overlap: two tasks that
        // both read 5 would both write 6, and the total would end below 64.
        const int seen = *guard;
        co_await let_queued_tasks_run();  // suspends while holding the mutex
        *guard = seen + 1;
        --inside;
      }
      // Called after the guard's scope has ended, so once the last task reports, the final
      // try_lock finds the mutex free.
      done.one_done();
    }(counter, holders, overlapped, finish));
  }
  runtime.block_on(all_done.wait());
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(*counter.try_lock().value(), tasks);
}

}  // namespace
}  // namespace velmora::runtime
