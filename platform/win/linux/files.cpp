#include "velmora/win/files.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_files.hpp"
#include "system_error.hpp"
#include "velmora/win/drive_table.hpp"

namespace velmora::win {
namespace {

constexpr mode_t new_file_mode = 0666;
constexpr mode_t new_program_mode = 0777;
constexpr mode_t owner_only_file_mode = 0600;
constexpr mode_t owner_only_folder_mode = 0700;

struct FolderCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

// The clock's duration spans fewer years than a file's time may name (here, 1677 to 2262): a
// time outside that span becomes the clock's earliest or latest instant, so that it still lies
// in the past or the future.
FileTime file_time(const struct timespec& time) {
  using Duration = FileTime::duration;
  constexpr auto earliest = std::chrono::floor<std::chrono::seconds>(Duration::min()).count() + 1;
  constexpr auto latest = std::chrono::floor<std::chrono::seconds>(Duration::max()).count() - 1;
  if (time.tv_sec < earliest) return FileTime::min();
  if (time.tv_sec > latest) return FileTime::max();
  return FileTime(std::chrono::duration_cast<Duration>(std::chrono::seconds(time.tv_sec) +
                                                       std::chrono::nanoseconds(time.tv_nsec)));
}

// Metadata of the entry itself; a symbolic link is a name-surrogate reparse point that carries the
// directory attribute when it points at a folder.
Result<FileInfo> entry_info(int folder, const char* name, bool follow_links) {
  struct stat status {};
  int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(folder, name, &status, flags) != 0) return std::unexpected(last_error());
  FileInfo info;
  info.last_write = file_time(status.st_mtim);
  if (S_ISLNK(status.st_mode)) {
    struct stat target {};
    info.reparse_point = true;
    info.name_surrogate = true;
    info.directory = ::fstatat(folder, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    return info;
  }
  info.directory = S_ISDIR(status.st_mode);
  info.size = info.directory ? 0 : static_cast<std::uint64_t>(status.st_size);
  return info;
}

Result<FileInfo> path_info(std::string_view path, bool follow_links) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  return entry_info(AT_FDCWD, host->c_str(), follow_links);
}

Result<bool> is_plain_folder(const std::filesystem::path& host) {
  struct stat status {};
  if (::lstat(host.c_str(), &status) != 0) return std::unexpected(last_error());
  return S_ISDIR(status.st_mode);
}

// Renames a file over a file or a folder onto a free name, as MoveFileEx does.
Result<void> move_host_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto source_is_folder = is_plain_folder(from);
  if (!source_is_folder) return std::unexpected(source_is_folder.error());
  if (*source_is_folder) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL) return std::unexpected(last_error());
    // A file system without the no-replace flag: look first, then rename.
    struct stat target {};
    if (::lstat(to.c_str(), &target) == 0) return std::unexpected(Error{error_code::already_exists});
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }
  if (auto target_is_folder = is_plain_folder(to); target_is_folder && *target_is_folder) {
    return std::unexpected(Error{error_code::access_denied});
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// Whether a regular file is held by an exclusive open (the lock open_exclusive takes), which
// forbids deleting it as a file opened without delete sharing does on Windows.
bool is_held_exclusively(const std::filesystem::path& host) {
  struct stat status {};
  if (::lstat(host.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  FileDescriptor descriptor(::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!descriptor.valid()) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(descriptor.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace

// Opens files for the File type, whose constructor is private.
struct FileOpener {
  static Result<File> open(std::string_view path, int flags) {
    auto host = host_path(path);
    if (!host) return std::unexpected(host.error());
    return open_host(*host, flags, mode_for_new(*host));
  }

  // On Windows its name makes a file a program that whoever may read it may start: a new file
  // named *.exe gets the execute permissions beside the read permissions here.
  static mode_t mode_for_new(const std::filesystem::path& host) {
    std::string extension = host.extension().string();
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension == ".exe" ? new_program_mode : new_file_mode;
  }

  static Result<File> open_host(const std::filesystem::path& host, int flags, mode_t mode) {
    FileDescriptor descriptor(::open(host.c_str(), flags | O_CLOEXEC, mode));
    if (!descriptor.valid()) return std::unexpected(last_error());
    return File(std::move(descriptor));
  }

  static int descriptor_of(const File& file) { return file.descriptor_.get(); }
};

Result<FileInfo> link_info(std::string_view path) { return path_info(path, false); }

Result<FileInfo> file_info(std::string_view path) { return path_info(path, true); }

Result<std::vector<FolderEntry>> list_folder(std::string_view path) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  int descriptor = ::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(last_error());
  DIR* folder = ::fdopendir(descriptor);
  if (folder == nullptr) {
    Error error = last_error();
    ::close(descriptor);
    return std::unexpected(error);
  }
  std::unique_ptr<DIR, FolderCloser> owned_folder(folder);
  std::vector<FolderEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return entries;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto info = entry_info(::dirfd(folder), entry->d_name, false);
    if (!info) {
      if (info.error().code == error_code::file_not_found) continue;
      return std::unexpected(info.error());
    }
    entries.push_back({std::string(name), *info});
  }
}

Result<std::string> read_file(std::string_view path, std::uint64_t size_limit) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  return read_host_file(*host, size_limit);
}

Result<void> write_file(std::string_view path, std::string_view bytes) {
  auto file = create_or_truncate(path);
  if (!file) return std::unexpected(file.error());
  return file->write_all(bytes);
}

Result<void> create_folders(std::string_view path, Access access) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  std::error_code error;
  if (access == Access::shared) {
    std::filesystem::create_directories(*host, error);
    if (error) return std::unexpected(error_from_errno(error.value()));
    return {};
  }
  // The folder itself is made with its final permissions, never widened first.
  const std::filesystem::path parent = host->parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  if (error) return std::unexpected(error_from_errno(error.value()));
  if (::mkdir(host->c_str(), owner_only_folder_mode) == 0) return {};
  const int failure = errno;
  if (failure == EEXIST && std::filesystem::is_directory(*host, error)) return {};
  return std::unexpected(error_from_errno(failure));
}

Result<void> move_replacing(std::string_view from, std::string_view to, MoveDurability durability) {
  auto host_from = host_path(from);
  if (!host_from) return std::unexpected(host_from.error());
  auto host_to = host_path(to);
  if (!host_to) return std::unexpected(host_to.error());
  auto moved = move_host_entry(*host_from, *host_to);
  if (!moved || durability == MoveDurability::ordinary) return moved;
  return flush_folder_of(*host_to);
}

Result<void> delete_file(std::string_view path) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  if (is_held_exclusively(*host)) return std::unexpected(Error{error_code::sharing_violation});
  // unlink refuses a folder with EISDIR, which is access_denied as DeleteFile answers.
  if (::unlink(host->c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> remove_empty_folder(std::string_view path) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  if (::rmdir(host->c_str()) != 0) {
    int failure = errno;
    if (failure == EEXIST) failure = ENOTEMPTY;
    if (failure == ENOTDIR) return std::unexpected(Error{error_code::directory_invalid});
    return std::unexpected(error_from_errno(failure));
  }
  return {};
}

Result<std::string> canonical_path(std::string_view path) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(host->c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(last_error());
  return windows_path(resolved.get());
}

Result<void> copy_file(std::string_view from, std::string_view to) {
  auto host_from = host_path(from);
  if (!host_from) return std::unexpected(host_from.error());
  auto host_to = host_path(to);
  if (!host_to) return std::unexpected(host_to.error());
  std::error_code error;
  std::filesystem::copy_file(*host_from, *host_to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(error_from_errno(error.value()));
  return {};
}

Result<void> File::write_all(std::string_view bytes) { return write_to_descriptor(descriptor_.get(), bytes); }

Result<void> File::flush() {
  if (::fsync(descriptor_.get()) != 0) return std::unexpected(last_error());
  return {};
}

Result<File> create_or_truncate(std::string_view path, Access access) {
  if (access == Access::shared) return FileOpener::open(path, O_WRONLY | O_CREAT | O_TRUNC);
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  // A new file rather than the old one truncated: whoever had the old one open, or a link in its
  // place, never sees what is written now. unlink refuses a folder (access_denied, as before).
  if (::unlink(host->c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return FileOpener::open_host(*host, O_WRONLY | O_CREAT | O_EXCL, owner_only_file_mode);
}

Result<File> create_new(std::string_view path) {
  auto file = FileOpener::open(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!file && file.error().code == error_code::already_exists) return std::unexpected(Error{error_code::file_exists});
  return file;
}

Result<File> open_exclusive(std::string_view path, ExclusiveDisposition disposition) {
  int creation = disposition == ExclusiveDisposition::open_always ? O_CREAT : 0;
  auto file = FileOpener::open(path, O_RDWR | creation);
  if (!file) return file;
  // An open-file-description lock over the whole file stands for "no sharing": it conflicts with
  // every other such lock, in this process as in any other.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(FileOpener::descriptor_of(*file), F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return std::unexpected(Error{error_code::sharing_violation});
    return std::unexpected(last_error());
  }
  return file;
}

}  // namespace velmora::win
