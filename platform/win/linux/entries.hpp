// What the path-based file operations and the folder handle share: an entry's metadata as Windows
// reports it (links and mounted folders as name-surrogate reparse points), listing a folder,
// whether a file is held by an exclusive open, taking that hold, what a failed folder removal
// answers, and constructing the File type.
#pragma once

#include <string_view>
#include <vector>

#include "system_error.hpp"
#include "velmora/win/files.hpp"

namespace velmora::win {

// Where the system shows each open descriptor: as a link, the path of what it refers to now; opened,
// that very entry again, whatever its name leads to by then.
inline constexpr std::string_view descriptor_paths = "/proc/self/fd/";

// Metadata of `name` in `folder` (a descriptor, or AT_FDCWD with a path). Without following
// links, a symbolic link and a folder or file on which a file system is mounted are
// name-surrogate reparse points, as a junction and a mounted folder are on Windows; neither the
// file system mounted there nor what a link points at is asked anything, so that one that never
// answers holds nobody up, and a link carries no directory attribute.
Result<FileInfo> entry_info(int folder, std::string_view name, bool follow_links);

// The same, links not followed, for what `entry` refers to: a descriptor opened with O_PATH |
// O_NOFOLLOW for `name` in `folder`. It is read from the descriptor, so it is the opened entry's.
Result<FileInfo> opened_entry_info(int entry, int folder, std::string_view name);

// The entries of the folder the descriptor was opened for reading, as list_folder reports them.
Result<std::vector<FolderEntry>> list_entries(FileDescriptor folder);

// Opens `name` in `folder` with `access` (O_RDONLY or O_RDWR) when the entry itself is a regular
// file: it is opened as itself first (O_PATH | O_NOFOLLOW), looked at from that descriptor without
// asking a file system mounted there, and only then opened through that descriptor, so that what
// is opened is what was looked at. A link fails with cant_resolve_filename; anything else that is
// no regular file, a file where a file system is mounted included, with access_denied.
Result<FileDescriptor> open_regular_entry(int folder, std::string_view name, int access);

// Whether `name` in `folder` is a regular file that some File from an exclusive open holds.
bool is_held_exclusively(int folder, std::string_view name);

// Takes the no-sharing hold of an open file, as the exclusive opens do.
Result<void> hold_exclusively(int descriptor);

// What RemoveDirectory answers for the errno of a failed folder removal.
Error folder_removal_error(int errno_value);

// Builds File values, whose constructor is private.
struct FileOpener {
  static File adopt(FileDescriptor descriptor) { return File(std::move(descriptor)); }
  static int descriptor_of(const File& file) { return file.descriptor_.get(); }
};

}  // namespace velmora::win
