/*
 * Carries out the page's settings commands: saving a change, picking a cache folder, opening the
 * mounted drive and finishing the first setup. Those that touch the shared state lock it first,
 * then refuse if the application is stopping, and keep the lock until they return, so the checks
 * still hold when the change is made. Slow file work is handed to blocking threads and awaited
 * under that lock. New settings reach the file before they replace the ones in memory, so a failed
 * write leaves the running program on its old settings. Each refusal is a sentence for the caller.
 */
#include "velmora/desktop/settings/settings_commands.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "velmora/desktop/outcome.hpp"
#include "velmora/desktop/settings/cache_rules.hpp"
#include "velmora/desktop/shell/shell_integration.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "velmora/desktop/temporary/temporary.hpp"
#include "velmora/http/url.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/text/utf8.hpp"
#include "velmora/win/drive_table.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view disconnect_first_text = "Disconnect the drive before changing its settings.";
constexpr std::string_view approve_write_text =
    "Approve write access with Ferrowind before enabling a read/write mount.";
constexpr std::string_view cannot_check_previous_text = "Cannot check the previous cache.";
constexpr std::string_view previous_unsaved_edits_text =
    "Unsaved edits remain in the previous cache. Recover them before changing cache location.";
constexpr std::string_view close_sessions_text = "Close temporary sessions before changing the cache folder.";
constexpr std::string_view session_files_text =
    "Temporary session files still need attention. Recover unfinished edits before changing the cache folder.";
constexpr std::string_view picker_failed_text = "Could not open the folder picker.";
constexpr std::string_view choose_local_text = "Choose a local folder.";
constexpr std::string_view no_mount_text = "No server is mounted.";
constexpr std::string_view cannot_check_mount_text = "Cannot check mount status.";
constexpr std::string_view drive_disconnected_text = "The drive disconnected.";
constexpr std::string_view connect_first_text = "Connect a server before completing setup.";
constexpr std::string_view cannot_check_drive_text = "Cannot check the mounted drive.";
constexpr std::string_view setup_drive_disconnected_text =
    "The drive disconnected. Setup remains open so you can try again.";
constexpr std::string_view no_main_window_text = "Cannot find the main window.";
constexpr std::string_view hide_failed_text = "Could not hide the setup window.";

bool is_separator(char character) { return character == '\\' || character == '/'; }

// A path's components: its drive, its root, then its names; repeated or trailing separators and
// "." make no difference. Letter case is kept.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  if (path.size() >= 2 && path[1] == ':') {
    components.push_back(path.substr(0, 2));
    path.remove_prefix(2);
  }
  // The root is a component of its own, so that C:\cache and the drive-relative C:cache compare as
  // different. A forward slash is recorded as a backslash too, which makes both spellings equal.
  if (!path.empty() && is_separator(path.front())) components.emplace_back("\\");
  std::size_t position = 0;
  while (position < path.size()) {
    while (position < path.size() && is_separator(path[position])) ++position;
    const std::size_t start = position;
    while (position < path.size() && !is_separator(path[position])) ++position;
    const auto name = path.substr(start, position - start);
    // The name is empty when the path ends in separators. A ".." is kept as an ordinary name and
    // not resolved.
    if (!name.empty() && name != ".") components.push_back(name);
  }
  return components;
}

bool cache_folder_changed(std::string_view current, std::string_view next) {
  // Compares spelling only, without looking at the disk. Two spellings that differ in letter case
  // count as a change, which merely makes save_settings run its extra checks.
  return path_components(current) != path_components(next);
}

// Only the five members a change carries are replaced; the device id, the last server and the
// onboarding flag come through from the current settings.
Settings apply_change(Settings settings, SettingsChange change) {
  settings.cache_directory = std::move(change.cache_directory);
  settings.drive = std::move(change.drive);
  settings.read_only = change.read_only;
  settings.start_with_windows = change.start_with_windows;
  settings.auto_mount = change.auto_mount;
  return settings;
}

// Unsaved edits in a server folder of the cache folder being left; a missing folder holds none,
// and files lying directly in it are no server's.
std::expected<void, std::string> check_previous_cache(std::string_view folder) {
  if (!win::file_info(folder)) return {};
  auto entries = win::list_folder(folder);
  if (!entries) return failure(cannot_check_previous_text);
  for (const auto& entry : *entries) {
    const std::string path = win::join_path(folder, entry.name);
    const auto info = win::file_info(path);  // a link to a folder counts as a folder
    if (!info || !info->directory) continue;
    auto found = has_recovery_files(path);
    if (!found) return failure(found.error());
    // One folder with recovery files is enough to refuse, so the remaining entries are not looked
    // at.
    if (*found) return failure(previous_unsaved_edits_text);
  }
  return {};
}

// No temporary session may run or have left files under the cache folder being left.
runtime::Task<std::expected<void, std::string>> check_temporary_sessions(Sessions& sessions) {
  // The lock is held until this task returns, so the list of children cannot change between the
  // check for running sessions and the sweep of their files.
  auto children = co_await sessions.children.lock();
  // Helpers that have already exited are dropped first; otherwise a finished session would still
  // count as open below.
  prune_exited_helpers(*children);
  if (!children->empty()) co_return failure(close_sessions_text);
  // Three outcomes: an error of the sweep itself, true when files still need attention, and false
  // when nothing stands in the way.
  auto left = co_await runtime::spawn_blocking([&sessions] { return sweep_temporary_sessions(sessions); });
  if (!left) co_return failure(left.error());
  if (*left) co_return failure(session_files_text);
  co_return std::expected<void, std::string>{};
}

// Whether the mount program still runs, without waiting; `failed` when that cannot be told.
enum class MountProgram { running, ended, failed };

MountProgram mount_program_state(ActiveMount& mount) {
  // The result has two layers: the outer one tells whether the check worked, the inner one whether
  // the program has exited.
  const auto exit = mount.child.check_exit();
  if (!exit) return MountProgram::failed;
  return *exit ? MountProgram::ended : MountProgram::running;
}

}  // namespace

runtime::Task<std::expected<void, std::string>> save_settings(Desktop& desktop, Sessions& sessions,
                                                              SettingsChange change, win::Environment environment) {
  // Held to the end, across every co_await below, which keeps the references into state valid for
  // the blocking work. The lock on the session children is taken after this one.
  auto state = co_await desktop.state.lock();
  // Checked once the lock is held, because a stop may have begun while this task waited for it.
  if (auto running = ensure_running(desktop.stopping); !running) co_return failure(running.error());
  if (state->mount) co_return failure(disconnect_first_text);
  // Asked only of a signed-in account; without one the read-only choice is stored as given.
  if (state->account.authenticated && !session_allows(state->account, change.read_only)) {
    co_return failure(approve_write_text);
  }

  Settings next = apply_change(state->settings, std::move(change));
  const bool changed = cache_folder_changed(state->settings.cache_directory, next.cache_directory);
  if (changed) {
    // Looks at the folder in use now, not the new one, since edits left there would no longer be
    // found through the settings. The setting in memory still names the old folder at this point.
    auto checked = co_await runtime::spawn_blocking(
        [&previous = state->settings.cache_directory] { return check_previous_cache(previous); });
    if (!checked) co_return failure(checked.error());
  }
  // The task waits for the result, so next outlives the reference the blocking work holds to it.
  if (auto valid = co_await runtime::spawn_blocking([&next] { return validate_settings(next); }); !valid) {
    co_return failure(valid.error());
  }
  if (changed) {
    if (auto clear = co_await check_temporary_sessions(sessions); !clear) co_return failure(clear.error());
  }
  // Applied on every save, so a start-up value that was removed or points at a moved executable
  // is put right.
  if (auto applied = set_start_with_windows(next.start_with_windows, environment); !applied) {
    co_return failure(applied.error());
  }
  // The last step that can fail. The settings in memory are replaced only after it succeeds.
  auto written =
      co_await runtime::spawn_blocking([&desktop, &next] { return write_settings(desktop.data_dir, next); });
  if (!written) co_return failure(written.error());

  state->settings = std::move(next);
  clear_reconnect_texts(state->reconnect);
  co_return std::expected<void, std::string>{};
}

std::expected<std::optional<std::string>, std::string> pick_cache_folder(const FolderPicker& picker) {
  auto picked = picker(std::string(cache_picker_title));
  if (!picked) return failure(picker_failed_text);
  // A picker closed without a choice is a success with no value, which the caller can tell apart
  // from a failure.
  if (!*picked) return std::nullopt;
  const webview::PickedFolder& folder = **picked;
  if (folder.kind == webview::PickedFolder::Kind::path) {
    auto path = win::windows_path(folder.text);
    if (!path) return failure(choose_local_text);
    return text::to_valid_utf8(*path);
  }
  // Any other kind of answer is read as a URL and accepted only if it maps to a Windows file path;
  // a web address, for instance, ends in the request for a local folder.
  const auto url = http::parse_url(folder.text);
  const auto path = url ? http::windows_file_path(*url) : std::nullopt;
  if (!path) return failure(choose_local_text);
  return text::to_valid_utf8(*path);
}

runtime::Task<std::expected<std::optional<std::string>, std::string>> choose_cache(FolderPicker picker) {
  try {
    // The picker is a by-value parameter and lives in this coroutine's frame, so the reference
    // stays valid while the blocking thread uses it. An exception from that work is rethrown at
    // the co_await and caught below.
    co_return co_await runtime::spawn_blocking([&picker] { return pick_cache_folder(picker); });
  } catch (const std::exception&) {
    co_return failure(picker_failed_text);
  }
}

runtime::Task<std::expected<void, std::string>> open_drive(Desktop& desktop) {
  auto state = co_await desktop.state.lock();
  if (auto running = ensure_running(desktop.stopping); !running) co_return failure(running.error());
  if (!state->mount) co_return failure(no_mount_text);
  // An ended program stays recorded here; the snapshot and the connection loop drop it.
  switch (mount_program_state(*state->mount)) {
    case MountProgram::failed: co_return failure(cannot_check_mount_text);
    case MountProgram::ended: co_return failure(drive_disconnected_text);
    case MountProgram::running: break;
  }
  // Opens the drive recorded with the mount, not the one in the settings.
  co_return open_drive_in_explorer(state->mount->drive);
}

runtime::Task<std::expected<void, std::string>> complete_onboarding(Desktop& desktop, SetupWindow window) {
  auto state = co_await desktop.state.lock();
  if (auto running = ensure_running(desktop.stopping); !running) co_return failure(running.error());
  if (!state->mount) co_return failure(connect_first_text);
  switch (mount_program_state(*state->mount)) {
    case MountProgram::failed: co_return failure(cannot_check_drive_text);
    case MountProgram::ended: co_return failure(setup_drive_disconnected_text);
    case MountProgram::running: break;
  }
  const std::string drive = state->mount->drive;
  // Saved before the window is hidden. If hiding then fails, a repeated call finds the onboarding
  // already complete and goes straight on to the window.
  if (auto finished = finish_onboarding(state->settings, desktop.data_dir, drive); !finished) {
    co_return failure(finished.error());
  }
  if (!window.exists()) co_return failure(no_main_window_text);
  co_return hide_failure_text(window.hide());
}

std::expected<void, std::string> finish_onboarding(Settings& settings, std::string_view data_dir,
                                                   std::string_view drive) {
  if (settings.onboarding_complete) return {};
  // Opening the drive comes before the flag is written, so setup is not recorded as complete when
  // the user could not be shown the drive.
  if (auto opened = open_drive_in_explorer(drive); !opened) return failure(opened.error());
  // The flag is set on a copy, so after a failed write the caller's settings still say that
  // onboarding is open and the next attempt runs every step again.
  Settings completed = settings;
  completed.onboarding_complete = true;
  if (auto written = write_settings(data_dir, completed); !written) return failure(written.error());
  settings = std::move(completed);
  return {};
}

// Replaces whatever error the window reported with one fixed sentence; the original text is
// dropped.
std::expected<void, std::string> hide_failure_text(const std::expected<void, std::string>& hidden) {
  if (!hidden) return failure(hide_failed_text);
  return {};
}

}  // namespace velmora::desktop
