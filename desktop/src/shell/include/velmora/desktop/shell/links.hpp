// The command line of the desktop application: its flags and the link test for "ferrowind-mount:"
// addresses. Used by start-up, the second-instance callback and `initialize`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

// The process's arguments as Unicode text, program path first.
using Arguments = std::vector<std::string>;

inline constexpr std::string_view from_installer_flag = "--from-installer";
inline constexpr std::string_view background_flag = "--background";
inline constexpr std::string_view update_reboot_flag = "--update-reboot-required";
inline constexpr std::string_view link_prefix = "ferrowind-mount:";

// The arguments of `argv`, each turned into valid UTF-8 (ill-formed bytes become U+FFFD), so that
// an argument that is not Unicode is read without ending the process and matches no flag.
Arguments arguments_from(int argc, const char* const* argv);

// True when an element equals `flag` exactly.
bool has_flag(const Arguments& arguments, std::string_view flag);

// The link test: the element's ASCII lower-case form begins with "ferrowind-mount:".
bool passes_link_test(std::string_view argument);

// The main window stays hidden at start: "--background" or a link is present.
bool keeps_window_hidden(const Arguments& arguments);

// An element equals "--update-reboot-required".
bool has_update_reboot_flag(const Arguments& arguments);

// The first element that passes the link test, exactly as written; none when there is none.
std::optional<std::string> first_link(const Arguments& arguments);

}  // namespace velmora::desktop
