#include "velmora/win/data_protection.hpp"

#include <windows.h>
#include <dpapi.h>

#include <limits>

#include "system_error.hpp"

namespace velmora::win {
namespace {

enum class Direction : std::uint8_t { protect, unprotect };

// CryptProtectData or CryptUnprotectData for the current user, with no description, no added
// entropy and no prompt; the system's buffer is copied and released.
Result<std::string> transform(std::string_view bytes, Direction direction) {
  if (bytes.size() > std::numeric_limits<DWORD>::max()) return std::unexpected(Error{error_code::not_enough_memory});
  DATA_BLOB input{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
  DATA_BLOB output{};
  const BOOL done = direction == Direction::protect
                        ? ::CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                             &output)
                        : ::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                               &output);
  if (!done) return std::unexpected(last_error());
  std::string result(reinterpret_cast<const char*>(output.pbData), output.cbData);
  ::LocalFree(output.pbData);
  return result;
}

}  // namespace

Result<std::string> protect_data(std::string_view bytes) { return transform(bytes, Direction::protect); }

Result<std::string> unprotect_data(std::string_view bytes) { return transform(bytes, Direction::unprotect); }

}  // namespace velmora::win
