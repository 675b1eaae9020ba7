#include <atomic>

#include <gtest/gtest.h>

#include "velmora/runtime/notify.hpp"
#include "velmora/runtime/runtime.hpp"
#include "task_testing.hpp"

namespace velmora::runtime {
namespace {

using testing::generous_limit;
using testing::short_limit;

TEST(Notify, a_signal_between_registration_and_wait_is_not_missed) {
  Runtime runtime;
  Notify notify;
  auto registration = notify.register_waiter();
  notify.notify_waiters();
  EXPECT_TRUE(runtime.block_on(with_time_limit(registration.wait(), generous_limit)).has_value());
}

TEST(Notify, a_registration_made_after_the_signal_waits_for_the_next_one) {
  Runtime runtime;
  Notify notify;
  notify.notify_waiters();
  auto late = notify.register_waiter();
  EXPECT_FALSE(runtime.block_on(with_time_limit(late.wait(), short_limit)).has_value());
  notify.notify_waiters();
  EXPECT_TRUE(runtime.block_on(with_time_limit(late.wait(), generous_limit)).has_value());
}

TEST(Notify, one_signal_wakes_every_registered_waiter) {
  Runtime runtime;
  Notify notify;
  Notify all_woken;
  std::atomic<int> woken = 0;
  constexpr int waiters = 3;
  auto test_waits = all_woken.register_waiter();
  for (int index = 0; index < waiters; ++index) {
    runtime.spawn([](Notify::Registration registration, std::atomic<int>& count, Notify& done) -> Task<void> {
      co_await registration.wait();
      if (++count == waiters) done.notify_waiters();
    }(notify.register_waiter(), woken, all_woken));
  }
  notify.notify_waiters();
  EXPECT_TRUE(runtime.block_on(with_time_limit(test_waits.wait(), generous_limit)).has_value());
  EXPECT_EQ(woken, waiters);
}

}  // namespace
}  // namespace velmora::runtime
