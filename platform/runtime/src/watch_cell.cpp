/*
 * Waits until the version differs from the one a receiver last saw, or until the sender is gone.
 * Several changes between two waits count as one.
 */
#include "velmora/runtime/watch_cell.hpp"

namespace velmora::runtime::detail {

Task<WatchChange> WatchCore::wait_for_change(std::uint64_t& seen) {
  for (;;) {
    // Registering before the check keeps a change that comes between the check and the wait from
    // being missed.
    auto registration = changes_.register_waiter();
    std::optional<WatchChange> outcome;
    {
      std::scoped_lock lock(mutex_);
      // Looked at before the sender, so a last change is still reported after the sender has
      // closed.
      if (version_ != seen) {
        seen = version_;
        outcome = WatchChange::changed;
      } else if (!sender_alive_) {
        outcome = WatchChange::sender_dropped;
      }
    }
    if (outcome) co_return *outcome;
    co_await registration.wait();
  }
}

std::uint64_t WatchCore::version() const {
  std::scoped_lock lock(mutex_);
  return version_;
}

void WatchCore::close_sender() {
  {
    std::scoped_lock lock(mutex_);
    sender_alive_ = false;
  }
  changes_.notify_waiters();
}

}  // namespace velmora::runtime::detail
