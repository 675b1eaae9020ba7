// One run of the update installer helper: started by the desktop application from an update
// folder with the application's process id and executable path, it launches the installer beside
// itself, reports the launch on its first output line, records the installer's outcome in
// result.txt beside itself and restarts the application once that has ended.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/win/environment.hpp"

namespace velmora::swapwright {

// The two status lines the desktop application reads.
inline constexpr std::string_view ready_line = "ready";
inline constexpr std::string_view failed_line = "failed";

inline constexpr std::string_view installer_file_name = "package.exe";
inline constexpr std::string_view result_file_name = "result.txt";

// How long the helper waits for the desktop application to end before restarting it.
inline constexpr std::chrono::milliseconds desktop_exit_limit{10'000};

struct UpdateRun {
  // Where the helper's own executable lies (its folder holds package.exe and gets result.txt).
  win::Environment environment = win::Environment::process();
  std::chrono::milliseconds desktop_exit_limit = swapwright::desktop_exit_limit;
  // Writes one status line to the desktop application.
  std::function<void(std::string_view line)> write_line;
};

// arguments: those after the program name, none for one that is not Unicode text. Never fails:
// every outcome is told through the status lines and result.txt.
void run_update(const std::vector<std::optional<std::string>>& arguments, const UpdateRun& run);

}  // namespace velmora::swapwright
