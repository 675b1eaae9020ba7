// The building blocks of the Windows file functions: opening a path as a handle, the metadata of
// an open handle or of a listing entry, and the security of what only the current user may open.
// A type that acts on a folder through its handle builds on the same pieces.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "system_error.hpp"
#include "velmora/win/files.hpp"

namespace velmora::win {

// Every share mode: an open that asks for nothing more never stands in another's way.
inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct OpenRequest {
  DWORD access = 0;
  DWORD share = share_all;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  SECURITY_ATTRIBUTES* security = nullptr;
};

// CreateFileW on the Windows-form path.
Result<OwnedHandle> open_path(std::string_view path, const OpenRequest& request);

// The bytes of the file the handle has open for reading, at most size_limit (see read_file in
// files.hpp).
Result<std::string> read_open_file(HANDLE file, std::uint64_t size_limit);

// The metadata of what the handle has open (attributes, reparse tag, size, last write).
Result<FileInfo> info_of(HANDLE handle);

// The metadata a folder listing reports for an entry, by path or by handle.
FileInfo info_of(const WIN32_FIND_DATAW& entry);
FileInfo info_of(const FILE_ID_BOTH_DIR_INFO& entry);

// Where what the handle has open is now, every link resolved, in Windows form without "\\?\".
Result<std::string> final_path_of(HANDLE handle);
// The same in the "\\?\" form the system gives, which names every entry exactly as it is and is
// not bound to MAX_PATH.
Result<std::string> verbatim_final_path_of(HANDLE handle);

// The metadata of attributes read by path, with the reparse tag read apart.
FileInfo info_of(const WIN32_FILE_ATTRIBUTE_DATA& attributes, DWORD reparse_tag);

// Builds File values, whose constructor is private.
struct FileOpener {
  static File adopt(OwnedHandle handle) { return File(std::move(handle)); }
  static Result<File> open(std::string_view path, const OpenRequest& request) {
    auto handle = open_path(path, request);
    if (!handle) return std::unexpected(handle.error());
    return adopt(std::move(*handle));
  }
};

// A security descriptor that lets the current user alone open what it is given to, inherited
// by what is created inside a folder; nothing else is inherited from the parent.
class OwnerOnlySecurity {
 public:
  enum class Kind : std::uint8_t { file, folder };
  static Result<OwnerOnlySecurity> make(Kind kind);

  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
  };
  explicit OwnerOnlySecurity(std::unique_ptr<void, LocalFreeDeleter> descriptor);

  std::unique_ptr<void, LocalFreeDeleter> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace velmora::win
