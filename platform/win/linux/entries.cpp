#include "entries.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::win {
namespace {

struct FolderCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

constexpr unsigned entry_fields = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME;

// The clock's duration spans fewer years than a file's time may name (here, 1677 to 2262): a
// time outside that span becomes the clock's earliest or latest instant, so that it still lies
// in the past or the future.
FileTime file_time(const struct statx_timestamp& time) {
  using Duration = FileTime::duration;
  constexpr auto earliest = std::chrono::floor<std::chrono::seconds>(Duration::min()).count() + 1;
  constexpr auto latest = std::chrono::floor<std::chrono::seconds>(Duration::max()).count() - 1;
  if (time.tv_sec < earliest) return FileTime::min();
  if (time.tv_sec > latest) return FileTime::max();
  return FileTime(std::chrono::duration_cast<Duration>(std::chrono::seconds(time.tv_sec) +
                                                       std::chrono::nanoseconds(time.tv_nsec)));
}

// Read without asking the file system behind the entry: where one is mounted, its daemon or
// server may never answer, and a read that waits for it would wait for good. What the entry is,
// and whether it is the root of a mount, is known without it.
constexpr int without_asking = AT_STATX_DONT_SYNC;

Result<struct statx> status_of(int folder, const std::string& name, int flags, unsigned fields = entry_fields) {
  struct statx status {};
  if (name.empty()) flags |= AT_EMPTY_PATH;
  if (::statx(folder, name.c_str(), flags, fields, &status) != 0) return std::unexpected(last_error());
  return status;
}

bool on_same_device(const struct statx& one, const struct statx& other) {
  return one.stx_dev_major == other.stx_dev_major && one.stx_dev_minor == other.stx_dev_minor;
}

// The folder in which the last component of `name` is looked up, named without entering that
// entry: a walk through a mounted folder would ask its file system. A last component "." or ".."
// names a folder the path has already passed through, so its own ".." is no new question.
std::string parent_of(const std::string& name) {
  const auto separator = name.find_last_of('/');
  const std::string_view last = separator == std::string::npos ? std::string_view(name)
                                                               : std::string_view(name).substr(separator + 1);
  if (last.empty() || last == "." || last == "..") return name.empty() ? ".." : name + "/..";
  if (separator == std::string::npos) return {};  // the folder itself
  return separator == 0 ? "/" : name.substr(0, separator);
}

bool is_mount_root(const struct statx& own) {
  return (own.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (own.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Where a file system is mounted: the root of a mount (a bind mount of a folder or file of the
// same file system included), or a folder on another device than its parent. The root of
// everything, its own parent, is a drive's root rather than a mounted folder. A file's device is
// not compared: some file systems (an overlay) report the device of the layer it comes from.
bool is_mount_point(int folder, const std::string& name, const struct statx& own) {
  if (!S_ISDIR(own.stx_mode)) return is_mount_root(own);
  auto parent = status_of(folder, parent_of(name), without_asking, STATX_TYPE | STATX_INO);
  if (parent) {
    if (on_same_device(own, *parent) && own.stx_ino == parent->stx_ino) return false;
    if (!on_same_device(own, *parent)) return true;
  }
  return is_mount_root(own);
}

// An entry's metadata as Windows reports it. A link or the root of a mount is a name-surrogate
// reparse point whose own metadata is all there is: a link is never followed, so nothing of what it
// points at (which may lie in a file system that never answers) is known.
FileInfo describe(const struct statx& own, bool mount_point) {
  FileInfo info;
  info.last_write = file_time(own.stx_mtime);
  if (S_ISLNK(own.stx_mode) || mount_point) {
    info.reparse_point = true;
    info.name_surrogate = true;
  }
  info.directory = S_ISDIR(own.stx_mode);
  info.size = info.directory || info.reparse_point ? 0 : own.stx_size;
  return info;
}

}  // namespace

Result<FileInfo> entry_info(int folder, std::string_view name, bool follow_links) {
  const std::string entry(name);
  if (follow_links) {
    auto status = status_of(folder, entry, 0);
    if (!status) return std::unexpected(status.error());
    return describe(*status, false);
  }
  auto status = status_of(folder, entry, AT_SYMLINK_NOFOLLOW | without_asking);
  if (!status) return std::unexpected(status.error());
  return describe(*status, !S_ISLNK(status->stx_mode) && is_mount_point(folder, entry, *status));
}

Result<FileInfo> opened_entry_info(int entry, int folder, std::string_view name) {
  auto status = status_of(entry, {}, AT_SYMLINK_NOFOLLOW | without_asking);
  if (!status) return std::unexpected(status.error());
  return describe(*status, !S_ISLNK(status->stx_mode) && is_mount_point(folder, std::string(name), *status));
}

Result<std::vector<FolderEntry>> list_entries(FileDescriptor folder) {
  DIR* opened = ::fdopendir(folder.get());
  if (opened == nullptr) return std::unexpected(last_error());
  (void)folder.release();  // the listing owns the descriptor now
  std::unique_ptr<DIR, FolderCloser> listing(opened);
  std::vector<FolderEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(opened);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return entries;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto info = entry_info(::dirfd(opened), name, false);
    if (!info) {
      if (info.error().code == error_code::file_not_found) continue;
      return std::unexpected(info.error());
    }
    entries.push_back({std::string(name), *info});
  }
}

Result<FileDescriptor> open_regular_entry(int folder, std::string_view name, int access) {
  const std::string entry(name);
  FileDescriptor itself(::openat(folder, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!itself.valid()) return std::unexpected(last_error());
  auto status = status_of(itself.get(), {}, AT_SYMLINK_NOFOLLOW | without_asking, STATX_TYPE);
  if (!status) return std::unexpected(status.error());
  if (S_ISLNK(status->stx_mode)) return std::unexpected(Error{error_code::cant_resolve_filename});
  if (!S_ISREG(status->stx_mode) || is_mount_root(*status)) return std::unexpected(Error{error_code::access_denied});
  const std::string reopened = std::string(descriptor_paths) + std::to_string(itself.get());
  FileDescriptor file(::open(reopened.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(last_error());
  return file;
}

bool is_held_exclusively(int folder, std::string_view name) {
  auto descriptor = open_regular_entry(folder, name, O_RDONLY);
  if (!descriptor) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(descriptor->get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

Result<void> hold_exclusively(int descriptor) {
  // An open-file-description lock over the whole file stands for "no sharing": it conflicts with
  // every other such lock, in this process as in any other.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(descriptor, F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return std::unexpected(Error{error_code::sharing_violation});
    return std::unexpected(last_error());
  }
  return {};
}

Error folder_removal_error(int errno_value) {
  if (errno_value == EEXIST) errno_value = ENOTEMPTY;
  if (errno_value == ENOTDIR) return Error{error_code::directory_invalid};
  return error_from_errno(errno_value);
}

}  // namespace velmora::win
