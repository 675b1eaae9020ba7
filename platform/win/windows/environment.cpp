#include "velmora/win/environment.hpp"

#include <windows.h>
#include <shlobj.h>

#include <memory>

#include "process_environment.hpp"
#include "system_error.hpp"
#include "wide_text.hpp"

namespace velmora::win {
namespace {

constexpr DWORD first_buffer_size = MAX_PATH;

struct TaskMemoryDeleter {
  void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};

}  // namespace

std::optional<std::string> process_variable(std::string_view name) {
  auto wide_name = wide_text(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(first_buffer_size, L'\0');
  while (true) {
    // Answers the length without its NUL when the value fits, else the size it needs; an empty
    // value answers 0 without an error.
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return narrow_text(value);
    }
    value.resize(length);
  }
}

std::optional<std::string> Environment::variable(std::string_view name) const { return raw_variable(name); }

Result<std::string> own_executable_path() {
  std::wstring path(first_buffer_size, L'\0');
  while (true) {
    // A path cut short by the buffer fills it whole.
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::unexpected(last_error());
    if (length < path.size()) {
      path.resize(length);
      return narrow_text(path);
    }
    path.resize(path.size() * 2);
  }
}

Result<std::string> local_app_data_folder(const Environment& /*environment*/) {
  wchar_t* raw_folder = nullptr;
  HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw_folder);
  std::unique_ptr<wchar_t, TaskMemoryDeleter> folder(raw_folder);
  if (FAILED(result) || !folder) return std::unexpected(Error{error_code::path_not_found});
  return narrow_text(folder.get());
}

}  // namespace velmora::win
