#include "installer_rules.hpp"

#include <algorithm>
#include <charconv>

#include "velmora/win/console.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::swapwright {
namespace {

constexpr std::string_view success_text = "Update installed successfully.";
constexpr std::string_view reboot_required_text = "Update installed. Windows needs a restart before mounting a drive.";
// The failure sentence around its code: "... code {code}). Run setup again; ...".
constexpr std::string_view failure_text_start = "Update installation failed (Windows installer code ";
constexpr std::string_view failure_text_end =
    "). Run setup again; saved settings and recovery files have been kept.";
constexpr std::string_view silent_parameter = "/S";
constexpr std::string_view process_id_parameter = "/UPDATEPID=";
constexpr std::string_view folder_parameter = "/D=";
// The installer reads its folder up to the end of its command line; these would cut or split it.
constexpr std::string_view forbidden_folder_characters{"\0\n\r\"", 4};

bool is_decimal_digit(char character) { return character >= '0' && character <= '9'; }

}  // namespace

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, is_decimal_digit)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_desktop_executable_path(std::string_view path) {
  return win::is_absolute_path(path) && win::last_name(path) == desktop_executable_name;
}

std::expected<std::string, ParameterRefusal> build_installer_parameters(std::uint32_t process_id,
                                                                        std::string_view installation_folder) {
  if (!win::is_unicode_text(installation_folder)) return std::unexpected(ParameterRefusal::folder_not_unicode);
  if (process_id == 0) return std::unexpected(ParameterRefusal::process_id_zero);
  if (installation_folder.find_first_of(forbidden_folder_characters) != std::string_view::npos) {
    return std::unexpected(ParameterRefusal::folder_character);
  }
  std::string parameters(silent_parameter);
  parameters.append(" ").append(process_id_parameter).append(std::to_string(process_id));
  parameters.append(" ").append(folder_parameter).append(installation_folder);
  return parameters;
}

std::string outcome_text(std::uint32_t exit_code) {
  switch (exit_code) {
    case installer_success_code:
      return std::string(success_text);
    case reboot_required_code:
      return std::string(reboot_required_text);
    default:
      return std::string(failure_text_start) + std::to_string(exit_code) + std::string(failure_text_end);
  }
}

std::vector<std::string> restart_arguments(std::uint32_t exit_code) {
  std::vector<std::string> arguments{std::string(background_flag)};
  if (exit_code == reboot_required_code) arguments.emplace_back(reboot_required_flag);
  return arguments;
}

}  // namespace velmora::swapwright
