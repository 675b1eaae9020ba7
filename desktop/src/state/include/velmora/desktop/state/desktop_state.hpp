// The state every subsystem of the desktop application shares: `Desktop` with what its mutex
// guards, the stop guard, the application events, and the few helpers with which any subsystem
// starts a task or reaches the windows. It includes no subsystem that works on it.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/desktop/account/account_client.hpp"
#include "velmora/desktop/mount/mount.hpp"
#include "velmora/desktop/mount/reconnect.hpp"
#include "velmora/desktop/oauth/sign_in_slot.hpp"
#include "velmora/desktop/settings/settings.hpp"
#include "velmora/desktop/shell/links.hpp"
#include "velmora/desktop/updates/update_state.hpp"
#include "velmora/runtime/async_mutex.hpp"
#include "velmora/runtime/task.hpp"

namespace velmora::webview {
class App;
}  // namespace velmora::webview

namespace velmora::desktop {

inline constexpr std::string_view main_window_label = "main";

// The application events; each is sent to every window.
inline constexpr std::string_view navigate_event = "navigate";                  // a page id
inline constexpr std::string_view mount_error_event = "mount-error";            // a sentence
inline constexpr std::string_view connection_state_event = "connection-state";  // null
// `update_state_event` ("update-state", an UpdateStatus) belongs to the update state.

// What the `Desktop` mutex guards.
struct DesktopState {
  AccountClient account;
  Settings settings;
  ReconnectState reconnect;
  bool initialized = false;  // set by `initialize`; the connection loop waits for it
  std::optional<ActiveMount> mount{};  // the running mount program, if any
};

// The main shared state; exactly one, owned by the framework's managed-state store.
struct Desktop {
  Desktop(std::string data_folder, DesktopState initial_state, Arguments command_line)
      : data_dir(std::move(data_folder)),
        state(std::move(initial_state)),
        arguments(std::move(command_line)) {}

  const std::string data_dir;
  runtime::MutexProtected<DesktopState> state;
  SignInSlot sign_in;                 // the one pending browser sign-in; outside the mutex
  std::atomic<bool> stopping{false};  // an exit sequence or update hand-off is under way
  std::atomic<bool> exiting{false};   // the application has asked, or is about to ask, to exit
  const Arguments arguments;          // the process's own command line, program path first
};

// The asynchronous runtime's executor, kept in the managed-state store so that callbacks on the
// main thread can start tasks.
struct TaskStarter {
  runtime::Executor executor;
};

// The application's emit to every window, as the update state sends its events.
EventSink event_sink_of(const webview::App& app);

// Starts a task nobody waits for on the application's runtime.
void start_task(const webview::App& app, runtime::Task<void> task);

// The refusal of an exit or an update hand-off while the other, or another of its kind, holds
// `stopping`.
inline constexpr std::string_view already_stopping_text = "The app is already stopping or installing an update.";

// The stop guard: fails with "The app is stopping or installing an update. Please wait." while
// `stopping` is set.
std::expected<void, std::string> ensure_running(const std::atomic<bool>& stopping);

// Shows, unminimizes and focuses window `main`, then sends `navigate` with the page id to every
// window; nothing when the window does not exist. Failures are ignored.
void show_main_window(const webview::App& app, std::string_view page);

}  // namespace velmora::desktop
