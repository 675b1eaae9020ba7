#include "velmora/win/environment.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base_directories.hpp"
#include "process_environment.hpp"
#include "velmora/win/drive_table.hpp"

namespace velmora::win {
namespace {

constexpr std::string_view local_app_data_name = "LOCALAPPDATA";
constexpr std::string_view home_name = "HOME";
constexpr const char* own_executable_link = "/proc/self/exe";

}  // namespace

std::optional<std::string> process_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> Environment::variable(std::string_view name) const {
  auto value = raw_variable(name);
  if (name != local_app_data_name) return value;
  if (!value) {
    if (overrides_.contains(name)) return std::nullopt;
    auto folder = local_app_data_folder(*this);
    if (!folder) return std::nullopt;
    return *folder;
  }
  if (value->starts_with('/')) {
    auto windows_form = windows_path(*value);
    if (!windows_form) return std::nullopt;
    return *windows_form;
  }
  return value;
}

Result<std::string> own_executable_path() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink(own_executable_link, error);
  if (error) return std::unexpected(Error{error_code::file_not_found});
  return windows_path(executable);
}

std::optional<std::filesystem::path> base_directory(const Environment& environment, std::string_view variable,
                                                    std::string_view default_below_home) {
  // The base-directory rules ignore a relative value.
  if (auto value = environment.variable(variable); value && value->starts_with('/')) return *value;
  if (auto home = environment.variable(home_name); home && home->starts_with('/')) {
    return std::filesystem::path(*home) / default_below_home;
  }
  return std::nullopt;
}

Result<std::string> local_app_data_folder(const Environment& environment) {
  auto folder = base_directory(environment, data_home_variable, default_data_home);
  if (!folder) return std::unexpected(Error{error_code::path_not_found});
  return windows_path(*folder);
}

}  // namespace velmora::win
