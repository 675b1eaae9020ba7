// The names of host file systems that the volume queries give for the host root (C:).
#pragma once

#include <filesystem>
#include <string>

#include "velmora/win/error.hpp"

namespace velmora::win {

// The file-system type of the mount at the host root as the mount table names it (the last
// mount over "/" is the one in force). Where the table is missing or no entry names "/" (inside
// a changed root, such as a system being set up with debootstrap), the type the file system
// at "/" reports itself.
Result<std::string> host_root_file_system(const std::filesystem::path& mount_table);

// The type the file system holding path reports (statfs): its usual name, or for a type not
// listed here its number in hexadecimal ("0x...").
Result<std::string> own_file_system_type(const std::filesystem::path& path);

}  // namespace velmora::win
