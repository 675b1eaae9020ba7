#include "host_files.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system_error.hpp"

namespace velmora::win {
namespace {

constexpr std::string_view temporary_suffix = ".next";
constexpr std::size_t read_chunk_size = 64 * 1024;
constexpr mode_t new_program_mode = 0777;
constexpr std::string_view program_extension = ".exe";

// Reads what is there, up to the buffer's size; 0 at the end.
Result<std::size_t> read_from_descriptor(int descriptor, std::span<char> buffer) {
  while (true) {
    const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace

mode_t mode_for_new(const std::filesystem::path& name) {
  std::string extension = name.extension().string();
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return extension == program_extension ? new_program_mode : new_file_mode;
}

Result<void> write_to_descriptor(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<OpenedFile> open_regular_host_file(const std::filesystem::path& path) {
  OpenedFile file;
  if (::stat(path.c_str(), &file.status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(Error{error_code::access_denied});
  file.descriptor = FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.descriptor.valid()) return std::unexpected(last_error());
  if (::fstat(file.descriptor.get(), &file.status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(Error{error_code::access_denied});
  return file;
}

Result<std::string> read_host_file(const std::filesystem::path& path, std::uint64_t size_limit) {
  auto file = open_regular_host_file(path);
  if (!file) return std::unexpected(file.error());
  return read_regular_file(file->descriptor.get(), size_limit);
}

Result<std::string> read_regular_file(int descriptor, std::uint64_t size_limit) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::unexpected(last_error());
  if (static_cast<std::uint64_t>(status.st_size) > size_limit) return std::unexpected(Error{error_code::file_too_large});

  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  std::string chunk(read_chunk_size, '\0');
  while (true) {
    // One byte past the limit is enough to know the file is too large (its size may have lied).
    const std::uint64_t room = size_limit - content.size();
    const std::size_t wanted = room >= read_chunk_size ? read_chunk_size : static_cast<std::size_t>(room) + 1;
    auto count = read_from_descriptor(descriptor, std::span(chunk).first(wanted));
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return content;
    if (*count > room) return std::unexpected(Error{error_code::file_too_large});
    content.append(chunk.data(), *count);
  }
}

Result<void> copy_descriptor(int from, int to) {
  std::string chunk(read_chunk_size, '\0');
  while (true) {
    auto count = read_from_descriptor(from, chunk);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return {};
    if (auto written = write_to_descriptor(to, std::string_view(chunk).substr(0, *count)); !written) return written;
  }
}

Result<void> flush_folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptor.valid()) return std::unexpected(last_error());
  if (::fsync(descriptor.get()) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> replace_host_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary = path;
  temporary += temporary_suffix;
  {
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_file_mode));
    if (!file.valid()) return std::unexpected(last_error());
    if (auto written = write_to_descriptor(file.get(), bytes); !written) {
      ::unlink(temporary.c_str());
      return written;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Error error = last_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

Result<void> remove_host_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

Result<void> rename_without_replacing(int from, const std::string& name, int to, const std::string& new_name) {
  if (::renameat2(from, name.c_str(), to, new_name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(last_error());
  // A file system without the no-replace flag: look first, then rename.
  struct stat target {};
  if (::fstatat(to, new_name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(Error{error_code::already_exists});
  }
  if (::renameat(from, name.c_str(), to, new_name.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace velmora::win
