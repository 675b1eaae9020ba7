// The commands behind the settings form, the onboarding step and the drive button: `save_settings`
// stores the user's cache folder, drive and switches once every check has passed; `choose_cache`
// shows the folder picker; `open_drive` opens the mounted drive; `complete_onboarding` ends the
// first-run setup and hides the window. The command bridge runs each as a task.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/desktop/settings/settings.hpp"
#include "velmora/runtime/task.hpp"
#include "velmora/webview/dialogs.hpp"
#include "velmora/win/environment.hpp"

namespace velmora::desktop {

struct Desktop;
struct Sessions;

inline constexpr std::string_view cache_picker_title = "Choose a cache folder";

// The values of the settings form; the other fields of `Settings` are kept.
struct SettingsChange {
  std::string cache_directory;
  std::string drive;
  bool read_only = false;
  bool start_with_windows = true;
  bool auto_mount = true;
};

// Applies the change under the `Desktop` mutex: refused while a mount runs, for a read/write mount
// the sign-in does not allow, while the previous cache folder holds unsaved edits, when the new
// settings do not validate, and, for a new cache folder, while temporary sessions run or left files
// behind. Then the start-up value and settings.json are written and the reconnect server and
// message forgotten. The settings in memory change only when every step succeeded.
runtime::Task<std::expected<void, std::string>> save_settings(Desktop& desktop, Sessions& sessions,
                                                              SettingsChange change,
                                                              win::Environment environment = win::Environment::process());

// Shows a folder picker titled `title` and waits until it is closed; blocks the calling thread.
using FolderPicker = std::function<std::expected<std::optional<webview::PickedFolder>, std::string>(std::string title)>;

// The picker's choice as Windows-form display text; none when cancelled. A URL is taken as a file
// URL by the Windows rules; anything else: "Choose a local folder.".
std::expected<std::optional<std::string>, std::string> pick_cache_folder(const FolderPicker& picker);

// `pick_cache_folder` on the blocking pool; takes no lock. "Could not open the folder picker."
// when the picker cannot be shown or its thread fails.
runtime::Task<std::expected<std::optional<std::string>, std::string>> choose_cache(FolderPicker picker);

// Opens the mounted drive in Explorer while the mount runs.
runtime::Task<std::expected<void, std::string>> open_drive(Desktop& desktop);

// The main window as `complete_onboarding` uses it.
struct SetupWindow {
  std::function<bool()> exists;
  std::function<std::expected<void, std::string>()> hide;
};

// Ends the first-run setup while the mount runs: `finish_onboarding`, then hides the main window.
runtime::Task<std::expected<void, std::string>> complete_onboarding(Desktop& desktop, SetupWindow window);

// The first time only: opens the drive in Explorer and saves `onboardingComplete`; the settings in
// memory change only once the file has been written.
std::expected<void, std::string> finish_onboarding(Settings& settings, std::string_view data_dir,
                                                   std::string_view drive);

// "Could not hide the setup window." for a failed hide; the window system's own text is dropped.
std::expected<void, std::string> hide_failure_text(const std::expected<void, std::string>& hidden);

}  // namespace velmora::desktop
