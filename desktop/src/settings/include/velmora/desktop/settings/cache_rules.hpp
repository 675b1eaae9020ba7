// The cache folder and drive rules: a mount's cache must lie on a local fixed disk that is not
// one of the mount program's own volumes and must be writable; a folder holding files with the
// extension "data" still holds unsaved edits; a server's cache moves from its earlier name to its
// id. Plain functions over the file system and the volume queries, called under the `Desktop`
// mutex by the settings command, connecting, the connection loop, sign-in and temporary sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/desktop/account/records.hpp"
#include "velmora/desktop/settings/settings.hpp"

namespace velmora::desktop {

// A drive that can hold a cache, with the bytes free for the current user.
struct LocalDrive {
  std::string path;  // a drive root, such as "D:\"
  std::uint64_t available = 0;

  friend bool operator==(const LocalDrive&, const LocalDrive&) = default;
};

// Checks the drive setting and the cache folder: it is created, resolved through links and
// substituted drives, must end on a local fixed drive other than the mount's, and must take a
// probe file. Returns the first failing rule's sentence.
std::expected<void, std::string> validate_settings(const Settings& settings);

// A drive root (such as "D:\") of a fixed drive whose file system is not one of the mount
// program's.
bool is_local_fixed_drive(std::string_view root);

// C:\ to Z:\, those `is_local_fixed_drive` accepts and whose free space can be read.
std::vector<LocalDrive> list_local_drives();

// Whether one of the folder's own entries is named with the extension "data" (a.data, a.b.data;
// not .data, a.DATA or a.data.). A folder that cannot be found holds none.
std::expected<bool, std::string> has_recovery_files(std::string_view folder);

// Renames the server's cache folder from its earlier name (the first label of its host) to its id
// inside `cache_directory`, unless that folder is missing, linked, holds unsaved edits or the new
// one exists. It is inspected and renamed relative to the cache folder held open, and the rename
// stands only when the new name then holds the folder inspected, so a link swapped in meanwhile is
// never adopted. `server_host_suffix` is the suffix every server host ends with.
std::expected<void, std::string> migrate_server_cache(std::string_view cache_directory, const Server& server,
                                                      std::string_view server_host_suffix);

}  // namespace velmora::desktop
