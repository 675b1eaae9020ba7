// Temporary sessions: short-lived runs of the mount program opened from admin links, up to eight
// beside the normal mount. Owns the managed state `Sessions` with the tray item "Close temporary
// sessions", opening a session, reading its events, watching the running sessions, stopping them
// all, and the sweep that removes the folders of finished ones. The admin link travels only in
// the mount program's environment. Used by start-up, the tray, the second-instance callback, the
// exit sequence, the settings command and the update hand-off.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/runtime/async_mutex.hpp"
#include "velmora/runtime/child_process.hpp"
#include "velmora/runtime/line_reader.hpp"
#include "velmora/runtime/task.hpp"
#include "velmora/webview/dialogs.hpp"
#include "velmora/webview/tray.hpp"
#include "velmora/win/environment.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::webview {
class App;
}

namespace velmora::desktop {

struct Desktop;

// How often the watcher looks for sessions that have ended by themselves.
inline constexpr std::chrono::seconds temporary_watch_period{2};
// How long stopping waits for each session's program to end.
inline constexpr std::chrono::seconds temporary_stop_limit{90};
inline constexpr std::size_t temporary_session_limit = 8;

inline constexpr std::string_view close_temporary_item_id = "close-temporary";
inline constexpr std::string_view close_temporary_item_text = "Close temporary sessions";
inline constexpr std::string_view temporary_session_title = "Ferrowind Mount temporary session";
inline constexpr std::string_view sessions_unavailable_text = "Cannot locate temporary sessions.";
inline constexpr std::string_view session_limit_text = "Close an existing temporary session before opening another.";
inline constexpr std::string_view session_still_stopping_text =
    "A temporary session is still stopping. Its recovery files have been kept.";
inline constexpr std::string_view session_unchecked_text = "Cannot check the temporary session.";

// Shows a message box with an OK button, without waiting for the user.
using ShowMessage = std::function<void(webview::MessageDialog dialog)>;

// The folders that session folders are made in: ordered as paths, without duplicates. The set
// only grows. A plain mutex: held for one insertion or for one sweep, never across a wait.
struct SessionRoots {
  std::mutex mutex;
  std::set<std::string, win::PathLess> folders;
};

// The managed temporary-session state; one for the life of the process. Whoever needs the
// `Desktop` mutex too takes it first, then `children`, then the roots' mutex.
struct Sessions {
  Sessions(webview::TrayMenu tray_menu, ShowMessage show, std::set<std::string, win::PathLess> initial_roots)
      : menu(std::move(tray_menu)), show_message(std::move(show)), roots{{}, std::move(initial_roots)} {}

  webview::TrayMenu menu;  // the tray menu the close item is in while sessions run
  const webview::MenuItem close_item{std::string(close_temporary_item_id), std::string(close_temporary_item_text)};
  const ShowMessage show_message;
  // The running sessions' programs in start order, at most eight. Each owns its process and its
  // standard input; its output belongs to the session's reader. Never killed when dropped.
  runtime::MutexProtected<std::vector<runtime::Child>> children;
  SessionRoots roots;
};

// Message boxes of the running application; does nothing once the application has gone.
ShowMessage message_boxes_of(const webview::App& app);

// Builds `Sessions` with its two roots (LOCALAPPDATA\Ferrowind Mount\Sessions and the cache
// folder's .staff-sessions) and runs a first sweep, whose failure is shown in a message box.
// Fails with "Cannot locate temporary sessions." when LOCALAPPDATA is not set.
std::expected<std::shared_ptr<Sessions>, std::string> init_temporary_sessions(
    ShowMessage show_message, webview::TrayMenu menu, std::string_view cache_directory,
    const win::Environment& environment);

// The session root inside a cache folder, given to the mount program for its session folders.
std::string session_root_in(std::string_view cache_directory);

// Opens a temporary session for the link, exactly as received, under the cache folder of this
// moment; the session counts as open once its program runs. A failure is shown in a message box
// titled "Ferrowind Mount temporary session". `environment` locates the mount program.
runtime::Task<void> open_temporary_session(Desktop& desktop, Sessions& sessions, std::string link,
                                           const win::Environment& environment);

// The same for the running application, as the link scan starts it.
runtime::Task<void> open_temporary_session(webview::App app, std::string link);

// Reads one session's event lines until its output ends, skipping lines that are too long or not
// UTF-8; the first "error" event shows a message box naming the session root (never the
// program's own message). Later ones show nothing.
runtime::Task<void> read_temporary_events(ShowMessage show_message, runtime::LineReader output, std::string root);

// Every `period`: drops the sessions that have ended; when that leaves none, takes the close item
// off the menu and sweeps. Never ends.
runtime::Task<void> watch_temporary_sessions(std::shared_ptr<Sessions> sessions,
                                             runtime::Clock::duration period = temporary_watch_period);

// Removes, in place and keeping the order, the entries whose program has ended; an entry whose
// state cannot be read stays.
void prune_exited_helpers(std::vector<runtime::Child>& children);

// What stopping the sessions came to once every one of them had ended: the sweep that followed,
// with whether anything is left behind or its failure sentence.
struct SessionsStopped {
  std::expected<bool, std::string> sweep;
};

// Tells every session to stop (all of them before any wait), then waits for each in turn for at
// most `limit`. Once all have ended: empties the list, takes the close item off the menu and
// sweeps. The sweep's outcome comes with the success: a folder that cannot be swept must not keep
// an exit or an update from going on once nothing runs, while the tray still shows its sentence.
// Fails, leaving the list as it is, when a session does not end in time or cannot be checked.
runtime::Task<std::expected<SessionsStopped, std::string>> stop_temporary_sessions(
    Sessions& sessions, runtime::Clock::duration limit = temporary_stop_limit);

// The clean-up of every root in set order, under the roots' mutex: whether anything is left
// behind, or the first root's failure sentence (later roots are then not visited). Blocks.
std::expected<bool, std::string> sweep_temporary_sessions(Sessions& sessions);

}  // namespace velmora::desktop
