// File reading, copying, replacing and renaming by host path or relative to a folder's descriptor,
// for this layer's own files (the drive table, autostart entries) and for the Windows-path file
// operations and the folder handle built on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "system_error.hpp"
#include "velmora/win/error.hpp"

namespace velmora::win {

// The modes of a new file and a new folder, before the process's umask.
inline constexpr mode_t new_file_mode = 0666;
inline constexpr mode_t new_folder_mode = 0777;

// The mode of a new file of this name (or path), before the umask. On Windows its name makes a
// file a program that whoever may read it may start: a new file named *.exe gets the execute
// permissions beside the read permissions here.
mode_t mode_for_new(const std::filesystem::path& name);

// A regular file opened for reading (links followed) and its status as opened. Anything else
// fails with access_denied, looked at before the open too: opening a pipe waits for a writer,
// and a device may act on being opened.
struct OpenedFile {
  FileDescriptor descriptor;
  struct stat status {};
};
Result<OpenedFile> open_regular_host_file(const std::filesystem::path& path);

// Writes everything that reading `from` gives to `to`.
Result<void> copy_descriptor(int from, int to);

// Renames `name` in `from` to `new_name` in `to` (descriptors, or AT_FDCWD with paths), the entry
// itself whatever it is, unless something has the new name: that fails with already_exists and
// stays.
Result<void> rename_without_replacing(int from, const std::string& name, int to, const std::string& new_name);

// Writes all bytes, resuming after partial writes.
Result<void> write_to_descriptor(int descriptor, std::string_view bytes);

// The bytes of a regular file of at most size_limit bytes (see read_file in files.hpp).
Result<std::string> read_host_file(const std::filesystem::path& path, std::uint64_t size_limit);
// The same for a regular file open for reading.
Result<std::string> read_regular_file(int descriptor, std::uint64_t size_limit);

// Flushes the folder that holds path to the disk, so that a rename into it survives a power loss.
Result<void> flush_folder_of(const std::filesystem::path& path);

// Writes the bytes to a sibling temporary file and renames it over path, so that a reader sees
// either the old or the new content, never a part.
Result<void> replace_host_file(const std::filesystem::path& path, std::string_view bytes);

// Deletes the file; a missing file is success.
Result<void> remove_host_file(const std::filesystem::path& path);

}  // namespace velmora::win
