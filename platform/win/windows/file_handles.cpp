#include "file_handles.hpp"

#include <sddl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "wide_text.hpp"

namespace velmora::win {
namespace {

// A FILETIME counts 100 ns units since 1601-01-01.
constexpr std::int64_t ticks_per_second = 10'000'000;
constexpr std::int64_t seconds_from_1601_to_1970 = 11'644'473'600;
constexpr std::int64_t nanoseconds_per_tick = 100;

// GetFinalPathNameByHandle answers in the long forms; the layer's paths come without them.
constexpr std::wstring_view long_network_prefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view long_prefix = L"\\\\?\\";

// The security descriptor language of a protected list of one entry: full access for the user
// named at the end, on folders also for what is created inside them.
constexpr std::wstring_view owner_only_file_rule = L"D:P(A;;FA;;;";
constexpr std::wstring_view owner_only_folder_rule = L"D:P(A;OICI;FA;;;";

// The clock's duration spans fewer years than a file's time may name (here, 1677 to 2262): a
// time outside that span becomes the clock's earliest or latest instant.
FileTime file_time(std::int64_t ticks) {
  using Duration = FileTime::duration;
  constexpr auto earliest = std::chrono::floor<std::chrono::seconds>(Duration::min()).count() + 1;
  constexpr auto latest = std::chrono::floor<std::chrono::seconds>(Duration::max()).count() - 1;
  const std::int64_t seconds = ticks / ticks_per_second - seconds_from_1601_to_1970;
  if (seconds < earliest) return FileTime::min();
  if (seconds > latest) return FileTime::max();
  const auto remainder = std::chrono::nanoseconds((ticks % ticks_per_second) * nanoseconds_per_tick);
  return FileTime(std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds) + remainder));
}

std::int64_t ticks_of(const FILETIME& time) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
}

FileInfo info_from(DWORD attributes, DWORD reparse_tag, std::uint64_t size, std::int64_t last_write_ticks) {
  FileInfo info;
  info.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.name_surrogate = info.reparse_point && IsReparseTagNameSurrogate(reparse_tag);
  info.size = info.directory ? 0 : size;
  info.last_write = file_time(last_write_ticks);
  return info;
}

std::wstring without_long_prefix(std::wstring path) {
  if (path.starts_with(long_network_prefix)) return L"\\\\" + path.substr(long_network_prefix.size());
  if (path.starts_with(long_prefix)) return path.substr(long_prefix.size());
  return path;
}

// Where what the handle has open is now, as GetFinalPathNameByHandle gives it: "\\?\C:\...".
Result<std::wstring> system_final_path_of(HANDLE handle) {
  std::wstring final_path(MAX_PATH, L'\0');
  while (true) {
    DWORD length = ::GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::unexpected(last_error());
    // A buffer too small is answered with the size it needs, its NUL included.
    if (length < final_path.size()) {
      final_path.resize(length);
      return final_path;
    }
    final_path.resize(length);
  }
}

// The current user's security identifier in its text form (S-1-5-21-...).
Result<std::wstring> current_user_sid() {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return std::unexpected(last_error());
  OwnedHandle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::unexpected(last_error());
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::unexpected(last_error());
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace

Result<OwnedHandle> open_path(std::string_view path, const OpenRequest& request) {
  auto wide = wide_text(path);
  if (!wide) return std::unexpected(wide.error());
  OwnedHandle handle(::CreateFileW(wide->c_str(), request.access, request.share, request.security,
                                   request.disposition, request.flags, nullptr));
  if (!handle.valid()) return std::unexpected(last_error());
  return handle;
}

Result<FileInfo> info_of(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
      !::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(last_error());
  }
  return info_from(tag.FileAttributes, tag.ReparseTag, static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                   basic.LastWriteTime.QuadPart);
}

FileInfo info_of(const WIN32_FIND_DATAW& entry) {
  const std::uint64_t size = static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32 | entry.nFileSizeLow;
  // A listing names the reparse tag in dwReserved0.
  return info_from(entry.dwFileAttributes, entry.dwReserved0, size, ticks_of(entry.ftLastWriteTime));
}

FileInfo info_of(const FILE_ID_BOTH_DIR_INFO& entry) {
  // A listing names a reparse point's tag in place of the size of its extended attributes.
  return info_from(entry.FileAttributes, entry.EaSize, static_cast<std::uint64_t>(entry.EndOfFile.QuadPart),
                   entry.LastWriteTime.QuadPart);
}

Result<std::string> final_path_of(HANDLE handle) {
  auto path = system_final_path_of(handle);
  if (!path) return std::unexpected(path.error());
  return narrow_text(without_long_prefix(std::move(*path)));
}

Result<std::string> verbatim_final_path_of(HANDLE handle) {
  auto path = system_final_path_of(handle);
  if (!path) return std::unexpected(path.error());
  return narrow_text(*path);
}

FileInfo info_of(const WIN32_FILE_ATTRIBUTE_DATA& attributes, DWORD reparse_tag) {
  const std::uint64_t size = static_cast<std::uint64_t>(attributes.nFileSizeHigh) << 32 | attributes.nFileSizeLow;
  return info_from(attributes.dwFileAttributes, reparse_tag, size, ticks_of(attributes.ftLastWriteTime));
}

OwnerOnlySecurity::OwnerOnlySecurity(std::unique_ptr<void, LocalFreeDeleter> descriptor)
    : descriptor_(std::move(descriptor)) {
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_.get();
  attributes_.bInheritHandle = FALSE;
}

Result<OwnerOnlySecurity> OwnerOnlySecurity::make(Kind kind) {
  auto sid = current_user_sid();
  if (!sid) return std::unexpected(sid.error());
  std::wstring rule(kind == Kind::folder ? owner_only_folder_rule : owner_only_file_rule);
  rule += *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(rule.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(last_error());
  }
  return OwnerOnlySecurity(std::unique_ptr<void, LocalFreeDeleter>(descriptor));
}

}  // namespace velmora::win
