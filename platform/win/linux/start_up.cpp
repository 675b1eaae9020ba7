#include "velmora/win/start_up.hpp"

#include <system_error>

#include "base_directories.hpp"
#include "command_line.hpp"
#include "host_files.hpp"
#include "system_error.hpp"
#include "velmora/win/drive_table.hpp"

namespace velmora::win {
namespace {

constexpr std::string_view autostart_folder_name = "autostart";
constexpr std::string_view entry_extension = ".desktop";
// Characters that make an Exec argument need double quotes (freedesktop desktop entry rules).
constexpr std::string_view reserved_exec_characters = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside a quoted Exec argument.
constexpr std::string_view escaped_in_quotes = "\"`$\\";

bool is_valid_value_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string quoted_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char character : argument) {
    if (escaped_in_quotes.find(character) != std::string_view::npos) quoted += '\\';
    quoted += character;
  }
  quoted += '"';
  return quoted;
}

std::string exec_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(reserved_exec_characters) == std::string_view::npos) {
    return std::string(argument);
  }
  return quoted_exec_argument(argument);
}

// A value of the entry file: "%" doubled for the Exec field codes, then the string escapes.
std::string entry_value(std::string_view text, bool exec_field) {
  std::string escaped;
  for (char character : text) {
    switch (character) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '%':
        escaped += exec_field ? "%%" : "%";
        break;
      default:
        escaped += character;
    }
  }
  return escaped;
}

// The Exec line for a Run value's data: the program's host path, always quoted, then the
// arguments as the program would have received them on Windows.
Result<std::string> exec_line(std::string_view data) {
  ProgramAndRest command = split_program(data);
  auto program = host_path(command.program);
  if (!program) return std::unexpected(program.error());
  if (!program->is_absolute()) return std::unexpected(Error{error_code::invalid_name});
  std::string line = quoted_exec_argument(program->string());
  for (const auto& argument : split_arguments(command.rest)) line += ' ' + exec_argument(argument);
  return line;
}

}  // namespace

StartUpKey::StartUpKey(std::filesystem::path folder) : folder_(std::move(folder)) {}

Result<void> StartUpKey::set_value(std::string_view name, std::string_view data) const {
  if (!is_valid_value_name(name)) return std::unexpected(Error{error_code::invalid_name});
  auto exec = exec_line(data);
  if (!exec) return std::unexpected(exec.error());
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + entry_value(name, false) +
                      "\nExec=" + entry_value(*exec, true) + "\n";
  return replace_host_file(folder_ / (std::string(name) + std::string(entry_extension)), entry);
}

Result<void> StartUpKey::delete_value(std::string_view name) const {
  if (!is_valid_value_name(name)) return std::unexpected(Error{error_code::invalid_name});
  return remove_host_file(folder_ / (std::string(name) + std::string(entry_extension)));
}

Result<StartUpKey> open_start_up_key(const Environment& environment) {
  auto config_home = base_directory(environment, config_home_variable, default_config_home);
  if (!config_home) return std::unexpected(Error{error_code::path_not_found});
  std::filesystem::path folder = *config_home / autostart_folder_name;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error_from_errno(error.value()));
  return StartUpKey(folder);
}

}  // namespace velmora::win
