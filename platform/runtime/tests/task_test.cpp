#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmora/runtime/notify.hpp"
#include "velmora/runtime/runtime.hpp"
#include "task_testing.hpp"

namespace velmora::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto forever = std::chrono::hours(24);

// Records how a task that is expected to be cancelled ended.
struct CancellableWait {
  std::atomic<bool> cancelled = false;
  std::atomic<bool> ran_past_wait = false;

  Task<void> wait(Notify::Registration registration) {
    try {
      co_await registration.wait();
    } catch (const boost::system::system_error&) {
      cancelled = true;
      throw;
    }
    ran_past_wait = true;
  }
};

struct DestroyedFlag {
  std::atomic<bool>* destroyed;
  ~DestroyedFlag() { *destroyed = true; }
};

TEST(Race, the_first_to_finish_wins_and_the_loser_is_stopped_before_race_returns) {
  Runtime runtime;
  Notify never;
  CancellableWait loser;
  auto outcome = runtime.block_on([](CancellableWait& waiting, Notify& notify) -> Task<std::variant<std::monostate, int>> {
    co_return co_await race(waiting.wait(notify.register_waiter()), []() -> Task<int> { co_return 42; }());
  }(loser, never));

  ASSERT_EQ(outcome.index(), 1u);
  EXPECT_EQ(std::get<1>(outcome), 42);
  EXPECT_TRUE(loser.cancelled);
  never.notify_waiters();
  EXPECT_FALSE(loser.ran_past_wait);
}

TEST(Race, an_exception_of_the_winner_is_rethrown) {
  Runtime runtime;
  Notify never;
  CancellableWait loser;
  auto failing = []() -> Task<int> {
    throw std::runtime_error("winner failed");
    co_return 0;
  };
  EXPECT_THROW(runtime.block_on(race(loser.wait(never.register_waiter()), failing())), std::runtime_error);
  EXPECT_TRUE(loser.cancelled);
}

TEST(Race, races_nest_and_the_outer_loser_stops_both_inner_operations) {
  Runtime runtime;
  Notify never;
  CancellableWait first;
  CancellableWait second;
  auto outcome = runtime.block_on(
      race(race(first.wait(never.register_waiter()), second.wait(never.register_waiter())), sleep_for(1ms)));
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_TRUE(first.cancelled);
  EXPECT_TRUE(second.cancelled);
}

TEST(TimeLimit, gives_the_value_in_time_and_none_when_the_limit_passes_first) {
  Runtime runtime;
  Notify never;
  CancellableWait waiting;
  EXPECT_EQ(runtime.block_on(with_time_limit([]() -> Task<int> { co_return 7; }(), forever)), std::optional<int>(7));
  EXPECT_FALSE(runtime.block_on(with_time_limit(waiting.wait(never.register_waiter()), 10ms)).has_value());
  EXPECT_TRUE(waiting.cancelled);
}

TEST(Sleep, sleep_until_a_past_instant_ends_at_once) {
  Runtime runtime;
  runtime.block_on(sleep_until(Clock::now() - 1h));
  const auto start = Clock::now();
  runtime.block_on(sleep_for(5ms));
  EXPECT_GE(Clock::now() - start, 5ms);
}

TEST(SpawnBlocking, blocking_work_leaves_the_only_worker_free_for_other_tasks) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  std::promise<void> released_by_task;
  auto released = released_by_task.get_future();
  std::promise<std::thread::id> blocking_thread;
  auto blocking_thread_id = blocking_thread.get_future();

  runtime.spawn([](std::shared_future<void> release, std::promise<std::thread::id>& thread) -> Task<void> {
    co_await spawn_blocking([&] {
      release.wait();
      thread.set_value(std::this_thread::get_id());
    });
  }(released.share(), blocking_thread));
  // The blocking work waits for this task, which needs the single worker thread to run.
  runtime.spawn([](std::promise<void>& release) -> Task<void> {
    release.set_value();
    co_return;
  }(released_by_task));

  ASSERT_EQ(blocking_thread_id.wait_for(10s), std::future_status::ready);
  EXPECT_NE(blocking_thread_id.get(), std::this_thread::get_id());
}

TEST(SpawnBlocking, gives_the_value_and_rethrows_the_exception_of_the_work) {
  Runtime runtime;
  EXPECT_EQ(runtime.block_on(spawn_blocking([] { return std::string("done"); })), "done");
  EXPECT_THROW(runtime.block_on(spawn_blocking([]() -> int { throw std::invalid_argument("bad"); })),
               std::invalid_argument);
}

TEST(Spawn, an_exception_that_ends_a_spawned_task_is_reported_by_type_only) {
  // A context run on this thread shows when the task and its report have finished.
  boost::asio::io_context context;
  spawn(context.get_executor(), []() -> Task<void> {
    throw std::runtime_error("secret-token-value");
    co_return;
  }());
  ::testing::internal::CaptureStderr();
  context.run();
  const auto report = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(report, ::testing::HasSubstr("std::runtime_error"));
  EXPECT_THAT(report, ::testing::Not(::testing::HasSubstr("secret-token-value")));
}

TEST(Spawn, a_task_ended_by_a_value_that_is_no_exception_is_reported_and_the_runtime_goes_on) {
  boost::asio::io_context context;
  spawn(context.get_executor(), []() -> Task<void> {
    throw 7;
    co_return;
  }());
  bool later_task_ran = false;
  spawn(context.get_executor(), [](bool& ran) -> Task<void> {
    ran = true;
    co_return;
  }(later_task_ran));
  ::testing::internal::CaptureStderr();
  context.run();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("an unknown type"));
  EXPECT_TRUE(later_task_ran);
}

TEST(Spawn, a_task_spawned_from_a_task_runs_beside_it) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  std::promise<void> reached;
  auto spawned_ran = runtime.block_on([](std::promise<void>& signal) -> Task<bool> {
    auto ran = signal.get_future();
    spawn(co_await current_executor(), [](std::promise<void>& resumed) -> Task<void> {
      co_await testing::let_queued_tasks_run();
      resumed.set_value();
    }(signal));
    // Holding this task's thread: the spawned task can only run if it is not queued behind it.
    co_return ran.wait_for(10s) == std::future_status::ready;
  }(reached));
  EXPECT_TRUE(spawned_ran);
}

TEST(Runtime, destruction_ends_tasks_that_never_finish_and_destroys_their_state) {
  std::atomic<bool> destroyed = false;
  Notify never;
  {
    Runtime runtime;
    std::promise<void> waiting;
    runtime.spawn([](Notify& notify, std::atomic<bool>& flag, std::promise<void>& started) -> Task<void> {
      DestroyedFlag guard{&flag};
      auto registration = notify.register_waiter();
      started.set_value();
      co_await registration.wait();
    }(never, destroyed, waiting));
    waiting.get_future().wait();
  }
  EXPECT_TRUE(destroyed);
}

TEST(Runtime, block_on_rethrows_the_exception_of_the_task) {
  Runtime runtime;
  EXPECT_THROW(runtime.block_on([]() -> Task<void> {
    throw std::logic_error("failed");
    co_return;
  }()),
               std::logic_error);
}

}  // namespace
}  // namespace velmora::runtime
