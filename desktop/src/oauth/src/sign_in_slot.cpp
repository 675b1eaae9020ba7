#include "velmora/desktop/oauth/sign_in_slot.hpp"
#include "velmora/desktop/outcome.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view already_running_text = "A browser sign-in is already in progress.";
constexpr std::string_view cannot_start_text = "Cannot start sign-in.";
constexpr std::string_view cannot_finish_text = "Cannot finish sign-in.";
constexpr std::string_view still_finishing_text = "Still finishing browser sign-in cleanup. Please try again shortly.";

}  // namespace

std::expected<SignInGuard, std::string> begin_browser_sign_in(SignInSlot& slot) {
  std::optional<runtime::WatchReceiver<bool>> receiver;
  bool running = false;
  const bool usable = slot.locked([&] {
    if (slot.cancel_sender_) {
      running = true;
      return;
    }
    slot.cancel_sender_.emplace(false);
    receiver.emplace(slot.cancel_sender_->subscribe());
  });
  if (!usable) return failure(cannot_start_text);
  if (running) return failure(already_running_text);
  return SignInGuard(slot, std::move(*receiver));
}

void cancel_browser_sign_in(SignInSlot& slot) noexcept {
  (void)slot.locked([&] {
    if (slot.cancel_sender_) slot.cancel_sender_->send(true);
  });
}

SignInGuard::SignInGuard(SignInGuard&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), cancel_receiver_(std::move(other.cancel_receiver_)) {}

// `release_browser_sign_in`: dropping the only sender closes the cell, which wakes the receivers;
// the clean-up waiters are woken whether or not the slot was broken.
SignInGuard::~SignInGuard() {
  if (slot_ == nullptr) return;
  (void)slot_->locked([this] { slot_->cancel_sender_.reset(); });
  slot_->cleanup_notify_.notify_waiters();
}

bool SignInGuard::cancel_requested() const { return cancel_receiver_.current(); }

runtime::Task<std::expected<void, std::string>> SignInSlot::wait_until_empty() {
  for (;;) {
    // Registered before the look, so that a release between the look and the wait is not missed.
    auto registration = cleanup_notify_.register_waiter();
    bool running = false;
    if (!locked([&] { running = cancel_sender_.has_value(); })) co_return failure(cannot_finish_text);
    if (!running) co_return std::expected<void, std::string>{};
    co_await registration.wait();
  }
}

runtime::Task<std::expected<void, std::string>> wait_for_sign_in_cleanup(SignInSlot& slot,
                                                                         runtime::Clock::duration limit) {
  cancel_browser_sign_in(slot);
  auto ended = co_await runtime::with_time_limit(slot.wait_until_empty(), limit);
  if (!ended) co_return failure(still_finishing_text);
  co_return std::move(*ended);
}

}  // namespace velmora::desktop
