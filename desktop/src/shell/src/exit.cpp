#include "velmora/desktop/shell/exit.hpp"

#include <iostream>
#include <utility>

#include "velmora/desktop/state/desktop_state.hpp"
#include "velmora/webview/app.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view unclean_end_text = "Ferrowind Mount ended before everything had stopped: ";

// Clears `stopping` when the sequence that set it ends in any way but success, the task being
// dropped half-way included.
class StoppingRelease {
 public:
  explicit StoppingRelease(std::atomic<bool>& stopping) : stopping_(&stopping) {}
  StoppingRelease(const StoppingRelease&) = delete;
  StoppingRelease& operator=(const StoppingRelease&) = delete;
  ~StoppingRelease() {
    if (stopping_ != nullptr) stopping_->store(false);
  }

  void disarm() { stopping_ = nullptr; }

 private:
  std::atomic<bool>* stopping_;
};

}  // namespace

ExitContext app_exit_context(const webview::App& app) {
  return ExitContext{.sessions = app.state<Sessions>(), .request_exit = [app](int code) { app.exit(code); }};
}

runtime::Task<std::expected<void, std::string>> exit_sequence(ExitContext context, Desktop& desktop) {
  // 1. One stop at a time.
  bool was_stopping = false;
  if (!desktop.stopping.compare_exchange_strong(was_stopping, true)) {
    co_return std::unexpected(std::string(already_stopping_text));
  }
  StoppingRelease release(desktop.stopping);

  // 2. The pending browser sign-in is cancelled and has ended.
  if (auto ended = co_await wait_for_sign_in_cleanup(desktop.sign_in, context.limits.sign_in_cleanup); !ended) {
    co_return ended;
  }

  // 3. The temporary sessions, before the `Desktop` mutex as everyone takes the two. Once all have
  // ended, a sweep that fails does not hold the exit: it would fail the same way at every later
  // attempt, and the folders it could not clear stay for the next start's sweep.
  if (context.sessions) {
    if (auto stopped = co_await stop_temporary_sessions(*context.sessions, context.limits.temporary_stop); !stopped) {
      co_return std::unexpected(std::move(stopped.error()));
    }
  }

  // 4. The `Desktop` mutex, for as long as the one holding it needs.
  auto state = co_await desktop.state.lock();

  // 5. Nothing is to be remounted, whatever happens next.
  state->reconnect.server.reset();
  state->reconnect.message.reset();

  // 6. The mount program; one that does not end in time stays in the state.
  if (auto stopped = co_await stop_mount(state->mount, context.limits.mount_stop); !stopped) {
    state.unlock();
    co_return stopped;
  }

  // 7. The exit request, with the mutex held so that no command runs after the stop.
  release.disarm();
  desktop.exiting.exchange(true);
  context.request_exit(clean_exit_code);
  state.unlock();
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> end_on_termination(ExitContext context, std::shared_ptr<Desktop> desktop,
                                       runtime::Clock::duration check_period) {
  for (;;) {
    auto outcome = co_await exit_sequence(context, *desktop);
    if (outcome || desktop->exiting.load()) co_return;
    if (outcome.error() != already_stopping_text) {
      std::cerr << unclean_end_text << outcome.error() << std::endl;
      break;
    }
    co_await runtime::sleep_for(check_period);
  }
  desktop->exiting.store(true);
  context.request_exit(unclean_exit_code);
}

}  // namespace velmora::desktop
