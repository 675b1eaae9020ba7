#include "velmora/win/folder.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "entries.hpp"
#include "entry_name.hpp"
#include "host_files.hpp"
#include "system_error.hpp"
#include "velmora/win/drive_table.hpp"

namespace velmora::win {
namespace {

constexpr std::size_t longest_host_path = 4096;

Result<std::string> child_name(std::string_view name) {
  if (!is_entry_name(name)) return std::unexpected(Error{error_code::invalid_name});
  return std::string(name);
}

bool is_plain_folder(const FileInfo& info) { return info.directory && !info.reparse_point; }

}  // namespace

Result<Folder> Folder::open_entry(int parent, const std::string& name) {
  // O_PATH opens whatever is there, a link itself included, without acting on it or asking a
  // file system mounted there anything; what it is is then read from the descriptor, so it is
  // the opened entry's.
  FileDescriptor entry(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.valid()) return std::unexpected(last_error());
  auto info = opened_entry_info(entry.get(), parent, name);
  if (!info) return std::unexpected(info.error());
  if (!is_plain_folder(*info)) return std::unexpected(Error{error_code::directory_invalid});
  return Folder(std::move(entry));
}

Result<Folder> Folder::open(std::string_view path) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  return open_entry(AT_FDCWD, host->native());
}

Result<std::string> Folder::canonical_path() const {
  const std::string link = std::string(descriptor_paths) + std::to_string(descriptor_.get());
  std::array<char, longest_host_path + 1> target{};
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length < 0) return std::unexpected(last_error());
  if (static_cast<std::size_t>(length) >= target.size()) return std::unexpected(Error{error_code::filename_too_long});
  return windows_path(std::string(target.data(), static_cast<std::size_t>(length)));
}

Result<bool> Folder::lies_in(const Folder& parent) const {
  // Read without asking the file system: where one has been mounted over the parent meanwhile,
  // ".." is the root of that one, which may never answer.
  constexpr int without_asking = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC;
  struct statx above {};
  struct statx expected {};
  if (::statx(descriptor_.get(), "..", without_asking, STATX_INO, &above) != 0) return std::unexpected(last_error());
  if (::statx(parent.descriptor_.get(), "", without_asking | AT_EMPTY_PATH, STATX_INO, &expected) != 0) {
    return std::unexpected(last_error());
  }
  return above.stx_dev_major == expected.stx_dev_major && above.stx_dev_minor == expected.stx_dev_minor &&
         above.stx_ino == expected.stx_ino;
}

Result<std::vector<FolderEntry>> Folder::list() const {
  FileDescriptor listing(::openat(descriptor_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return std::unexpected(last_error());
  return list_entries(std::move(listing));
}

Result<FileInfo> Folder::entry_info(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  return win::entry_info(descriptor_.get(), *child, false);
}

Result<Folder> Folder::open_folder(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  return open_entry(descriptor_.get(), *child);
}

Result<File> Folder::open_exclusive(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  auto file = open_regular_entry(descriptor_.get(), *child, O_RDWR);
  if (!file) return std::unexpected(file.error());
  if (auto held = hold_exclusively(file->get()); !held) return std::unexpected(held.error());
  return FileOpener::adopt(std::move(*file));
}

Result<std::string> Folder::read_file(std::string_view name, std::uint64_t size_limit) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  auto file = open_regular_entry(descriptor_.get(), *child, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  return read_regular_file(file->get(), size_limit);
}

Result<void> Folder::delete_file(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  if (is_held_exclusively(descriptor_.get(), *child)) return std::unexpected(Error{error_code::sharing_violation});
  // unlinkat without AT_REMOVEDIR refuses a folder with EISDIR: access_denied, as DeleteFile says.
  if (::unlinkat(descriptor_.get(), child->c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> Folder::delete_file(std::string_view name, File /*held until the file is gone*/) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  if (::unlinkat(descriptor_.get(), child->c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> Folder::remove_empty_folder(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  auto info = win::entry_info(descriptor_.get(), *child, false);
  if (!info) return std::unexpected(info.error());
  if (!is_plain_folder(*info)) return std::unexpected(Error{error_code::directory_invalid});
  // A link put in its place meanwhile fails with ENOTDIR and is not followed; a folder mounted
  // on meanwhile fails with EBUSY.
  if (::unlinkat(descriptor_.get(), child->c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(folder_removal_error(errno));
  }
  return {};
}

namespace {

// What a copy takes of its source's mode: read, write and execute for each class of user.
constexpr mode_t copied_permissions = S_IRWXU | S_IRWXG | S_IRWXO;

// A new file in place of nothing: O_EXCL fails on whatever has the name, a link (dangling or not)
// included, and never opens it.
Result<File> create_child_file(int folder, const std::string& name, mode_t mode) {
  FileDescriptor file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) {
    const Error error = last_error();
    // As CreateFile with CREATE_NEW answers.
    if (error.code == error_code::already_exists) return std::unexpected(Error{error_code::file_exists});
    return std::unexpected(error);
  }
  return FileOpener::adopt(std::move(file));
}

}  // namespace

Result<Folder> Folder::open_resolved(std::string_view path) {
  auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  FileDescriptor folder(::open(host->c_str(), O_PATH | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(last_error());
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(status.st_mode)) return std::unexpected(Error{error_code::directory_invalid});
  return Folder(std::move(folder));
}

Result<FolderIdentity> Folder::identity() const {
  struct stat status {};
  if (::fstat(descriptor_.get(), &status) != 0) return std::unexpected(last_error());
  return FolderIdentity{.volume = status.st_dev, .index = status.st_ino};
}

Result<Folder> Folder::create_folder(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  if (::mkdirat(descriptor_.get(), child->c_str(), new_folder_mode) != 0) return std::unexpected(last_error());
  return open_entry(descriptor_.get(), *child);
}

Result<File> Folder::create_new(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  return create_child_file(descriptor_.get(), *child, mode_for_new(*child));
}

Result<void> Folder::copy_file(std::string_view source, std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  auto host = host_path(source);
  if (!host) return std::unexpected(host.error());
  auto from = open_regular_host_file(*host);
  if (!from) return std::unexpected(from.error());
  auto to = create_child_file(descriptor_.get(), *child, from->status.st_mode & copied_permissions);
  if (!to) return std::unexpected(to.error());
  return copy_descriptor(from->descriptor.get(), FileOpener::descriptor_of(*to));
}

Result<void> Folder::rename_entry(std::string_view name, std::string_view new_name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  auto target = child_name(new_name);
  if (!target) return std::unexpected(target.error());
  return rename_without_replacing(descriptor_.get(), *child, descriptor_.get(), *target);
}

}  // namespace velmora::win
