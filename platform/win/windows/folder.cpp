#include "velmora/win/folder.hpp"

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "entry_name.hpp"
#include "file_handles.hpp"
#include "velmora/win/paths.hpp"
#include "wide_text.hpp"

namespace velmora::win {
namespace {

// Enough to list the folder, read its attributes and open what it holds relative to it.
constexpr DWORD folder_access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// No delete sharing: while it is held, no other process can move or remove the folder, so that
// work inside it stays where it was looked at. Reading and writing what it holds stay open to all.
constexpr DWORD held_folder_share = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Every relative open takes the entry itself, never what a reparse point in its place leads to,
// and works synchronously, as the File type's reads and writes expect.
constexpr ULONG relative_open_options = FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;
// What NtCreateFile answers when FILE_NON_DIRECTORY_FILE meets a folder (ntstatus.h).
constexpr NTSTATUS status_file_is_a_directory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr std::size_t listing_buffer_size = 64 * 1024;
constexpr std::size_t longest_name_bytes = std::numeric_limits<USHORT>::max();

bool is_plain_folder(const FileInfo& info) { return info.directory && !info.reparse_point; }

Result<std::wstring> child_name(std::string_view name) {
  if (!is_entry_name(name)) return std::unexpected(Error{error_code::invalid_name});
  return wide_text(name);
}

// What the handle has open, read from the handle: a reparse point's attributes are its own.
Result<FileInfo> attributes_of(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(last_error());
  }
  FileInfo info;
  info.directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.reparse_point = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.name_surrogate = info.reparse_point && IsReparseTagNameSurrogate(tag.ReparseTag);
  return info;
}

// Opens the named child of the folder relative to its handle (the folder's name is never looked
// up again), the entry itself even when it is a reparse point; with FILE_CREATE it creates one.
Result<OwnedHandle> open_child(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                               ULONG options, ULONG disposition = FILE_OPEN) {
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  if (name_bytes > longest_name_bytes) return std::unexpected(Error{error_code::filename_too_long});
  UNICODE_STRING object_name{};
  object_name.Length = static_cast<USHORT>(name_bytes);
  object_name.MaximumLength = static_cast<USHORT>(name_bytes);
  object_name.Buffer = const_cast<PWSTR>(name.c_str());
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = folder;
  attributes.ObjectName = &object_name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;  // names compare as every Windows open compares them
  IO_STATUS_BLOCK io_status{};
  HANDLE child = nullptr;
  const NTSTATUS status = ::NtCreateFile(&child, access | SYNCHRONIZE, &attributes, &io_status, nullptr, 0, share,
                                         disposition, options | relative_open_options, nullptr, 0);
  if (status == status_file_is_a_directory) return std::unexpected(Error{error_code::access_denied});
  if (status < 0) return std::unexpected(Error{static_cast<std::uint32_t>(::RtlNtStatusToDosError(status))});
  return OwnedHandle(child);
}

// Marks what the handle has open for deletion; the entry goes when the handle closes.
Result<void> delete_by_handle(const OwnedHandle& entry) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
    return std::unexpected(last_error());
  }
  return {};
}

// Appends the listing buffer's entries; "." and ".." are left out.
void append_entries(const std::vector<std::uint64_t>& buffer, std::vector<FolderEntry>& entries) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
  while (true) {
    const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
    const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
    if (name != L"." && name != L"..") entries.push_back({narrow_text(name), info_of(*entry)});
    if (entry->NextEntryOffset == 0) return;
    bytes += entry->NextEntryOffset;
  }
}

// The volume and file index of what the handle has open: the same pair is the same folder.
Result<std::pair<DWORD, std::uint64_t>> identity_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) return std::unexpected(last_error());
  return std::pair{information.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

}  // namespace

Result<Folder> Folder::open_entry(detail::NativeHandle parent, const std::string& name) {
  auto wide_name = wide_text(name);
  if (!wide_name) return std::unexpected(wide_name.error());
  // FILE_DIRECTORY_FILE refuses a file (directory_invalid); a junction or a mounted folder
  // opens as itself and is refused below.
  auto entry = open_child(parent, *wide_name, folder_access, held_folder_share, FILE_DIRECTORY_FILE);
  if (!entry) return std::unexpected(entry.error());
  auto info = attributes_of(entry->get());
  if (!info) return std::unexpected(info.error());
  if (!is_plain_folder(*info)) return std::unexpected(Error{error_code::directory_invalid});
  return Folder(std::move(*entry));
}

Result<Folder> Folder::open(std::string_view path) {
  auto entry = open_path(path, {.access = folder_access,
                                .share = held_folder_share,
                                .flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT});
  if (!entry) return std::unexpected(entry.error());
  auto info = attributes_of(entry->get());
  if (!info) return std::unexpected(info.error());
  if (!is_plain_folder(*info)) return std::unexpected(Error{error_code::directory_invalid});
  return Folder(std::move(*entry));
}

Result<std::string> Folder::canonical_path() const { return final_path_of(descriptor_.get()); }

// A handle cannot name its parent, so the parent is the folder that the held folder's path names
// now: a folder moved elsewhere has another path and, above it, another folder. The path keeps its
// "\\?\" form, in which every name is taken as it is (a trailing dot or space included) and no
// length limit applies.
Result<bool> Folder::lies_in(const Folder& parent) const {
  auto path = verbatim_final_path_of(descriptor_.get());
  if (!path) return std::unexpected(path.error());
  const auto above_path = parent_path(*path);
  if (!above_path) return false;
  auto above = open_path(*above_path, {.access = FILE_READ_ATTRIBUTES, .flags = FILE_FLAG_BACKUP_SEMANTICS});
  if (!above) return std::unexpected(above.error());
  auto found = identity_of(above->get());
  if (!found) return std::unexpected(found.error());
  auto expected = identity_of(parent.descriptor_.get());
  if (!expected) return std::unexpected(expected.error());
  return *found == *expected;
}

Result<std::vector<FolderEntry>> Folder::list() const {
  std::vector<std::uint64_t> buffer(listing_buffer_size / sizeof(std::uint64_t));  // the entries' alignment
  std::vector<FolderEntry> entries;
  // The first call starts the listing over, whatever an earlier one on this handle read.
  FILE_INFO_BY_HANDLE_CLASS next = FileIdBothDirectoryRestartInfo;
  while (::GetFileInformationByHandleEx(descriptor_.get(), next, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
    append_entries(buffer, entries);
    next = FileIdBothDirectoryInfo;
  }
  // A folder without "." and ".." (a drive root) that holds nothing answers file_not_found at once.
  const Error error = last_error();
  if (error.code == ERROR_NO_MORE_FILES || (error.code == ERROR_FILE_NOT_FOUND && entries.empty())) return entries;
  return std::unexpected(error);
}

Result<FileInfo> Folder::entry_info(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  // Reading attributes is no obstacle to another process's exclusive hold, nor it to this.
  auto entry = open_child(descriptor_.get(), *child, FILE_READ_ATTRIBUTES, share_all, 0);
  if (!entry) return std::unexpected(entry.error());
  return info_of(entry->get());
}

Result<Folder> Folder::open_folder(std::string_view name) const {
  if (!is_entry_name(name)) return std::unexpected(Error{error_code::invalid_name});
  return open_entry(descriptor_.get(), std::string(name));
}

Result<File> Folder::open_exclusive(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  // No sharing, as open_exclusive: every other open of the file fails with sharing_violation.
  auto file = open_child(descriptor_.get(), *child, GENERIC_READ | GENERIC_WRITE, 0, FILE_NON_DIRECTORY_FILE);
  if (!file) return std::unexpected(file.error());
  // A link in its place was opened as itself: it is no file to work on.
  auto info = attributes_of(file->get());
  if (!info) return std::unexpected(info.error());
  if (info->reparse_point) return std::unexpected(Error{error_code::access_denied});
  return FileOpener::adopt(std::move(*file));
}

Result<std::string> Folder::read_file(std::string_view name, std::uint64_t size_limit) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  auto file = open_child(descriptor_.get(), *child, GENERIC_READ, share_all, FILE_NON_DIRECTORY_FILE);
  if (!file) return std::unexpected(file.error());
  // A link in its place was opened as itself: it is no file to read.
  auto info = attributes_of(file->get());
  if (!info) return std::unexpected(info.error());
  if (info->reparse_point) return std::unexpected(Error{error_code::access_denied});
  // Only a file on a disk is read: a pipe or a device may never end.
  if (::GetFileType(file->get()) != FILE_TYPE_DISK) return std::unexpected(Error{error_code::access_denied});
  return read_open_file(file->get(), size_limit);
}

Result<void> Folder::delete_file(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  // A folder, a link to one among them, is refused (access_denied) as DeleteFile refuses it.
  auto entry = open_child(descriptor_.get(), *child, DELETE | FILE_READ_ATTRIBUTES, share_all, FILE_NON_DIRECTORY_FILE);
  if (!entry) return std::unexpected(entry.error());
  return delete_by_handle(*entry);
}

Result<void> Folder::delete_file(std::string_view name, File held) const {
  // The deletion opens the file with DELETE access, which the hold's no sharing would refuse.
  { const File closed = std::move(held); }
  return delete_file(name);
}

Result<void> Folder::remove_empty_folder(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  // FILE_DIRECTORY_FILE refuses a file with directory_invalid.
  auto entry = open_child(descriptor_.get(), *child, DELETE | FILE_READ_ATTRIBUTES, share_all, FILE_DIRECTORY_FILE);
  if (!entry) return std::unexpected(entry.error());
  auto info = attributes_of(entry->get());
  if (!info) return std::unexpected(info.error());
  if (!is_plain_folder(*info)) return std::unexpected(Error{error_code::directory_invalid});
  // A folder that holds anything is refused here with dir_not_empty.
  return delete_by_handle(*entry);
}

namespace {

constexpr std::size_t copy_chunk_size = 64 * 1024;

// A new file in place of nothing: FILE_CREATE fails on whatever has the name, a reparse point
// included, and never opens it. Others may read it meanwhile, but not write or delete it.
Result<File> create_child_file(HANDLE folder, const std::wstring& name) {
  auto file = open_child(folder, name, GENERIC_WRITE, FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE, FILE_CREATE);
  if (!file) {
    // A taken name answers as CreateFile with CREATE_NEW answers.
    if (file.error().code == error_code::already_exists) return std::unexpected(Error{error_code::file_exists});
    return std::unexpected(file.error());
  }
  return FileOpener::adopt(std::move(*file));
}

Result<void> copy_open_file(HANDLE from, File& to) {
  std::string chunk(copy_chunk_size, '\0');
  while (true) {
    DWORD count = 0;
    if (!::ReadFile(from, chunk.data(), static_cast<DWORD>(chunk.size()), &count, nullptr)) {
      return std::unexpected(last_error());
    }
    if (count == 0) return {};
    if (auto written = to.write_all(std::string_view(chunk).substr(0, count)); !written) return written;
  }
}

// Renames what the handle has open to a free name in the folder; a taken name fails with
// already_exists.
Result<void> rename_by_handle(const OwnedHandle& entry, HANDLE folder, const std::wstring& new_name) {
  const std::size_t name_bytes = new_name.size() * sizeof(wchar_t);
  if (name_bytes > longest_name_bytes) return std::unexpected(Error{error_code::filename_too_long});
  // The record ends in the name; the buffer of 64-bit units keeps the record's alignment.
  const std::size_t record_bytes = offsetof(FILE_RENAME_INFORMATION, FileName) + name_bytes;
  std::vector<std::uint64_t> buffer((record_bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = folder;
  rename->FileNameLength = static_cast<ULONG>(name_bytes);
  std::memcpy(rename->FileName, new_name.data(), name_bytes);
  IO_STATUS_BLOCK io_status{};
  const NTSTATUS status = ::NtSetInformationFile(entry.get(), &io_status, rename, static_cast<ULONG>(record_bytes),
                                                 FileRenameInformation);
  if (status < 0) return std::unexpected(Error{static_cast<std::uint32_t>(::RtlNtStatusToDosError(status))});
  return {};
}

}  // namespace

Result<Folder> Folder::open_resolved(std::string_view path) {
  auto entry = open_path(path, {.access = folder_access, .share = held_folder_share, .flags = FILE_FLAG_BACKUP_SEMANTICS});
  if (!entry) return std::unexpected(entry.error());
  auto info = attributes_of(entry->get());
  if (!info) return std::unexpected(info.error());
  if (!info->directory) return std::unexpected(Error{error_code::directory_invalid});
  return Folder(std::move(*entry));
}

Result<FolderIdentity> Folder::identity() const {
  auto identity = identity_of(descriptor_.get());
  if (!identity) return std::unexpected(identity.error());
  return FolderIdentity{.volume = identity->first, .index = identity->second};
}

Result<Folder> Folder::create_folder(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  auto created = open_child(descriptor_.get(), *child, folder_access, held_folder_share, FILE_DIRECTORY_FILE, FILE_CREATE);
  if (!created) return std::unexpected(created.error());
  return Folder(std::move(*created));
}

Result<File> Folder::create_new(std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  return create_child_file(descriptor_.get(), *child);
}

Result<void> Folder::copy_file(std::string_view source, std::string_view name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open (access_denied); a pipe or a device
  // may never end.
  auto from = open_path(source, {.access = GENERIC_READ});
  if (!from) return std::unexpected(from.error());
  if (::GetFileType(from->get()) != FILE_TYPE_DISK) return std::unexpected(Error{error_code::access_denied});
  auto to = create_child_file(descriptor_.get(), *child);
  if (!to) return std::unexpected(to.error());
  return copy_open_file(from->get(), *to);
}

Result<void> Folder::rename_entry(std::string_view name, std::string_view new_name) const {
  auto child = child_name(name);
  if (!child) return std::unexpected(child.error());
  auto target = child_name(new_name);
  if (!target) return std::unexpected(target.error());
  auto entry = open_child(descriptor_.get(), *child, DELETE, share_all, 0);
  if (!entry) return std::unexpected(entry.error());
  return rename_by_handle(*entry, descriptor_.get(), *target);
}

}  // namespace velmora::win
