// The program's entry: `app_main`, the setup hook `setup_app`, and the window, run, termination,
// tray and second-instance callbacks that `app_main` registers with the web-view framework. The
// state they share with every subsystem is in velmora/desktop/state/desktop_state.hpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmora/desktop/shell/links.hpp"

namespace velmora::webview {
class App;
class WindowEvent;
class RunEvent;
}  // namespace velmora::webview

namespace velmora::desktop {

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

// The tray menu's clicks, by item id.
void handle_menu_event(webview::App& app, std::string_view item_id);

// Starts a temporary-session opener for the first link of the command line and returns true;
// false when there is none. Does not wait for the opener.
bool handle_link_args(const webview::App& app, const Arguments& arguments);

// A later launch's command line (program path first) handed over to this instance.
void on_second_instance(webview::App& app, const Arguments& arguments, std::string_view working_folder);

}  // namespace velmora::desktop
