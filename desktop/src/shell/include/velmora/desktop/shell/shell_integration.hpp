// The two small operations on the Windows shell side: the start-up value that starts the
// application hidden in the tray when the user signs in to Windows, and opening the mounted drive
// in Explorer. Called by the settings, onboarding, drive and connection commands under the
// `Desktop` mutex; they keep no state.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmora/win/environment.hpp"

namespace velmora::desktop {

// The name of the value under the per-user Run key.
inline constexpr std::string_view start_up_value_name = "FerrowindMount";
// Appended to the quoted executable path in the value's data.
inline constexpr std::string_view start_up_arguments = " --background";

// The value's data for an executable: the path in double quotes, then " --background".
std::string start_up_value_data(std::string_view executable_path);

// Writes (enabled) or deletes the start-up value for the running executable. Errors: "Cannot
// change Windows startup settings.", "Cannot locate the application.", "Invalid application
// path.", "Cannot enable Windows startup.", "Cannot disable Windows startup.". A value that is not
// there counts as deleted.
std::expected<void, std::string> set_start_with_windows(bool enabled,
                                                        const win::Environment& environment = win::Environment::process());

// Opens the drive (such as "M:") in Explorer without waiting for it. Errors: "Invalid mounted
// drive letter.", "The drive is mounted, but Explorer could not open it. Use Open drive to try
// again.".
std::expected<void, std::string> open_drive_in_explorer(std::string_view drive);

}  // namespace velmora::desktop
