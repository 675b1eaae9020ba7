// File reading and replacing by host path, for this layer's own files (the drive table, autostart
// entries) and for the Windows-path file operations built on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "velmora/win/error.hpp"

namespace velmora::win {

// The mode of a new file, before the process's umask.
inline constexpr mode_t new_file_mode = 0666;

// Writes all bytes, resuming after partial writes.
Result<void> write_to_descriptor(int descriptor, std::string_view bytes);

// The bytes of a regular file of at most size_limit bytes (see read_file in files.hpp).
Result<std::string> read_host_file(const std::filesystem::path& path, std::uint64_t size_limit);

// Flushes the folder that holds path to the disk, so that a rename into it survives a power loss.
Result<void> flush_folder_of(const std::filesystem::path& path);

// Writes the bytes to a sibling temporary file and renames it over path, so that a reader sees
// either the old or the new content, never a part.
Result<void> replace_host_file(const std::filesystem::path& path, std::string_view bytes);

// Deletes the file; a missing file is success.
Result<void> remove_host_file(const std::filesystem::path& path);

}  // namespace velmora::win
