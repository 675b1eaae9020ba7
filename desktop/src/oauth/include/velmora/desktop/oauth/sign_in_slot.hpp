// The one pending browser sign-in: the slot admits one at a time, lets the window, the commands
// and the exit paths cancel it from any thread, and lets them wait until it has ended. The slot
// lives in `Desktop` as long as the application; a running sign-in holds a `SignInGuard`.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "velmora/runtime/notify.hpp"
#include "velmora/runtime/task.hpp"
#include "velmora/runtime/watch_cell.hpp"

namespace velmora::desktop {

// How long `wait_for_sign_in_cleanup` waits for a running sign-in to end after cancelling it.
inline constexpr std::chrono::seconds sign_in_cleanup_limit{120};

class SignInGuard;

class SignInSlot {
 public:
  SignInSlot() = default;
  SignInSlot(const SignInSlot&) = delete;
  SignInSlot& operator=(const SignInSlot&) = delete;

 private:
  friend class SignInGuard;
  friend std::expected<SignInGuard, std::string> begin_browser_sign_in(SignInSlot& slot);
  friend void cancel_browser_sign_in(SignInSlot& slot) noexcept;
  friend runtime::Task<std::expected<void, std::string>> wait_for_sign_in_cleanup(SignInSlot& slot,
                                                                                  runtime::Clock::duration limit);

  // Waits until no sign-in runs: "Cannot finish sign-in." when the slot is broken.
  runtime::Task<std::expected<void, std::string>> wait_until_empty();

  // Runs `step` under the slot lock. False without running it when the broken mark is set; a
  // step that throws sets the mark for good and gives false too.
  template <typename Step>
  bool locked(Step&& step) noexcept {
    std::scoped_lock lock(mutex_);
    if (broken_) return false;
    try {
      step();
      return true;
    } catch (...) {
      broken_ = true;
      return false;
    }
  }

  std::mutex mutex_;
  bool broken_ = false;
  // Present exactly while a browser sign-in runs; sending true asks it to end.
  std::optional<runtime::WatchSender<bool>> cancel_sender_;
  // Signalled each time a sign-in ends.
  runtime::Notify cleanup_notify_;
};

// What a running sign-in holds; ending it (`release_browser_sign_in`) empties the slot and wakes
// the clean-up waiters.
class SignInGuard {
 public:
  SignInGuard(SignInGuard&& other) noexcept;
  SignInGuard& operator=(SignInGuard&&) = delete;
  SignInGuard(const SignInGuard&) = delete;
  SignInGuard& operator=(const SignInGuard&) = delete;
  ~SignInGuard();

  // Whether a cancel was sent to this sign-in (reading does not count as having seen it).
  [[nodiscard]] bool cancel_requested() const;

  // The receiver side of this sign-in's cancel cell, for waiting on a cancel.
  runtime::WatchReceiver<bool>& cancel_receiver() { return cancel_receiver_; }

 private:
  friend std::expected<SignInGuard, std::string> begin_browser_sign_in(SignInSlot& slot);
  SignInGuard(SignInSlot& slot, runtime::WatchReceiver<bool> receiver) noexcept
      : slot_(&slot), cancel_receiver_(std::move(receiver)) {}

  SignInSlot* slot_;
  runtime::WatchReceiver<bool> cancel_receiver_;
};

// Takes the slot for a new sign-in with a fresh cancel value false. Fails with "A browser sign-in
// is already in progress." while one runs, or "Cannot start sign-in." when the slot is broken.
std::expected<SignInGuard, std::string> begin_browser_sign_in(SignInSlot& slot);

// Asks the running sign-in, if any, to end. Never fails; any thread.
void cancel_browser_sign_in(SignInSlot& slot) noexcept;

// Cancels the running sign-in and waits until it has ended, at most `limit`: "Still finishing
// browser sign-in cleanup. Please try again shortly." when it has not, "Cannot finish sign-in."
// when the slot is broken. Succeeds at once when none runs.
runtime::Task<std::expected<void, std::string>> wait_for_sign_in_cleanup(
    SignInSlot& slot, runtime::Clock::duration limit = sign_in_cleanup_limit);

}  // namespace velmora::desktop
