#include "velmora/desktop/shell/shell_integration.hpp"

#include "velmora/desktop/outcome.hpp"
#include "velmora/text/utf8.hpp"
#include "velmora/win/paths.hpp"
#include "velmora/win/shell.hpp"
#include "velmora/win/start_up.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view cannot_change_text = "Cannot change Windows startup settings.";
constexpr std::string_view cannot_locate_text = "Cannot locate the application.";
constexpr std::string_view invalid_path_text = "Invalid application path.";
constexpr std::string_view cannot_enable_text = "Cannot enable Windows startup.";
constexpr std::string_view cannot_disable_text = "Cannot disable Windows startup.";
constexpr std::string_view invalid_drive_text = "Invalid mounted drive letter.";
constexpr std::string_view explorer_failed_text =
    "The drive is mounted, but Explorer could not open it. Use Open drive to try again.";

bool is_ascii_letter(char character) {
  return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z');
}

// The path goes between double quotes in the value, so it must not hold one itself.
bool is_usable_executable_path(std::string_view path) {
  return text::is_valid_utf8(path) && win::is_absolute_path(path) && path.find('\0') == std::string_view::npos &&
         path.find('"') == std::string_view::npos;
}

}  // namespace

// GCC 12 warns falsely on a string literal joined to a std::string temporary (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
std::string start_up_value_data(std::string_view executable_path) {
  return "\"" + std::string(executable_path) + "\"" + std::string(start_up_arguments);
}
#pragma GCC diagnostic pop

std::expected<void, std::string> set_start_with_windows(bool enabled, const win::Environment& environment) {
  auto key = win::open_start_up_key(environment);
  if (!key) return failure(cannot_change_text);
  // Looked up in both modes: a deletion fails alike when the application cannot be found.
  auto executable = environment.executable_path();
  if (!executable) return failure(cannot_locate_text);
  if (enabled) {
    if (!is_usable_executable_path(*executable)) return failure(invalid_path_text);
    if (!key->set_value(start_up_value_name, start_up_value_data(*executable))) return failure(cannot_enable_text);
    return {};
  }
  if (!key->delete_value(start_up_value_name)) return failure(cannot_disable_text);
  return {};
}

std::expected<void, std::string> open_drive_in_explorer(std::string_view drive) {
  if (drive.size() != 2 || !is_ascii_letter(drive[0]) || drive[1] != ':') return failure(invalid_drive_text);
  std::string root{static_cast<char>(drive[0] & ~0x20), ':', '\\'};
  if (win::shell_open(root, win::ShellVerb::explore) <= win::shell_success_threshold) {
    return failure(explorer_failed_text);
  }
  return {};
}

}  // namespace velmora::desktop
