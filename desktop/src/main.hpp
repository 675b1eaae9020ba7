// The spine of the desktop application: the process entry `app_main`, the setup hook
// `setup_app`, the shared state `Desktop` with its stop guard, and the window, run, termination,
// tray and second-instance callbacks that `app_main` registers with the web-view framework.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "links.hpp"
#include "mount.hpp"
#include "reconnect.hpp"
#include "settings.hpp"
#include "velmora/desktop/account/account_client.hpp"
#include "velmora/desktop/updates/update_checks.hpp"
#include "velmora/desktop/updates/update_state.hpp"
#include "velmora/desktop/oauth/sign_in_slot.hpp"
#include "velmora/runtime/async_mutex.hpp"
#include "velmora/runtime/task.hpp"

namespace velmora::webview {
class App;
class WindowEvent;
class RunEvent;
}  // namespace velmora::webview

namespace velmora::desktop {

inline constexpr std::string_view main_window_label = "main";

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

// The update facility's registration (the update public key, and in development builds an extra
// CA beside the system store) and the update host, from the settings of the build.
UpdateCheckSettings update_check_settings();

// Starts a task nobody waits for on the application's runtime.
void start_task(const webview::App& app, runtime::Task<void> task);

// The refusal of an exit or an update hand-off while the other, or another of its kind, holds
// `stopping`.
inline constexpr std::string_view already_stopping_text = "The app is already stopping or installing an update.";

// The stop guard: fails with "The app is stopping or installing an update. Please wait." while
// `stopping` is set.
std::expected<void, std::string> ensure_running(const std::atomic<bool>& stopping);

// The process entry; returns the process exit code.
int app_main(Arguments arguments);

// The setup hook: runs once on the main thread before the event loop handles any other event.
std::expected<void, std::string> setup_app(webview::App& app, const Arguments& arguments);

// A close request of any window hides it instead.
void handle_window_event(webview::App& app, webview::WindowEvent& event);

// The event loop may end only once `exiting` is set.
void on_run_event(webview::App& app, webview::RunEvent& event);

// The one place where a request to terminate the process arrives (the desktop session ending,
// Ctrl-C in a terminal), on the main thread: the first starts the exit sequence, which ends the
// application with exit code 0 (1 when something could not be stopped); later ones are ignored.
void on_termination_request(webview::App& app);

// Shows, unminimizes and focuses window `main`, then sends `navigate` with the page id to every
// window; nothing when the window does not exist. Failures are ignored.
void show_main_window(const webview::App& app, std::string_view page);

// The tray menu's clicks, by item id.
void handle_menu_event(webview::App& app, std::string_view item_id);

// Starts a temporary-session opener for the first link of the command line and returns true;
// false when there is none. Does not wait for the opener.
bool handle_link_args(const webview::App& app, const Arguments& arguments);

// A later launch's command line (program path first) handed over to this instance.
void on_second_instance(webview::App& app, const Arguments& arguments, std::string_view working_folder);

}  // namespace velmora::desktop
