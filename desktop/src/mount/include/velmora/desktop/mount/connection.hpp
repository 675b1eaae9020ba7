// Connecting a server and keeping it connected. `connect_server` mounts one approved server as the
// drive; `verify_access` re-reads the server list and ends a mount whose access was withdrawn;
// `connection_loop`, started once at start-up, re-checks on a schedule, notices a mount program
// that has ended, remounts the server last connected and backs off after failures. Callers hold the
// `Desktop` mutex; the loop takes it for each round that is due.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "velmora/desktop/account/account_client.hpp"
#include "velmora/desktop/mount/mount.hpp"
#include "velmora/runtime/task.hpp"
#include "velmora/win/environment.hpp"

namespace velmora::webview {
class App;
}

namespace velmora::desktop {

struct Desktop;
struct DesktopState;

// How often the loop wakes to see whether a round is due.
inline constexpr std::chrono::seconds connection_tick{1};
// How long after the last successful server list a failing one still leaves the mount alone.
inline constexpr std::chrono::seconds access_grace{300};
// How long a mount whose access was withdrawn gets to end after its input is closed before it is
// terminated.
inline constexpr std::chrono::seconds forced_stop_limit{5};
// How long a terminated mount program gets to be gone. One caught in I/O that cannot be broken off
// outlives its termination; the round must still end and release the `Desktop` mutex.
inline constexpr std::chrono::seconds terminated_exit_limit{5};

// Where the connection operations send the page's events.
struct ConnectionEvents {
  MountErrorSink mount_error;              // `mount-error`, from a running mount's event reader
  std::function<void()> connection_state;  // `connection-state`, after each due round
};

// The waits of the connection operations; tests pass short ones.
struct ConnectionLimits {
  runtime::Clock::duration tick = connection_tick;
  runtime::Clock::duration forced_stop = forced_stop_limit;
  runtime::Clock::duration terminated_exit = terminated_exit_limit;
  MountLimits mount{};
};

// Ends a mount program at once; a program that has already ended counts as ended.
using TerminateProgram = std::function<std::expected<void, std::error_code>(runtime::Child& child)>;

// What connecting and the loop use besides the shared state.
struct ConnectionContext {
  ConnectionEvents events;
  win::Environment environment = win::Environment::process();  // where the mount program lies
  ConnectionLimits limits{};
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
  // Tests stand in for a program that the system cannot end at once.
  TerminateProgram terminate = [](runtime::Child& child) { return child.terminate(); };
};

// The application's context: events to every window, this process's executable, the real limits.
ConnectionContext app_connection_context(const webview::App& app);

// Mounts the approved server `id`: its credentials, the stop of the running mount, the cache and
// drive checks, the mount program's start and readiness, then `lastServer` saved and the reconnect
// state reset. A server that is not listed or whose host breaks the rules never stops the running
// mount; from the start of the mount program on, a failure leaves `id` for the loop to retry.
runtime::Task<std::expected<void, std::string>> connect_server(const ConnectionContext& context, const Desktop& desktop,
                                                               DesktopState& state, std::string_view id);

// Lists the servers again. The mount stays while its server is listed with the same host, and
// while a failing list is within the grace after the last good one; otherwise the program is
// stopped, by force after a short wait, and the sentence says the drive is disconnected.
runtime::Task<std::expected<void, std::string>> verify_access(const ConnectionContext& context, DesktopState& state);

// One wake of the loop after its sleep: takes the `Desktop` mutex and, when a round is due, runs it,
// records its outcome in the reconnect state and then sends `connection-state`. True when a round
// was due.
runtime::Task<bool> run_connection_round(const ConnectionContext& context, Desktop& desktop);

// Wakes every tick until `exiting` is set; skips the ticks while `stopping` is set.
runtime::Task<void> connection_loop(ConnectionContext context, std::shared_ptr<Desktop> desktop);

}  // namespace velmora::desktop
