/*
 * Wakes waiting tasks by counting signals. A registration remembers the generation at which it was
 * made, notify_waiters raises the count and empties the waiting list, and wait compares the two
 * before it suspends. A signal sent between registering and waiting is therefore not lost. The
 * guard covers both the count and the list.
 */
#include "velmora/runtime/notify.hpp"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scope_exit.hpp"

namespace velmora::runtime {

// One waiting registration; the signal is a send on its channel, held when it is not receiving yet.
struct Notify::Waiter {
  explicit Waiter(const Executor& executor) : wake(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

Notify::Registration Notify::register_waiter() {
  std::scoped_lock hold(guard_);
  return Registration(*this, generation_);
}

void Notify::notify_waiters() {
  std::vector<std::shared_ptr<Waiter>> waking;
  {
    std::scoped_lock hold(guard_);
    ++generation_;
    waking.swap(waiting_);
  }
  // Sent after the guard is released, on a list this call alone holds.
  for (const auto& waiter : waking) waiter->wake.try_send(boost::system::error_code{});
}

Task<void> Notify::Registration::wait() {
  auto executor = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  bool signalled = false;
  {
    std::scoped_lock hold(notify_->guard_);
    // Registered at generation 5 and notified once, the count is 6, so the wait returns at once
    // without joining the list.
    signalled = notify_->generation_ != generation_;
    if (!signalled) notify_->waiting_.push_back(waiter);
  }
  if (signalled) co_return;
  // Also covers a wait that is cancelled or destroyed; after a normal wake the waiter has already
  // left the list and the erase finds nothing.
  ScopeExit leave_list([&] { notify_->forget(waiter); });
  co_await waiter->wake.async_receive(boost::asio::use_awaitable);
}

void Notify::forget(const std::shared_ptr<Waiter>& waiter) noexcept {
  std::scoped_lock hold(guard_);
  std::erase(waiting_, waiter);
}

}  // namespace velmora::runtime
