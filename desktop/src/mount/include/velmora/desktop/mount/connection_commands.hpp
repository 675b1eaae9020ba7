// The six commands that start, change or refresh the connection: `initialize` (once per process,
// again on the page's retry), `mount_server`, `disconnect`, `logout`, `refresh_servers` and
// `retry_revocations`. Each takes the `Desktop` mutex and holds it to its answer; they order the
// operations of the account client, the mount program control and the connection loop.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "velmora/desktop/mount/connection.hpp"
#include "velmora/runtime/task.hpp"

namespace velmora::webview {
class App;
}

namespace velmora::desktop {

struct Desktop;

inline constexpr std::string_view legacy_sign_in_text =
    "Sign in with Ferrowind in your browser to reconnect. Your settings and cached files have been kept.";

// Writes (true) or removes (false) the Windows start-up value.
using StartUpSetter = std::function<std::expected<void, std::string>(bool enabled)>;
// Shows the main window on a page and tells the page to go there.
using PageShower = std::function<void(std::string_view page)>;

// What the connection commands use besides the shared state.
struct ConnectionCommandContext {
  ConnectionContext connection;  // connecting, access checks and the mount program's limits
  StartUpSetter set_start_with_windows;
  PageShower show_page;
};

// The application's context: the connection context of the application, the real start-up value
// and the main window.
ConnectionCommandContext app_connection_command_context(const webview::App& app);

using CommandOutcome = std::expected<void, std::string>;

// Loads the saved sign-in, lists the approved server, re-applies the start-up value once setup is
// complete and, when `autoMount` is on and no update asked for a restart, mounts the last server.
// Runs once per process unless `retry`; shows page home unless the command line keeps the window
// hidden. A failure becomes the connection message and schedules the background retry.
runtime::Task<CommandOutcome> initialize(const ConnectionCommandContext& context, Desktop& desktop, bool retry);

// Checks access, then mounts the server.
runtime::Task<CommandOutcome> mount_server(const ConnectionCommandContext& context, Desktop& desktop,
                                           std::string_view server);

// Stops the mount and forgets the server everywhere, so nothing is remounted.
runtime::Task<CommandOutcome> disconnect(const ConnectionCommandContext& context, Desktop& desktop);

// Stops the mount, queues the refresh token for revocation, removes the saved sign-in and the
// start-up value, and revokes what is queued. Every step after the queue runs even when an earlier
// one of them failed; the answer is the first failure of the settings write, the start-up value,
// the stop and the revocation, in that order.
runtime::Task<CommandOutcome> logout(const ConnectionCommandContext& context, Desktop& desktop);

// Lists the servers again (also while the app is stopping).
runtime::Task<CommandOutcome> refresh_servers(const ConnectionCommandContext& context, Desktop& desktop);

// Tries again to revoke the refresh tokens still queued (also while the app is stopping).
runtime::Task<CommandOutcome> retry_revocations(Desktop& desktop);

}  // namespace velmora::desktop
