#include "velmora/win/volumes.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "file_system_names.hpp"
#include "path_parts.hpp"
#include "system_error.hpp"
#include "velmora/win/drive_table.hpp"

namespace velmora::win {
namespace {

constexpr char host_root_letter = 'C';
constexpr const char* mount_table = "/proc/self/mounts";

bool is_folder(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The table's entry for a letter whose root folder exists: a drive that is there.
Result<DriveEntry> present_drive(char letter) {
  auto entry = read_drive_entry(letter);
  if (!entry || !is_folder(entry->root)) return std::unexpected(Error{error_code::path_not_found});
  return *entry;
}

}  // namespace

DriveType drive_type(std::string_view root) {
  auto letter = drive_root_letter(root);
  if (!letter) return DriveType::no_root_dir;
  if (*letter == host_root_letter) return DriveType::fixed;
  auto drive = present_drive(*letter);
  return drive ? drive->type : DriveType::no_root_dir;
}

Result<std::string> volume_file_system_name(std::string_view root) {
  auto letter = drive_root_letter(root);
  if (!letter) return std::unexpected(Error{error_code::invalid_name});
  if (*letter == host_root_letter) return host_root_file_system(mount_table);
  auto drive = present_drive(*letter);
  if (!drive) return std::unexpected(drive.error());
  return drive->file_system;
}

Result<std::uint64_t> free_bytes_available(std::string_view root) {
  auto letter = drive_root_letter(root);
  if (!letter) return std::unexpected(Error{error_code::invalid_name});
  std::filesystem::path folder = "/";
  if (*letter != host_root_letter) {
    auto drive = present_drive(*letter);
    if (!drive) return std::unexpected(drive.error());
    folder = drive->root;
  }
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

}  // namespace velmora::win
