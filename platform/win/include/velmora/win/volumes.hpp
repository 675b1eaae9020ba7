// The Windows volume queries for a drive root (letter, ":", "\", such as D:\): drive type,
// file-system name and free space. On Linux C: is the host's root and every other letter answers
// from the drive table. Called by the cache-folder and drive rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/win/error.hpp"

namespace velmora::win {

// The values of GetDriveType.
enum class DriveType : std::uint8_t {
  unknown = 0,
  no_root_dir = 1,  // no such drive, or its root folder is missing, or the text is not a root
  removable = 2,
  fixed = 3,
  remote = 4,
  cdrom = 5,
  ramdisk = 6,
};

DriveType drive_type(std::string_view root);

// The file-system name of the volume at root (the host root's real file-system type for C:,
// the drive table's "filesystem" for other letters). Fails when the drive or its root is missing.
Result<std::string> volume_file_system_name(std::string_view root);

// Bytes free on the volume at root for the calling user.
Result<std::uint64_t> free_bytes_available(std::string_view root);

}  // namespace velmora::win
