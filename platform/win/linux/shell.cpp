#include "velmora/win/shell.hpp"

#include <memory>
#include <string>

#include <gio/gio.h>
#include <sys/stat.h>

#include "velmora/win/drive_table.hpp"

namespace velmora::win {
namespace {

// ShellExecuteW's own values: any value above 32 means success.
constexpr int shell_started = 42;
constexpr int shell_file_not_found = 2;
constexpr int shell_no_association = 31;

struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};

// The address of a Windows-form folder path, when the folder exists.
std::optional<std::string> folder_address(std::string_view folder) {
  auto host = host_path(folder);
  struct stat status {};
  if (!host || ::stat(host->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  std::unique_ptr<gchar, GFreeDeleter> address(g_filename_to_uri(host->c_str(), nullptr, nullptr));
  if (!address) return std::nullopt;
  return std::string(address.get());
}

}  // namespace

int shell_open(std::string_view target, ShellVerb verb) {
  if (target.find('\0') != std::string_view::npos) return shell_file_not_found;
  std::string address;
  if (verb == ShellVerb::explore) {
    auto folder = folder_address(target);
    if (!folder) return shell_file_not_found;
    address = *folder;
  } else {
    address = target;
    std::unique_ptr<gchar, GFreeDeleter> scheme(g_uri_parse_scheme(address.c_str()));
    if (!scheme) return shell_file_not_found;
  }
  GError* raw_error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(address.c_str(), nullptr, &raw_error);
  std::unique_ptr<GError, GErrorDeleter> error(raw_error);
  return launched ? shell_started : shell_no_association;
}

}  // namespace velmora::win
