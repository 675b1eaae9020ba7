/*
 * Tests what a watch cell's receiver reports: a send once, a send or the sender's end while it
 * waits, and an unseen send before the sender's end. One helper bounds a wait with a time limit,
 * for changes made beforehand or not at all; the other lets a waiter suspend first and then acts.
 * The tests drive both through Runtime::block_on.
 */
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "velmora/runtime/runtime.hpp"
#include "velmora/runtime/watch_cell.hpp"
#include "task_testing.hpp"

namespace velmora::runtime {
namespace {

using testing::generous_limit;
using testing::short_limit;

// An empty result means the limit passed without a change, which keeps that outcome apart from
// both WatchChange values.
Task<std::optional<WatchChange>> change_within(WatchReceiver<bool>& receiver, Clock::duration limit) {
  auto outcome = co_await with_time_limit(receiver.wait_for_change(), limit);
  if (!outcome) co_return std::nullopt;
  co_return *outcome;
}

TEST(WatchCell, a_send_before_the_wait_is_seen_once_and_reading_does_not_count_as_seeing) {
  Runtime runtime;
  WatchSender<bool> sender(false);
  auto receiver = sender.subscribe();
  EXPECT_FALSE(receiver.current());

  sender.send(true);
  EXPECT_TRUE(receiver.current());
  EXPECT_EQ(runtime.block_on(change_within(receiver, generous_limit)), WatchChange::changed);
  EXPECT_EQ(runtime.block_on(change_within(receiver, short_limit)), std::nullopt);
}

// Starts a wait for a change on the same executor, lets it suspend, then runs `act`.
template <typename Act>
Task<WatchChange> change_seen_by_a_suspended_waiter(WatchReceiver<bool>& receiver, Act act) {
  std::optional<WatchChange> seen;
  Notify finished;
  // Registered before the spawn, so this waiter exists whenever the coroutine notifies, even if
  // that is before the wait below.
  auto waiter_done = finished.register_waiter();
  // The lambda takes references as parameters instead of capturing: the closure dies with this
  // statement, while parameters live in the coroutine's frame. They refer to this function's
  // locals, which last because it waits for the notification before returning.
  boost::asio::co_spawn(
      co_await current_executor(),
      [](WatchReceiver<bool>& watched, std::optional<WatchChange>& result, Notify& done) -> Task<void> {
        result = co_await watched.wait_for_change();
        done.notify_waiters();
      }(receiver, seen, finished),
      boost::asio::detached);
  co_await testing::let_queued_tasks_run();
  act();
  co_await waiter_done.wait();
  co_return *seen;
}

TEST(WatchCell, a_waiting_receiver_is_woken_by_a_send) {
  Runtime runtime;
  WatchSender<bool> sender(false);
  auto receiver = sender.subscribe();
  auto change = runtime.block_on(change_seen_by_a_suspended_waiter(receiver, [&] { sender.send(true); }));
  EXPECT_EQ(change, WatchChange::changed);
  EXPECT_TRUE(receiver.current());
}

TEST(WatchCell, a_receiver_waiting_when_the_sender_is_dropped_is_woken) {
  Runtime runtime;
  // Held in an optional so that reset() can end the sender's life at a chosen moment.
  std::optional<WatchSender<bool>> sender(std::in_place, false);
  auto receiver = sender->subscribe();
  auto change = runtime.block_on(change_seen_by_a_suspended_waiter(receiver, [&] { sender.reset(); }));
  EXPECT_EQ(change, WatchChange::sender_dropped);
}

TEST(WatchCell, dropping_the_sender_ends_the_wait_after_any_unseen_send) {
  Runtime runtime;
  std::optional<WatchSender<bool>> sender(std::in_place, false);
  auto receiver = sender->subscribe();
  sender->send(true);
  sender.reset();
  EXPECT_EQ(runtime.block_on(change_within(receiver, generous_limit)), WatchChange::changed);
  EXPECT_EQ(runtime.block_on(change_within(receiver, generous_limit)), WatchChange::sender_dropped);
  EXPECT_TRUE(receiver.current());
}

TEST(WatchCell, a_receiver_made_after_a_send_does_not_see_it_as_a_change) {
  Runtime runtime;
  WatchSender<bool> sender(false);
  sender.send(true);
  auto late = sender.subscribe();
  EXPECT_EQ(runtime.block_on(change_within(late, short_limit)), std::nullopt);
}

}  // namespace
}  // namespace velmora::runtime
