// Update folders: one folder per update attempt under the per-user updates root, prepared with the
// verified installer and the installer helper, removed only when that is provably safe, and read
// at start-up for the result the helper left there. Called by the update state at start-up and by
// the update hand-off.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/win/environment.hpp"
#include "velmora/win/files.hpp"

namespace velmora::desktop {

inline constexpr std::string_view local_app_data_missing_text = "Cannot locate local application data.";
inline constexpr std::string_view installed_application_missing_text = "Cannot locate the installed application.";
inline constexpr std::string_view update_folder_not_created_text = "Cannot create the update download directory.";
inline constexpr std::string_view update_not_prepared_text =
    "Cannot prepare the update. Check local disk space or reinstall Ferrowind Mount.";

// The files of an update folder.
inline constexpr std::string_view installer_file_name = "package.exe";
inline constexpr std::string_view helper_file_name = "swapwright.exe";
inline constexpr std::string_view result_file_name = "result.txt";
inline constexpr std::string_view runtime_library_names[] = {"vcruntime140.dll", "vcruntime140_1.dll"};

// A folder without a result is removed at the first start at which it is at least this old.
inline constexpr std::chrono::seconds stale_update_folder_age{86'401};

// LOCALAPPDATA joined with "Ferrowind Mount" and "Updates"; nothing checks that it exists.
std::expected<std::string, std::string> updates_root(const win::Environment& environment);

// A new folder named by a random UUID under the root, holding the installer as package.exe and
// copies of swapwright.exe and the runtime libraries found beside the running executable. The
// folder and each file are created new, the files relative to the folder held open, so that
// nothing another process puts there first is written through; a name already taken fails.
std::expected<std::string, std::string> prepare_update_folder(std::string_view installer,
                                                              const win::Environment& environment);

// Removes the update folder's known files and then the folder, when the folder is a direct child
// of the root named by a UUID and is no link. Never fails; does as much as it can.
void remove_update_folder(std::string_view folder, const win::Environment& environment);

// The text of the newest readable result.txt under the root, if any. Removes every folder that
// held one and every other folder last written at least stale_update_folder_age before now. Only
// a plain root, a plain folder in it and a plain file there are read, each opened as itself: a
// link, junction or mounted folder or file may lead to a file system that never answers, and it
// runs before the window shows.
std::optional<std::string> collect_update_results(const win::Environment& environment, win::FileTime now);
std::optional<std::string> collect_update_results(const win::Environment& environment);

}  // namespace velmora::desktop
