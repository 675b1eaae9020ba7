#include "velmora/win/files.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "entries.hpp"
#include "host_files.hpp"
#include "system_error.hpp"
#include "velmora/win/drive_table.hpp"

namespace velmora::win {
namespace {

constexpr mode_t owner_only_file_mode = 0600;
constexpr mode_t owner_only_folder_mode = 0700;

Result<FileInfo> path_info(std::string_view path, bool follow_links) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  return entry_info(AT_FDCWD, host->native(), follow_links);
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
  if (*source_is_folder) return rename_without_replacing(AT_FDCWD, from.native(), AT_FDCWD, to.native());
  if (auto target_is_folder = is_plain_folder(to); target_is_folder && *target_is_folder) {
    return std::unexpected(Error{error_code::access_denied});
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<File> open_host(const std::filesystem::path& host, int flags, mode_t mode) {
  FileDescriptor descriptor(::open(host.c_str(), flags | O_CLOEXEC, mode));
  if (!descriptor.valid()) return std::unexpected(last_error());
  return FileOpener::adopt(std::move(descriptor));
}

Result<File> open_path(std::string_view path, int flags) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  return open_host(*host, flags, mode_for_new(*host));
}

}  // namespace

Result<FileInfo> link_info(std::string_view path) { return path_info(path, false); }

Result<FileInfo> file_info(std::string_view path) { return path_info(path, true); }

Result<std::vector<FolderEntry>> list_folder(std::string_view path) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  FileDescriptor folder(::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(last_error());
  return list_entries(std::move(folder));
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
  if (is_held_exclusively(AT_FDCWD, host->native())) return std::unexpected(Error{error_code::sharing_violation});
  // unlink refuses a folder with EISDIR, which is access_denied as DeleteFile answers.
  if (::unlink(host->c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> remove_empty_folder(std::string_view path) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  if (::rmdir(host->c_str()) != 0) return std::unexpected(folder_removal_error(errno));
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
  if (access == Access::shared) return open_path(path, O_WRONLY | O_CREAT | O_TRUNC);
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  // A new file rather than the old one truncated: whoever had the old one open, or a link in its
  // place, never sees what is written now. unlink refuses a folder (access_denied, as before).
  if (::unlink(host->c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return open_host(*host, O_WRONLY | O_CREAT | O_EXCL, owner_only_file_mode);
}

Result<File> create_new(std::string_view path) {
  auto file = open_path(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!file && file.error().code == error_code::already_exists) return std::unexpected(Error{error_code::file_exists});
  return file;
}

Result<File> open_exclusive(std::string_view path, ExclusiveDisposition disposition) {
  int creation = disposition == ExclusiveDisposition::open_always ? O_CREAT : 0;
  auto file = open_path(path, O_RDWR | creation);
  if (!file) return file;
  if (auto held = hold_exclusively(FileOpener::descriptor_of(*file)); !held) return std::unexpected(held.error());
  return file;
}

}  // namespace velmora::win
