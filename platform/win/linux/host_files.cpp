#include "host_files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system_error.hpp"

namespace velmora::win {
namespace {

constexpr std::string_view temporary_suffix = ".next";
constexpr std::size_t read_chunk_size = 64 * 1024;

}  // namespace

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

Result<std::string> read_host_file(const std::filesystem::path& path, std::uint64_t size_limit) {
  // Looked at before the open too: opening a pipe waits for a writer, and a device may act on
  // being opened.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(Error{error_code::access_denied});
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(last_error());
  if (::fstat(file.get(), &status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(Error{error_code::access_denied});
  if (static_cast<std::uint64_t>(status.st_size) > size_limit) {
    return std::unexpected(Error{error_code::file_too_large});
  }

  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  std::string chunk(read_chunk_size, '\0');
  while (true) {
    // One byte past the limit is enough to know the file is too large (its size may have lied).
    const std::uint64_t room = size_limit - content.size();
    const std::size_t wanted = room >= read_chunk_size ? read_chunk_size : static_cast<std::size_t>(room) + 1;
    ssize_t count = ::read(file.get(), chunk.data(), wanted);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (count == 0) return content;
    if (static_cast<std::uint64_t>(count) > room) return std::unexpected(Error{error_code::file_too_large});
    content.append(chunk.data(), static_cast<std::size_t>(count));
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

}  // namespace velmora::win
