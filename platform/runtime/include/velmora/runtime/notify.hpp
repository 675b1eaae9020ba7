// A notification that wakes every task registered for it at the moment it is signalled. Register
// first, then look at the shared state, then wait: a signal that comes between the look and the
// wait is not missed. Used for the sign-in slot's clean-up notification.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "velmora/runtime/task.hpp"

namespace velmora::runtime {

class Notify {
 public:
  // One registration; waits for the first signal after it was made. Must not outlive its Notify.
  class Registration {
   public:
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;

    // Ends at once when the notification was signalled since registration; otherwise suspends
    // until it is. A cancelled wait throws and leaves nothing behind.
    Task<void> wait();

   private:
    friend class Notify;
    Registration(Notify& notify, std::uint64_t generation) noexcept : notify_(&notify), generation_(generation) {}
    Notify* notify_;
    std::uint64_t generation_;
  };

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  [[nodiscard]] Registration register_waiter();

  // Wakes every registration made before this call, including those not yet waiting. Never blocks.
  void notify_waiters();

 private:
  struct Waiter;
  void forget(const std::shared_ptr<Waiter>& waiter) noexcept;

  std::mutex guard_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace velmora::runtime
