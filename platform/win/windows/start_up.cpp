#include "velmora/win/start_up.hpp"

#include <windows.h>

#include "system_error.hpp"
#include "wide_text.hpp"

namespace velmora::win {
namespace {

constexpr const wchar_t* run_key_path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

void close_key(void* key) { ::RegCloseKey(static_cast<HKEY>(key)); }

}  // namespace

StartUpKey::StartUpKey(std::shared_ptr<void> key) : key_(std::move(key)) {}

Result<void> StartUpKey::set_value(std::string_view name, std::string_view data) const {
  auto wide_name = wide_text(name);
  if (!wide_name) return std::unexpected(wide_name.error());
  auto wide_data = wide_text(data);
  if (!wide_data) return std::unexpected(wide_data.error());
  // REG_SZ data is UTF-16 with its terminating NUL.
  const auto size = static_cast<DWORD>((wide_data->size() + 1) * sizeof(wchar_t));
  LSTATUS status = ::RegSetValueExW(static_cast<HKEY>(key_.get()), wide_name->c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(wide_data->c_str()), size);
  if (status != ERROR_SUCCESS) return std::unexpected(error_from_status(status));
  return {};
}

Result<void> StartUpKey::delete_value(std::string_view name) const {
  auto wide_name = wide_text(name);
  if (!wide_name) return std::unexpected(wide_name.error());
  LSTATUS status = ::RegDeleteValueW(static_cast<HKEY>(key_.get()), wide_name->c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return std::unexpected(error_from_status(status));
  return {};
}

// The key under HKEY_CURRENT_USER, created when missing, opened only to set and delete values.
Result<StartUpKey> open_start_up_key(const Environment& /*environment*/) {
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, run_key_path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(error_from_status(status));
  return StartUpKey(std::shared_ptr<void>(key, close_key));
}

}  // namespace velmora::win
