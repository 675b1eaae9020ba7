#include "velmora/win/volumes.hpp"

#include <windows.h>

#include "path_parts.hpp"
#include "system_error.hpp"
#include "wide_text.hpp"

namespace velmora::win {
namespace {

// GetVolumeInformation writes at most this many characters of the name, its NUL included.
constexpr DWORD file_system_name_size = MAX_PATH + 1;

// The root as the volume functions take it: letter, ":", "\".
std::optional<std::wstring> volume_root(std::string_view root) {
  auto letter = drive_root_letter(root);
  if (!letter) return std::nullopt;
  return std::wstring{static_cast<wchar_t>(*letter), L':', L'\\'};
}

}  // namespace

DriveType drive_type(std::string_view root) {
  auto volume = volume_root(root);
  if (!volume) return DriveType::no_root_dir;
  return static_cast<DriveType>(::GetDriveTypeW(volume->c_str()));
}

Result<std::string> volume_file_system_name(std::string_view root) {
  auto volume = volume_root(root);
  if (!volume) return std::unexpected(Error{error_code::invalid_name});
  wchar_t name[file_system_name_size] = {};
  if (!::GetVolumeInformationW(volume->c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, file_system_name_size)) {
    return std::unexpected(last_error());
  }
  return narrow_text(name);
}

Result<std::uint64_t> free_bytes_available(std::string_view root) {
  auto volume = volume_root(root);
  if (!volume) return std::unexpected(Error{error_code::invalid_name});
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(volume->c_str(), &available, nullptr, nullptr)) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace velmora::win
