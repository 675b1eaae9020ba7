// The helper's fixed rules: what its two arguments must look like, the parameters the installer
// is started with, the outcome sentence written for the installer's exit code and the command
// line the desktop application is restarted with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::swapwright {

// Exit codes of the installer with a meaning of their own.
inline constexpr std::uint32_t installer_success_code = 0;
inline constexpr std::uint32_t reboot_required_code = 3010;
// Stands in for an exit code that cannot be obtained.
inline constexpr std::uint32_t unknown_installer_code = 1603;

inline constexpr std::string_view desktop_executable_name = "VelmoraMount.exe";
inline constexpr std::string_view background_flag = "--background";
inline constexpr std::string_view reboot_required_flag = "--update-reboot-required";

// Decimal digits, optionally after one "+", with a value that fits 32 bits unsigned.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// An absolute path whose last component is exactly "VelmoraMount.exe" (case-sensitive).
bool is_desktop_executable_path(std::string_view path);

enum class ParameterRefusal : std::uint8_t {
  folder_not_unicode,
  process_id_zero,
  folder_character,  // NUL, line feed, carriage return or double quote
};

// "/S /UPDATEPID={pid} /D={dir}", the folder unquoted and last, as the installer reads it.
std::expected<std::string, ParameterRefusal> build_installer_parameters(std::uint32_t process_id,
                                                                        std::string_view installation_folder);

// The sentence result.txt holds for the installer's exit code.
std::string outcome_text(std::uint32_t exit_code);

// The arguments the desktop application is restarted with after the installer's exit code.
std::vector<std::string> restart_arguments(std::uint32_t exit_code);

}  // namespace velmora::swapwright
