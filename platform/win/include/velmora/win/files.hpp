// Files and folders by Windows-form path: metadata, reading, writing, creating, moving, deleting,
// listing, canonical paths, exclusive opens and copies. Every file-system call of desktop/ and
// swapwright/ goes through here or, for work that must stay inside a folder it opened, through
// folder.hpp. Failures carry the Windows error code (error.hpp); callers turn them into their own
// sentences.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/win/detail/owned_descriptor.hpp"
#include "velmora/win/error.hpp"

namespace velmora::win {

using FileTime = std::chrono::system_clock::time_point;

struct FileInfo {
  // FILE_ATTRIBUTE_DIRECTORY. On Windows a link made for a folder carries it too; here a link is
  // never followed to learn what it points at, so it never does.
  bool directory = false;
  // FILE_ATTRIBUTE_REPARSE_POINT: here, a symbolic link, or a folder or file where a file system
  // is mounted (the root of a mount, a bind mount included, or a folder on another device than
  // its parent), as a mounted folder is on Windows. Only metadata read without following links
  // reports it, and it is read without asking the file system mounted there anything.
  bool reparse_point = false;
  // The reparse tag is a name surrogate: every symbolic link and mounted folder is (on Windows
  // IO_REPARSE_TAG_SYMLINK and IO_REPARSE_TAG_MOUNT_POINT, junctions included).
  bool name_surrogate = false;
  std::uint64_t size = 0;
  FileTime last_write;
};

// Metadata of the path's own entry, a link not followed (FILE_FLAG_OPEN_REPARSE_POINT).
Result<FileInfo> link_info(std::string_view path);
// Metadata of what the path names, links followed.
Result<FileInfo> file_info(std::string_view path);

struct FolderEntry {
  std::string name;
  FileInfo info;  // as the listing reports it: the entry's own, links not followed
};

// The folder's entries without "." and "..", in the file system's order. An entry that vanishes
// while the folder is read is left out.
Result<std::vector<FolderEntry>> list_folder(std::string_view path);

// What read_file reads at most when the caller names no limit.
inline constexpr std::uint64_t default_read_limit = 16 * 1024 * 1024;

// The whole file's bytes. Only a regular file is read (a link is followed): a folder, pipe or
// device fails with access_denied without a byte read from it, so reading never blocks on a
// pipe nor runs on without end. A file larger than size_limit fails with file_too_large, having
// read at most one byte more than the limit.
Result<std::string> read_file(std::string_view path, std::uint64_t size_limit = default_read_limit);

// Creates or truncates the file and writes the bytes in one write, without flushing.
Result<void> write_file(std::string_view path, std::string_view bytes);

// Who may open what this layer creates.
enum class Access : std::uint8_t {
  shared,      // as the system's defaults allow (on Windows, what the parent folder passes on)
  owner_only,  // the current user only, from the moment of creation: for what holds secrets
};

// Creates the folder with all missing parents; an existing folder is success. With owner_only,
// the folder itself, when this call creates it, is the current user's only (the parents it
// creates are shared); an existing folder keeps its permissions.
Result<void> create_folders(std::string_view path, Access access = Access::shared);

// How a move reaches the disk.
enum class MoveDurability : std::uint8_t {
  ordinary,
  // MOVEFILE_WRITE_THROUGH: returns once the move itself is on the disk (here: the folder that
  // holds `to` is flushed after the rename), so that a power loss cannot bring the old file
  // back. A failing flush fails the move although the new name is then already in place.
  write_through,
};

// Renames from onto to, replacing an existing file (MoveFileEx with MOVEFILE_REPLACE_EXISTING).
// A folder is never replaced: a folder source fails with already_exists when to exists, and any
// source fails with access_denied when to is a folder.
Result<void> move_replacing(std::string_view from, std::string_view to,
                            MoveDurability durability = MoveDurability::ordinary);

// Deletes a file (a link itself, never its target); a folder fails with access_denied, a file
// held by an exclusive open with sharing_violation.
Result<void> delete_file(std::string_view path);

// Removes an empty folder; one that holds anything fails with dir_not_empty (145).
Result<void> remove_empty_folder(std::string_view path);

// The final path with every link resolved, in Windows form (no "\\?\" prefix).
Result<std::string> canonical_path(std::string_view path);

// Copies the bytes and permissions of a file, replacing an existing target (CopyFile).
Result<void> copy_file(std::string_view from, std::string_view to);

// An open file, closed when dropped.
class File {
 public:

  // Writes all bytes, resuming after partial writes.
  Result<void> write_all(std::string_view bytes);
  // Flushes the file's buffers to the disk (FlushFileBuffers).
  Result<void> flush();

 private:
  friend struct FileOpener;
  explicit File(detail::OwnedDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  detail::OwnedDescriptor descriptor_;
};

// Opens for writing, creating the file or truncating an existing one; others may still read,
// write and delete it. With owner_only the file is the current user's only from its creation,
// and whatever had the name before (a file, a link) is replaced by a new file rather than
// truncated or followed, so that nobody who opened the old file reads what is written now.
Result<File> create_or_truncate(std::string_view path, Access access = Access::shared);

// Creates a new file for writing; fails with file_exists when the name is taken.
Result<File> create_new(std::string_view path);

enum class ExclusiveDisposition : std::uint8_t {
  open_existing,  // a missing file fails with file_not_found
  open_always,    // a missing file is created
};

// Opens for reading and writing with no sharing: while the returned File lives, every other
// exclusive open of the file, in any process, fails with sharing_violation (32); error.in_use()
// tells that case from every other failure.
Result<File> open_exclusive(std::string_view path, ExclusiveDisposition disposition);

}  // namespace velmora::win
