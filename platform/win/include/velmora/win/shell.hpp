// Asking the desktop shell to open something (ShellExecuteW): a URL with the default verb goes
// to the default browser, a folder with "explore" to the file manager. On Linux through
// the desktop's default handler for the address (GIO). Called for sign-in, licence links and the
// mounted drive.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::win {

enum class ShellVerb : std::uint8_t {
  default_verb,  // open a URL
  explore,       // open a Windows-form folder path in the file manager
};

// ShellExecuteW's result convention: a value above 32 is success; 32 or less is a failure.
inline constexpr int shell_success_threshold = 32;

// Starts the handler and returns without waiting for it.
int shell_open(std::string_view target, ShellVerb verb);

}  // namespace velmora::win
