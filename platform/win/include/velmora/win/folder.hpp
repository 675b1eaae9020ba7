// A folder held open by handle, for work that must reach exactly the folder it inspected even
// while another process renames it or swaps it for a link: everything is done relative to the
// handle, and no link, junction or mounted folder is ever followed out of it. The temporary
// sessions' clean-up removes session folders this way; the update hand-off fills the folder it
// creates, and the cache migration renames a server's cache folder, the same way.
//
// On Windows the handle is CreateFileW(..., FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
// SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS |
// FILE_FLAG_OPEN_REPARSE_POINT): without delete sharing, so that no other process can move or
// remove the folder while it is held (a child folder is held the same way). Its attributes are
// then read from the handle itself (GetFileInformationByHandleEx with FileAttributeTagInfo: a
// junction or a mounted folder carries FILE_ATTRIBUTE_REPARSE_POINT); a child is opened relative
// to it (NtCreateFile with OBJECT_ATTRIBUTES.RootDirectory = the handle and
// FILE_OPEN_REPARSE_POINT), its attributes checked on that child handle, and deleted through it
// (DELETE access, then SetFileInformationByHandle with FileDispositionInfo); the listing is read
// from the handle with GetFileInformationByHandleEx (FileIdBothDirectoryInfo). Here the handle is
// a descriptor opened with O_PATH | O_NOFOLLOW, and children are reached with openat, fstatat and
// unlinkat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/win/detail/owned_descriptor.hpp"
#include "velmora/win/error.hpp"
#include "velmora/win/files.hpp"

namespace velmora::win {

// Which folder a handle holds: here the device and inode number, on Windows the volume's serial
// number and the file index. Two handles of one folder give equal values, whatever its name now.
struct FolderIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// Every operation that takes a name takes one entry's name: an empty name, ".", "..", or a name
// holding "\" or "/" fails with invalid_name before anything is touched.
class Folder {
 public:
  // Opens the folder the path names, the last component itself and never what it links to (the
  // components before it are resolved as any path's are). Anything but a plain folder there (a
  // file, a link, a junction, a mounted folder: whatever link_info reports as not a directory or
  // as a reparse point) fails with directory_invalid, as a missing one fails with not_found.
  // Its attributes are read from the handle once it is open, so they are the opened folder's.
  static Result<Folder> open(std::string_view path);

  // Where the folder is now, every link resolved, in Windows form without "\\?\": after a move
  // it names the new place (GetFinalPathNameByHandleW).
  [[nodiscard]] Result<std::string> canonical_path() const;

  // Whether the folder still lies directly in `parent`, false once another process has moved it
  // elsewhere (or exchanged it with a folder elsewhere) while it was held, which only a folder
  // held here, without share modes, allows. Here the held folder's ".." is compared with `parent`
  // by device and inode, read without asking a file system mounted over the parent meanwhile (to
  // which ".." then leads); on Windows the parent's volume and file index are compared with those
  // of the folder that the held folder's final path (GetFinalPathNameByHandleW, in its "\\?\"
  // form) now names as its parent.
  [[nodiscard]] Result<bool> lies_in(const Folder& parent) const;

  // The folder's entries as list_folder reports them, read from the handle.
  [[nodiscard]] Result<std::vector<FolderEntry>> list() const;

  // The child entry's own metadata as link_info reports it, a link or mounted folder not
  // followed (the child opened relative to the handle with FILE_OPEN_REPARSE_POINT).
  [[nodiscard]] Result<FileInfo> entry_info(std::string_view name) const;

  // Opens a child folder as open does: a link, junction or mounted folder in its place fails with
  // directory_invalid and is never entered.
  [[nodiscard]] Result<Folder> open_folder(std::string_view name) const;

  // Opens an existing child file for reading and writing with no sharing, as open_exclusive with
  // open_existing does: another process's exclusive hold fails with sharing_violation (in use).
  // A link in its place is never followed (here the open fails, and not as in use; on Windows
  // the link itself is opened, found to be a reparse point and refused with access_denied);
  // anything but a regular file fails with access_denied.
  [[nodiscard]] Result<File> open_exclusive(std::string_view name) const;

  // The bytes of a child file as read_file reads them, shared as it shares them, when the entry
  // itself is a file: a link, junction or mounted file in its place is neither followed nor asked
  // anything (here a link fails with cant_resolve_filename, anything else but a regular file with
  // access_denied; on Windows the child is opened relative to the handle with
  // FILE_OPEN_REPARSE_POINT and refused with access_denied when it is a reparse point).
  [[nodiscard]] Result<std::string> read_file(std::string_view name, std::uint64_t size_limit = default_read_limit) const;

  // Deletes a child file, or a link itself and never its target, as delete_file does: a folder
  // fails with access_denied (on Windows, as DeleteFileW, a junction or a link to a folder too), a
  // file held by an exclusive open with sharing_violation.
  [[nodiscard]] Result<void> delete_file(std::string_view name) const;

  // Deletes the child file that `held`, this folder's open_exclusive of the same name, holds; the
  // hold ends with the call. Here the file goes while it is still held, so that nothing opens it
  // between the caller's last look at where this folder lies and its removal; on Windows the
  // hold is closed first and the file deleted as delete_file does.
  [[nodiscard]] Result<void> delete_file(std::string_view name, File held) const;

  // Removes an empty child folder, as remove_empty_folder does (one that holds anything fails
  // with dir_not_empty). Anything but a plain folder in its place (a file, a link, a junction, a
  // mounted folder) fails with directory_invalid and stays; a folder on which something is
  // mounted meanwhile fails with sharing_violation, and so, on Windows, does one that a Folder of
  // its own still holds.
  [[nodiscard]] Result<void> remove_empty_folder(std::string_view name) const;

  // Opens the folder the path names with every link and junction on the way followed, the last
  // component's too (CreateFileW without FILE_FLAG_OPEN_REPARSE_POINT; here O_PATH without
  // O_NOFOLLOW): for a folder that the user may have made a link, where the folder it leads to is
  // meant. Anything but a folder there fails with directory_invalid, a missing one with not_found.
  static Result<Folder> open_resolved(std::string_view path);

  // Which folder the handle holds, read from the handle: the same value names the same folder.
  [[nodiscard]] Result<FolderIdentity> identity() const;

  // Creates a new child folder and holds it. Whatever already has the name (a folder, a file, a
  // link, dangling or not, a junction) fails with already_exists and is neither followed nor
  // reused. On Windows NtCreateFile relative to the handle with FILE_CREATE, FILE_DIRECTORY_FILE
  // and FILE_OPEN_REPARSE_POINT creates and opens it in one step; here mkdirat, then the new
  // folder is opened as open_folder opens it, so that a link put in its place meanwhile is refused
  // with directory_invalid and never entered.
  [[nodiscard]] Result<Folder> create_folder(std::string_view name) const;

  // Creates a new child file for writing, as create_new does but relative to the handle: whatever
  // already has the name (a file, a hard link to a file elsewhere, a link, dangling or not, a
  // folder) fails with file_exists and is never opened, followed or truncated. On Windows
  // NtCreateFile relative to the handle with FILE_CREATE and FILE_OPEN_REPARSE_POINT, shared for
  // reading only; here openat with O_CREAT | O_EXCL | O_NOFOLLOW and the permissions a new file
  // of that name gets from create_new.
  [[nodiscard]] Result<File> create_new(std::string_view name) const;

  // Copies the file at the path `source` (a link there followed, as CopyFile follows it) into a
  // new child file made as the member create_new makes it, so that a taken name fails with
  // file_exists before a byte is read; here the new file gets the source's permissions, less the
  // umask. Only a file on a disk is copied: a folder, pipe or device fails with access_denied. A
  // failure once the new file exists leaves it as far as it was written.
  [[nodiscard]] Result<void> copy_file(std::string_view source, std::string_view name) const;

  // Renames a child entry, whatever it is (a link or junction itself, never what it leads to), to
  // a name in the same folder that nothing has: a taken name fails with already_exists and is
  // never replaced. Here renameat2 with RENAME_NOREPLACE relative to the handle; on Windows the
  // entry opened relative to the handle with FILE_OPEN_REPARSE_POINT and DELETE access, and
  // renamed through that handle (NtSetInformationFile with FileRenameInformation, RootDirectory =
  // the folder's handle, ReplaceIfExists false).
  [[nodiscard]] Result<void> rename_entry(std::string_view name, std::string_view new_name) const;

 private:
  explicit Folder(detail::OwnedDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  static Result<Folder> open_entry(detail::NativeHandle parent, const std::string& name);

  detail::OwnedDescriptor descriptor_;
};

}  // namespace velmora::win
