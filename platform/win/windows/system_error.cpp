#include "system_error.hpp"

#include <windows.h>

namespace velmora::win {

Error error_from_status(std::int32_t status) {
  if (status == ERROR_SUCCESS) return Error{error_code::general_failure};
  return Error{static_cast<std::uint32_t>(status)};
}

Error last_error() { return error_from_status(static_cast<std::int32_t>(::GetLastError())); }

void detail::OwnedDescriptor::close() {
  if (valid()) ::CloseHandle(std::exchange(descriptor_, no_handle));
}

}  // namespace velmora::win
