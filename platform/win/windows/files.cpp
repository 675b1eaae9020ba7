#include "velmora/win/files.hpp"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "file_handles.hpp"
#include "velmora/win/paths.hpp"
#include "wide_text.hpp"

namespace velmora::win {
namespace {

constexpr std::size_t read_chunk_size = 64 * 1024;
constexpr std::string_view all_entries_pattern = "*";
constexpr DWORD largest_transfer = std::numeric_limits<DWORD>::max();

struct FindCloser {
  void operator()(HANDLE search) const { ::FindClose(search); }
};

bool attributes_name_folder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates one folder; an existing folder is success, an existing file already_exists.
Result<void> create_one_folder(const std::wstring& folder, SECURITY_ATTRIBUTES* security) {
  if (::CreateDirectoryW(folder.c_str(), security)) return {};
  Error error = last_error();
  if (error.code == ERROR_ALREADY_EXISTS || error.code == ERROR_ACCESS_DENIED) {
    // A drive root answers access_denied although it is there.
    if (attributes_name_folder(::GetFileAttributesW(folder.c_str()))) return {};
  }
  return std::unexpected(error);
}

Result<void> create_folder_and_parents(std::string_view path, SECURITY_ATTRIBUTES* security) {
  auto wide = wide_text(path);
  if (!wide) return std::unexpected(wide.error());
  auto created = create_one_folder(*wide, security);
  if (created || created.error().code != ERROR_PATH_NOT_FOUND) return created;
  auto parent = parent_path(path);
  if (!parent || parent->empty()) return created;
  if (auto parents = create_folder_and_parents(*parent, nullptr); !parents) return parents;
  return create_one_folder(*wide, security);
}

}  // namespace

Result<std::string> read_open_file(HANDLE file, std::uint64_t size_limit) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) return std::unexpected(last_error());
  if (static_cast<std::uint64_t>(size.QuadPart) > size_limit) return std::unexpected(Error{error_code::file_too_large});
  std::string content;
  content.reserve(static_cast<std::size_t>(size.QuadPart));
  std::string chunk(read_chunk_size, '\0');
  while (true) {
    // One byte past the limit is enough to know the file is too large (its size may have changed).
    const std::uint64_t room = size_limit - content.size();
    const DWORD wanted = room >= read_chunk_size ? read_chunk_size : static_cast<DWORD>(room) + 1;
    DWORD count = 0;
    if (!::ReadFile(file, chunk.data(), wanted, &count, nullptr)) return std::unexpected(last_error());
    if (count == 0) return content;
    if (count > room) return std::unexpected(Error{error_code::file_too_large});
    content.append(chunk.data(), count);
  }
}

Result<FileInfo> link_info(std::string_view path) {
  auto wide = wide_text(path);
  if (!wide) return std::unexpected(wide.error());
  // The entry's own attributes, read from its folder: a link is not followed, and a file that
  // another process holds without sharing is no obstacle.
  WIN32_FILE_ATTRIBUTE_DATA own{};
  if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &own)) return std::unexpected(last_error());
  DWORD reparse_tag = 0;
  if ((own.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    auto link = open_path(path, {.access = FILE_READ_ATTRIBUTES,
                                 .flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT});
    if (!link) return std::unexpected(link.error());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(link->get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return std::unexpected(last_error());
    }
    reparse_tag = tag.ReparseTag;
  }
  return info_of(own, reparse_tag);
}

Result<FileInfo> file_info(std::string_view path) {
  auto entry = open_path(path, {.access = FILE_READ_ATTRIBUTES, .flags = FILE_FLAG_BACKUP_SEMANTICS});
  if (!entry) return std::unexpected(entry.error());
  return info_of(entry->get());
}

Result<std::vector<FolderEntry>> list_folder(std::string_view path) {
  auto pattern = wide_text(join_path(path, all_entries_pattern));
  if (!pattern) return std::unexpected(pattern.error());
  WIN32_FIND_DATAW found{};
  HANDLE raw_search = ::FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
  std::vector<FolderEntry> entries;
  if (raw_search == INVALID_HANDLE_VALUE) {
    Error error = last_error();
    // A folder without "." and ".." (a drive root) that holds nothing has no entry to find.
    if (error.code == ERROR_FILE_NOT_FOUND) {
      if (auto folder = wide_text(path); folder && attributes_name_folder(::GetFileAttributesW(folder->c_str()))) {
        return entries;
      }
    }
    return std::unexpected(error);
  }
  std::unique_ptr<void, FindCloser> search(raw_search);
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back({narrow_text(name), info_of(found)});
  } while (::FindNextFileW(search.get(), &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) return std::unexpected(last_error());
  return entries;
}

Result<std::string> read_file(std::string_view path, std::uint64_t size_limit) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open (access_denied).
  auto file = open_path(path, {.access = GENERIC_READ, .share = share_all});
  if (!file) return std::unexpected(file.error());
  // Only a file on a disk is read: a pipe or a device may never end.
  if (::GetFileType(file->get()) != FILE_TYPE_DISK) return std::unexpected(Error{error_code::access_denied});
  return read_open_file(file->get(), size_limit);
}

Result<void> write_file(std::string_view path, std::string_view bytes) {
  auto file = create_or_truncate(path);
  if (!file) return std::unexpected(file.error());
  return file->write_all(bytes);
}

Result<void> create_folders(std::string_view path, Access access) {
  if (access == Access::shared) return create_folder_and_parents(path, nullptr);
  auto security = OwnerOnlySecurity::make(OwnerOnlySecurity::Kind::folder);
  if (!security) return std::unexpected(security.error());
  return create_folder_and_parents(path, security->attributes());
}

Result<void> move_replacing(std::string_view from, std::string_view to, MoveDurability durability) {
  auto wide_from = wide_text(from);
  if (!wide_from) return std::unexpected(wide_from.error());
  auto wide_to = wide_text(to);
  if (!wide_to) return std::unexpected(wide_to.error());
  DWORD flags = MOVEFILE_REPLACE_EXISTING;
  if (durability == MoveDurability::write_through) flags |= MOVEFILE_WRITE_THROUGH;
  if (!::MoveFileExW(wide_from->c_str(), wide_to->c_str(), flags)) return std::unexpected(last_error());
  return {};
}

Result<void> delete_file(std::string_view path) {
  auto wide = wide_text(path);
  if (!wide) return std::unexpected(wide.error());
  if (!::DeleteFileW(wide->c_str())) return std::unexpected(last_error());
  return {};
}

Result<void> remove_empty_folder(std::string_view path) {
  auto wide = wide_text(path);
  if (!wide) return std::unexpected(wide.error());
  if (!::RemoveDirectoryW(wide->c_str())) return std::unexpected(last_error());
  return {};
}

Result<std::string> canonical_path(std::string_view path) {
  auto entry = open_path(path, {.access = FILE_READ_ATTRIBUTES, .flags = FILE_FLAG_BACKUP_SEMANTICS});
  if (!entry) return std::unexpected(entry.error());
  return final_path_of(entry->get());
}

Result<void> copy_file(std::string_view from, std::string_view to) {
  auto wide_from = wide_text(from);
  if (!wide_from) return std::unexpected(wide_from.error());
  auto wide_to = wide_text(to);
  if (!wide_to) return std::unexpected(wide_to.error());
  if (!::CopyFileW(wide_from->c_str(), wide_to->c_str(), FALSE)) return std::unexpected(last_error());
  return {};
}

Result<void> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), largest_transfer));
    DWORD written = 0;
    if (!::WriteFile(descriptor_.get(), bytes.data(), wanted, &written, nullptr)) return std::unexpected(last_error());
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void> File::flush() {
  if (!::FlushFileBuffers(descriptor_.get())) return std::unexpected(last_error());
  return {};
}

Result<File> create_or_truncate(std::string_view path, Access access) {
  if (access == Access::shared) {
    return FileOpener::open(path, {.access = GENERIC_WRITE, .disposition = CREATE_ALWAYS});
  }
  // A new file rather than the old one truncated: whoever had the old one open, or a link in its
  // place, never sees what is written now. DeleteFile refuses a folder (access_denied).
  auto wide = wide_text(path);
  if (!wide) return std::unexpected(wide.error());
  if (!::DeleteFileW(wide->c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) return std::unexpected(last_error());
  auto security = OwnerOnlySecurity::make(OwnerOnlySecurity::Kind::file);
  if (!security) return std::unexpected(security.error());
  return FileOpener::open(path, {.access = GENERIC_WRITE,
                                 .disposition = CREATE_NEW,
                                 .flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                 .security = security->attributes()});
}

Result<File> create_new(std::string_view path) {
  return FileOpener::open(path, {.access = GENERIC_WRITE, .disposition = CREATE_NEW});
}

Result<File> open_exclusive(std::string_view path, ExclusiveDisposition disposition) {
  // No sharing: every other open of the file fails with sharing_violation while this one lives.
  return FileOpener::open(path, {.access = GENERIC_READ | GENERIC_WRITE,
                                 .share = 0,
                                 .disposition = disposition == ExclusiveDisposition::open_always
                                                    ? static_cast<DWORD>(OPEN_ALWAYS)
                                                    : static_cast<DWORD>(OPEN_EXISTING)});
}

}  // namespace velmora::win
