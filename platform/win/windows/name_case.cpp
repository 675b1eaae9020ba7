#include <windows.h>

#include "path_parts.hpp"

namespace velmora::win {

// Names compare in the invariant upper case of each UTF-16 unit, as the file systems do; a
// character beyond it has no case there.
char32_t upper_case_for_names(char32_t character) {
  if (character > 0xFFFF) return character;
  wchar_t unit = static_cast<wchar_t>(character);
  wchar_t upper = unit;
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &unit, 1, &upper, 1, nullptr, nullptr, 0) != 1) {
    return character;
  }
  return static_cast<char32_t>(static_cast<std::uint16_t>(upper));
}

}  // namespace velmora::win
