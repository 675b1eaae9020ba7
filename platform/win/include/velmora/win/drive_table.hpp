// Linux only: the mapping between Windows-form paths and host paths. C: is the host root "/"; every other
// letter is defined by the drive table: a folder (VELMORA_DRIVES_DIR, by default
// $XDG_RUNTIME_DIR/velmora-drives) holding one JSON file per letter, such as M.json =
// {"root": "/host/folder", "type": "fixed", "filesystem": "Velmora"}. Every file call of this
// layer maps its paths here; the runtime and web-view layers use it for programs and picked
// folders; the stand-in mount program writes and removes its letter's entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/win/error.hpp"
#include "velmora/win/volumes.hpp"

namespace velmora::win {

// An entry file larger than this is not read: the letter is absent.
inline constexpr std::uint64_t drive_entry_size_limit = 64 * 1024;

struct DriveEntry {
  char letter = 'C';                // upper case, never C in the table
  std::filesystem::path root;       // absolute host folder
  DriveType type = DriveType::fixed;  // fixed, removable, remote or cdrom in the table
  std::string file_system;
};

// The host path of a Windows-form path. "." and ".." are resolved as text first, as Windows
// does; "\\?\" is dropped. A relative path stays relative (separators turned into "/"); "\x"
// is taken on C:. Fails for a letter missing from the table (path_not_found), a network path
// (bad_network_path), a drive-relative path (C:x), a device path or a NUL (invalid_name).
Result<std::filesystem::path> host_path(std::string_view windows_path);

// The Windows form of an absolute host path: the letter whose table root is its longest prefix,
// else C:. Fails for a relative path or a name holding "\" (invalid_name).
Result<std::string> windows_path(const std::filesystem::path& host);

// The drive table's folder, when one can be named.
std::optional<std::filesystem::path> drive_table_folder();

// The table's entry for a letter (either case); none when absent or unreadable.
std::optional<DriveEntry> read_drive_entry(char letter);

// Writes (replacing) or removes a letter's entry; removing a missing entry succeeds.
Result<void> save_drive_entry(const DriveEntry& entry);
Result<void> remove_drive_entry(char letter);

}  // namespace velmora::win
