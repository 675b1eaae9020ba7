// The update hand-off behind the command `install_update`: downloads the offered installer into
// memory and checks its signature, brings the application to a safe stop (no browser sign-in, no
// temporary sessions, the mount program stopped), prepares an update folder and starts the
// installer helper from it. Once the helper says "ready" the application ends; any failure leaves
// it running and the installed version unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "velmora/desktop/mount/mount.hpp"
#include "velmora/desktop/oauth/sign_in_slot.hpp"
#include "velmora/desktop/temporary/temporary.hpp"
#include "velmora/desktop/updates/update_checks.hpp"
#include "velmora/desktop/updates/update_state.hpp"
#include "velmora/runtime/task.hpp"
#include "velmora/win/environment.hpp"

namespace velmora::desktop {

struct Desktop;

inline constexpr std::chrono::seconds installer_download_limit{600};
// Download progress reaches the page at most this often.
inline constexpr std::chrono::milliseconds progress_event_interval{250};
// How long the helper gets to write its first line. The elevation prompt it raises falls into this
// wait, so a person has minutes to answer it; a helper silent for longer is ended, since meanwhile
// `stopping` and the `Desktop` mutex are held and neither a command nor an exit can run.
inline constexpr std::chrono::minutes helper_status_limit{5};
// How long the helper gets to end once its output has ended without "ready": the `Desktop` mutex
// is held meanwhile, so a helper that closes its output and lives on must not hold every command.
inline constexpr std::chrono::seconds helper_exit_limit{30};

inline constexpr std::string_view no_offer_text = "Check for updates first.";
inline constexpr std::string_view download_failed_text =
    "Could not download and verify the update. Nothing has been installed; try again.";
inline constexpr std::string_view session_files_left_text =
    "Temporary session files still need attention. Recover unfinished edits before installing an update.";
inline constexpr std::string_view helper_not_started_text = "Cannot start the update helper.";
inline constexpr std::string_view helper_status_unreadable_text = "Cannot read update helper status.";
inline constexpr std::string_view installer_not_started_text =
    "The installer could not start or Windows approval was cancelled. Your current installation is unchanged.";

// Decides when download progress is worth an event: at most once per interval, the first no
// earlier than one interval after the start. A clock reading earlier than the last event counts as
// no time passed.
class ProgressPace {
 public:
  ProgressPace(runtime::Clock::time_point start, runtime::Clock::duration interval)
      : last_(start), interval_(interval) {}

  // True when an event is due at `now`; `now` then becomes the time of the last event.
  bool due(runtime::Clock::time_point now);

 private:
  runtime::Clock::time_point last_;
  runtime::Clock::duration interval_;
};

// The update facility and host, and the limits of the hand-off's waits; tests pass short ones.
struct UpdateInstallSettings {
  UpdateCheckSettings check;
  // LOCALAPPDATA for the update folder, and the running executable beside which swapwright.exe lies.
  win::Environment environment = win::Environment::process();
  std::chrono::milliseconds download_limit = installer_download_limit;
  std::uint64_t download_size_limit = update::installer_size_limit;
  runtime::Clock::duration progress_interval = progress_event_interval;
  runtime::Clock::duration sign_in_cleanup = sign_in_cleanup_limit;
  runtime::Clock::duration temporary_stop = temporary_stop_limit;
  runtime::Clock::duration mount_stop = mount_stop_limit;
  runtime::Clock::duration helper_status = helper_status_limit;
  runtime::Clock::duration helper_exit = helper_exit_limit;
  std::function<runtime::Clock::time_point()> clock = [] { return runtime::Clock::now(); };
};

// What the hand-off works on.
struct HandOff {
  Updates& updates;
  EventSink events;
  Desktop& desktop;
  Sessions& sessions;
  // Asks the event loop to end with exit code 0; called once `exiting` is set.
  std::function<void()> exit_application;
};

// Installs the offer of the last check: succeeds once the helper has launched the installer and
// the application has asked to exit, or fails with one sentence, having undone its steps in
// reverse (the `Desktop` mutex released, `stopping` cleared, the update folder removed) and set
// phase error. A mount program it stopped stays stopped.
runtime::Task<std::expected<void, std::string>> install_update(HandOff hand_off, UpdateInstallSettings settings);

}  // namespace velmora::desktop
