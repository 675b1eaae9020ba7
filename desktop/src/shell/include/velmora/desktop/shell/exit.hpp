// Ending the application in the normal way: `exit_sequence` ends the pending browser sign-in, the
// temporary sessions and the mount program, each in its own careful way, and only then lets the
// event loop end with exit code 0. The tray's Exit, the command `exit_app` and a request to
// terminate the process (the desktop session ending, Ctrl-C) all go through it.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/desktop/mount/mount.hpp"
#include "velmora/desktop/oauth/sign_in_slot.hpp"
#include "velmora/desktop/temporary/temporary.hpp"
#include "velmora/runtime/task.hpp"

namespace velmora::webview {
class App;
}

namespace velmora::desktop {

struct Desktop;

// The code of the exit request that ends a completed exit sequence.
inline constexpr int clean_exit_code = 0;
// The code with which a request to terminate ends the process when something could not be stopped.
inline constexpr int unclean_exit_code = 1;
// While an exit or an update hand-off already holds `stopping`, how often a request to terminate
// looks whether that one has given up.
inline constexpr std::chrono::milliseconds stop_owner_check_period{200};

// How long each step waits; tests pass short ones.
struct ExitLimits {
  runtime::Clock::duration sign_in_cleanup = sign_in_cleanup_limit;
  runtime::Clock::duration temporary_stop = temporary_stop_limit;
  runtime::Clock::duration mount_stop = mount_stop_limit;
};

// What the sequence works on besides `Desktop`.
struct ExitContext {
  std::shared_ptr<Sessions> sessions;         // none: no temporary session can be running
  std::function<void(int code)> request_exit;  // asks the event loop to end with the code
  ExitLimits limits{};
};

// The running application's temporary sessions, its exit request and the real limits.
ExitContext app_exit_context(const webview::App& app);

// Admits one stop at a time through `stopping`, then: cancels and waits for the pending browser
// sign-in, stops the temporary sessions, takes the `Desktop` mutex, forgets the server to
// reconnect, stops the mount program, sets `exiting` and asks to exit with code 0. Fails with the
// first step's sentence, and then clears `stopping` again; "The app is already stopping or
// installing an update." when another stop holds it.
runtime::Task<std::expected<void, std::string>> exit_sequence(ExitContext context, Desktop& desktop);

// Whether a request to terminate is already being handled; later ones change nothing.
struct TerminationRequests {
  std::atomic<bool> received{false};
};

// Ends the process for a request to terminate. The exit sequence runs, exit code 0. While another
// stop holds `stopping` it is left to finish, and the sequence is tried again once that one gave
// up. When the sequence fails on its own account the process ends anyway with exit code 1,
// leaving what did not stop running, as an exit never kills the mount program.
runtime::Task<void> end_on_termination(ExitContext context, std::shared_ptr<Desktop> desktop,
                                       runtime::Clock::duration check_period = stop_owner_check_period);

}  // namespace velmora::desktop
